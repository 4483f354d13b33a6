// The decoder's JSON reading (simdjson's DOM, written back by our compact
// writer) against Boost.JSON: the same texts parse, to the same values and
// the same compact text; the depth limit, strict grammar, well-formed UTF-8
// and no trailing text hold.

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "decode/decoder.hpp"
#include "decode/document.hpp"
#include "decode/replay.hpp"
#include "json/writer.hpp"

namespace vantora::decode::detail {
namespace {

// Compact text of the parse, or "<error>", by both parsers.
std::string ours(std::string_view text) {
  Document document;
  const Ref root = document.parse(text);
  return root ? to_compact(root) : "<error>";
}
std::string boosts(std::string_view text) {
  boost::json::parse_options opt;
  opt.max_depth = kMaxJsonDepth;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec, {}, opt);
  return ec ? "<error>" : json::to_compact(v);
}

// Two JSON texts that differ only in the last bits of some doubles. Boost.JSON
// 1.81 does not round every decimal number to the nearest double (simdjson
// does), so such a difference says nothing about the reader under test.
bool same_but_rounding(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    const double x = a.get_double(), y = b.get_double();
    return x == y || std::abs(x - y) <= 1e-15 * std::max(std::abs(x), std::abs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &p = a.get_array(), &q = b.get_array();
    if (p.size() != q.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (!same_but_rounding(p[i], q[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &p = a.get_object(), &q = b.get_object();
    if (p.size() != q.size()) return false;
    for (auto i = p.begin(), j = q.begin(); i != p.end(); ++i, ++j)
      if (i->key() != j->key() || !same_but_rounding(i->value(), j->value())) return false;
    return true;
  }
  return a == b;
}
bool same_but_rounding(std::string_view a, std::string_view b) {
  boost::system::error_code ea, eb;
  const boost::json::value x = boost::json::parse(a, ea), y = boost::json::parse(b, eb);
  return !ea && !eb && same_but_rounding(x, y);
}

// True when Boost.JSON reads `text` with a number no 64-bit integer or
// finite double holds (an infinity, or an integer literal read as a double).
bool out_of_range(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value root = boost::json::parse(text, ec);
  if (ec) return false;
  std::vector<const boost::json::value*> todo = {&root};
  while (!todo.empty()) {
    const boost::json::value* v = todo.back();
    todo.pop_back();
    if (v->is_double()) {
      const double d = v->get_double();
      if (!std::isfinite(d) || (std::fabs(d) >= 9.2e18 && d == std::floor(d))) return true;
    } else if (v->is_array()) {
      for (const auto& e : v->get_array())
        todo.push_back(&e);
    } else if (v->is_object()) {
      for (const auto& m : v->get_object())
        todo.push_back(&m.value());
    }
  }
  return false;
}

TEST(Document, AgreesWithBoostJson) {
  const std::vector<std::string> texts = {
      "",
      " ",
      "null",
      "true",
      "false",
      "tru",
      "nul",
      "nulls",
      "0",
      "-0",
      "01",
      "-",
      "1.",
      ".5",
      "1e",
      "1e+",
      "1E-2",
      "-0.0",
      "1.5e3",
      "0.1",
      "4.9e-324",
      "2.5e-308",
      "1e-330",
      "-1e-400",
      "0.0000000000000000001e-320",
      "9223372036854775807",
      "9223372036854775808",
      "18446744073709551615",
      "-9223372036854775808",
      "[1,]",
      "[,1]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{a:1}",
      "{\"a\":1}{}",
      "[1 2]",
      " [ 1 , { \"b\" : [ ] } ] ",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud83d\\ude00\"",
      "\"\\ud83d\\u0041\"",
      "\"\\u00e9\\/\\b\\f\\n\\r\\t\"",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\u004G\"",
      "\"a\tb\"",
      "\"\\u0000\"",
      "\"é東😀\"",
      "\"\xC3\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xC0\xAF\"",
      "\xC3\xA9",
      "\"abc",
      "\"abc\\\"",
      "\xEF\xBB\xBF{}",
      "{}\x0B",
      "\f{}",
      "{\"a\":1,\"a\":[2],\"b\":3}",
      "{\"\":\"\"}",
      "{\"k\\u0065y\":\"v\\\"al\"}",
      "[[[[]]]]",
      "{\"a\":{\"b\":{\"c\":null}}}",
      std::string(256, '[') + std::string(256, ']'),
      std::string(257, '[') + std::string(257, ']'),
      "\"a long string without escapes, longer than eight bytes\"",
      "\"eight+\\\"quoted\\\" and more than eight bytes\""};
  for (const std::string& t : texts)
    EXPECT_EQ(ours(t), boosts(t)) << ::testing::PrintToString(t);
}

// Numbers no 64-bit integer or finite double holds: Boost.JSON reads them as
// doubles (or infinities, written as null); simdjson rejects the document.
// Such a payload is kept as raw text and decodes to nothing.
TEST(Document, RejectsNumbersOutOfRange) {
  for (const std::string t :
       {"1e400", "-1e400", "0.5e400", "123456789012345678901234567890", "18446744073709551616",
        "-9223372036854775809", "{\"n\":1e999,\"text\":\"x\"}"}) {
    EXPECT_EQ(ours(t), "<error>") << t;
  }
}

// Numbers keep their kind: integers stay integers (negative ones signed,
// others unsigned), everything else is the nearest double, written shortest.
TEST(Document, NumbersAndCompactText) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"-0", "0"},
      {"-0.0", "-0"},
      {"1E-2", "0.01"},
      {"1.5e3", "1500"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {" { \"b\" : [ 1 , 2.50 ] , \"a\" : \"\\u00e9\" } ", "{\"b\":[1,2.5],\"a\":\"\u00e9\"}"},
      {"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":3,\"b\":2}"},
      {"\"\\u0000\\u001f\"", "\"\\u0000\\u001f\""},
  };
  for (const auto& [in, want] : table)
    EXPECT_EQ(ours(in), want) << in;
}

// One thread's parser reads a large document, then small ones again, with
// the same limits.
TEST(Document, LimitsHoldAfterALargeDocument) {
  Document document;
  std::string big = "[";
  for (int i = 0; i < 300000; ++i)
    big += "\"0123456789\",";
  big += "1]";
  ASSERT_TRUE(document.parse(big));
  EXPECT_TRUE(document.parse(std::string(256, '[') + std::string(256, ']')));
  EXPECT_FALSE(document.parse(std::string(257, '[') + std::string(257, ']')));
  EXPECT_FALSE(document.parse("{} x"));
  EXPECT_FALSE(document.parse("\"\xC3\""));
}

TEST(Document, AgreesWithBoostJsonOnMutatedPayloads) {
  std::vector<std::string> payloads;
  for (const auto& path : testing::body_fixtures()) {
    const std::string body = testing::read_file(path);
    sse::LineBuffer lines;
    std::vector<std::string> all = lines.push(body);
    if (auto last = lines.finish()) all.push_back(*last);
    for (const std::string& l : all) {
      if (l.starts_with("data: ")) payloads.push_back(l.substr(6));
      if (l.starts_with("{")) payloads.push_back(l);
    }
    if (testing::format_of(path) == testing::Format::whole) payloads.push_back(body);
  }
  const std::string alphabet = "{}[]\",:\\/ -+.eE0123456789tfnu\xC3\xA9\xFF\x01\n";
  std::mt19937 rng(99);
  for (int round = 0; round < 20000; ++round) {
    std::string t = payloads[round % payloads.size()];
    const int edits = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int i = 0; i < edits; ++i) {
      const char c =
          alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
      if (t.empty()) {
        t.push_back(c);
        continue;
      }
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, t.size() - 1)(rng);
      switch (rng() % 3) {
        case 0:
          t[at] = c;
          break;
        case 1:
          t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          t.erase(at, 1);
          break;
      }
    }
    const std::string mine = ours(t);
    if (mine == "<error>" && out_of_range(t)) continue;  // see RejectsNumbersOutOfRange
    const std::string theirs = boosts(t);
    if (mine != theirs && same_but_rounding(mine, theirs)) continue;
    ASSERT_EQ(mine, theirs) << ::testing::PrintToString(t);
  }
}

}  // namespace
}  // namespace vantora::decode::detail
