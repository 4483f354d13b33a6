// Bad input never throws, never crashes and loses nothing: random bytes,
// truncated bodies and type-mutated payloads through split + decode + assemble.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "decode/replay.hpp"
#include "json/writer.hpp"

namespace vantora::decode::testing {
namespace {

// The assembled message always has a JSON form that parses back.
void expect_valid_output(const Replay& r) {
  // Each parse reports through ec instead of throwing, so output that is not valid JSON shows up
  // as a failed expectation carrying the offending text.
  boost::system::error_code ec;
  boost::json::parse(to_json(r.assembled), ec);
  EXPECT_FALSE(ec) << to_json(r.assembled);
  for (const Delta& d : r.deltas) {
    boost::json::parse(to_json(d), ec);
    EXPECT_FALSE(ec) << to_json(d);
  }
}

// Splits `s` into chunks of random lengths.
std::vector<std::string_view> random_chunks(std::string_view s, std::mt19937& rng) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    // Lengths are at least 1, so the loop always ends. A length past the end is clamped: a 70-byte
    // body drawn 64 then 40 gives chunks of 64 and 6 bytes.
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 64)(rng);
    out.push_back(s.substr(0, n));
    s.remove_prefix(std::min(n, s.size()));
  }
  return out;
}

// Random text from pieces that matter to the parsers, and stray bytes.
std::string random_body(std::mt19937& rng) {
  // The pieces mix event-stream field markers, JSON punctuation, keywords and member names, and
  // non-ASCII bytes. "\n" is listed twice, so a line feed is drawn twice as often as any other
  // single piece.
  static const std::vector<std::string> pieces = {"data: ",
                                                  "data:",
                                                  "event: ",
                                                  ": ",
                                                  "id: 1",
                                                  "\n",
                                                  "\n",
                                                  "\r\n",
                                                  "\r",
                                                  "{",
                                                  "}",
                                                  "[",
                                                  "]",
                                                  "\"",
                                                  ":",
                                                  ",",
                                                  "[DONE]",
                                                  "\"type\"",
                                                  "\"choices\"",
                                                  "\"delta\"",
                                                  "\"content\"",
                                                  "\"done\"",
                                                  "true",
                                                  "null",
                                                  "0",
                                                  "-1",
                                                  "1.5",
                                                  "\"x\"",
                                                  "\xE2\x82\xAC",
                                                  "\xFF",
                                                  "\xC3",
                                                  "\xF0\x9F",
                                                  "\x80",
                                                  " ",
                                                  "\xC2\xA0",
                                                  "\"tool_calls\"",
                                                  "\"index\"",
                                                  "\"error\""};
  std::string out;
  // n may be 0, so the empty body is exercised too.
  const int n = std::uniform_int_distribution<int>(0, 80)(rng);
  for (int i = 0; i < n; ++i) {
    out += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
  }
  return out;
}

// Non-empty lines of a body, as the line splitter produces them.
std::vector<std::string> nonempty_lines(std::string_view body) {
  // A final line with no terminator comes only from finish. Empty lines are dropped because the
  // check at the end of the random-bytes test compares these lines against the raw text of events.
  sse::LineBuffer b;
  std::vector<std::string> lines = b.push(body);
  if (auto last = b.finish()) lines.push_back(*last);
  std::erase_if(lines, [](const std::string& l) { return l.empty(); });
  return lines;
}

TEST(Fuzz, RandomBytesThroughEveryFormat) {
  // A fixed seed makes every run draw the same bodies and chunkings, so a failure reproduces.
  std::mt19937 rng(20251214);
  for (int round = 0; round < 20000; ++round) {
    const std::string body = random_body(rng);
    const auto chunks = random_chunks(body, rng);
    for (Format f : {Format::sse, Format::ndjson, Format::whole}) {
      Replay r;
      // r is declared outside the assertion so that it stays usable after it. PrintToString shows
      // the body with its non-printable bytes escaped.
      ASSERT_NO_THROW(r = replay(f, chunks)) << ::testing::PrintToString(body);
      expect_valid_output(r);
    }
    // No line is lost: every non-empty line shows up in a raw event, in order.
    sse::SseParser p;
    // push appends finished events to the vector, and finish returns whatever the last incomplete
    // event held.
    std::vector<sse::SseEvent> events;
    for (std::string_view c : chunks)
      p.push(c, events);
    for (auto& e : p.finish())
      events.push_back(std::move(e));
    std::vector<std::string> raw_lines;
    for (const auto& e : events) {
      std::size_t from = 0;
      for (;;) {
        // When no line feed remains, lf is npos and substr takes the rest. For example, raw "data:
        // a\nid: 1" yields "data: a" and "id: 1".
        const std::size_t lf = e.raw.find('\n', from);
        raw_lines.push_back(e.raw.substr(from, lf - from));
        if (lf == std::string::npos) break;
        from = lf + 1;
      }
    }
    // The sequences must match exactly, so a dropped, duplicated or reordered line fails the
    // round.
    ASSERT_EQ(raw_lines, nonempty_lines(body)) << ::testing::PrintToString(body);
  }
}

TEST(Fuzz, TruncatedFixtures) {
  for (const auto& path : body_fixtures()) {
    SCOPED_TRACE(path.filename().string());
    const std::string body = read_file(path);
    // Every prefix length from 0 to the full size is tried, including the empty body and the
    // complete one.
    for (std::size_t n = 0; n <= body.size(); ++n) {
      const std::string_view cut = std::string_view(body).substr(0, n);
      // Each cut is also decoded as a single whole body, so a truncated stream is pushed through
      // the whole-JSON path too.
      for (Format f : {format_of(path), Format::whole}) {
        Replay r;
        ASSERT_NO_THROW(r = replay(f, {cut})) << "cut at " << n;
        expect_valid_output(r);
      }
    }
  }
}

// Every node of every fixture payload replaced by values of every JSON type.
TEST(Fuzz, EveryMemberOfEveryTypeInPayloads) {
  std::vector<std::string> payloads;
  for (const auto& path : body_fixtures()) {
    const std::string body = read_file(path);
    // Whole bodies are one payload. For streams, "data: " lines lose their six-character prefix
    // and lines starting with "{" are taken as they are, so a "data:" line without the space is
    // not collected.
    if (format_of(path) == Format::whole) {
      payloads.push_back(body);
      continue;
    }
    for (const std::string& line : nonempty_lines(body)) {
      if (line.starts_with("data: ")) payloads.push_back(line.substr(6));
      if (line.starts_with("{")) payloads.push_back(line);
    }
  }
  // This guards against the fixtures yielding too few payloads for the mutation counts below to
  // mean anything.
  ASSERT_GT(payloads.size(), 50u);
  // The replacements cover null, booleans, negative, zero and large integers (4294967296 is 2^32
  // and does not fit in 32 bits), floats, empty and non-empty strings, arrays and objects. The
  // last one is a typed object that can look like a content part.
  const std::vector<boost::json::value> replacements = {nullptr,
                                                        true,
                                                        -1,
                                                        0,
                                                        4294967296,
                                                        1.5,
                                                        "",
                                                        "s",
                                                        boost::json::array{},
                                                        boost::json::object{},
                                                        boost::json::array{1, "x"},
                                                        boost::json::object{{"type", "text"}}};

  std::size_t decoded = 0;
  for (const std::string& text : payloads) {
    boost::system::error_code ec;
    boost::json::value root = boost::json::parse(text, ec);
    // A payload that does not parse is skipped and never mutated.
    if (ec) continue;  // the [DONE] marker
    // Collects a pointer to every node, then mutates each in turn.
    std::vector<boost::json::value*> nodes;
    // This is an iterative depth-first walk with an explicit stack. The order depends only on the
    // structure and member order, so the same walk over an unchanged copy reaches the nodes in the
    // same order.
    std::vector<boost::json::value*> stack = {&root};
    while (!stack.empty()) {
      boost::json::value* v = stack.back();
      stack.pop_back();
      nodes.push_back(v);
      if (auto* o = v->if_object()) {
        for (auto& kv : *o)
          stack.push_back(&kv.value());
      } else if (auto* a = v->if_array()) {
        for (auto& e : *a)
          stack.push_back(&e);
      }
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      for (const auto& rep : replacements) {
        // A fresh copy per mutation changes exactly one node and leaves root intact for the next
        // one.
        boost::json::value copy = root;
        // Find the i-th node of the copy the same way.
        std::vector<boost::json::value*> s = {&copy};
        boost::json::value* target = nullptr;
        // The walk pops i + 1 nodes and keeps the last. For {"a":[1]} the order is root, the
        // array, then 1, so i = 2 targets the 1.
        for (std::size_t k = 0; k <= i; ++k) {
          target = s.back();
          s.pop_back();
          if (auto* o = target->if_object()) {
            for (auto& kv : *o)
              s.push_back(&kv.value());
          } else if (auto* a = target->if_array()) {
            for (auto& e : *a)
              s.push_back(&e);
          }
        }
        *target = rep;
        // The payload goes straight to the decoder rather than through a stream. The deltas are
        // then folded the same way replay does.
        Decoder d;
        Replay r;
        ASSERT_NO_THROW(d.decode_text(boost::json::serialize(copy), r.deltas))
            << boost::json::serialize(copy);
        for (const Delta& x : r.deltas)
          r.assembled.apply(x);
        expect_valid_output(r);
        ++decoded;
      }
    }
  }
  // A floor on the count shows that the nested loops actually ran over the payloads.
  EXPECT_GT(decoded, 5000u);
}

TEST(Fuzz, RandomByteFlipsInPayloads) {
  std::mt19937 rng(7);
  std::vector<std::string> bodies;
  for (const auto& path : body_fixtures())
    bodies.push_back(read_file(path));
  for (int round = 0; round < 2000; ++round) {
    // Fixtures are taken round-robin, and each round overwrites 1 to 8 random positions with
    // random byte values.
    std::string body = bodies[round % bodies.size()];
    const int flips = std::uniform_int_distribution<int>(1, 8)(rng);
    for (int i = 0; i < flips; ++i) {
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, body.size() - 1)(rng);
      body[at] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
    }
    for (Format f : {Format::sse, Format::ndjson, Format::whole}) {
      Replay r;
      // Each format gets its own random chunking of the same damaged body.
      ASSERT_NO_THROW(r = replay(f, random_chunks(body, rng)));
      expect_valid_output(r);
    }
  }
}

}  // namespace
}  // namespace vantora::decode::testing
