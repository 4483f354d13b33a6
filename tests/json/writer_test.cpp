#include "json/writer.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace vantora::json {
namespace {

TEST(JsonWriter, CompactKeepsMemberOrderAndWritesNullForAbsent) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.member("z", std::string("last first"));
  w.member("a", std::optional<std::uint64_t>{});
  w.member("n", std::optional<std::string>{});
  w.key("list");
  w.begin_array();
  w.number(std::uint64_t{1});
  w.boolean(false);
  w.end_array();
  w.key("empty");
  w.begin_array();
  w.end_array();
  w.end_object();
  EXPECT_EQ(out, R"({"z":"last first","a":null,"n":null,"list":[1,false],"empty":[]})");
}

TEST(JsonWriter, IndentedFormHasTwoSpacesColonSpaceAndNoTrailingNewline) {
  std::string out;
  Writer w(out, true);
  w.begin_object();
  w.member("bind", "127.0.0.1");
  w.member("port", std::uint16_t{8787});
  w.key("routes");
  w.begin_array();
  w.begin_object();
  w.member("prefix", "a");
  w.end_object();
  w.end_array();
  w.key("none");
  w.begin_array();
  w.end_array();
  w.key("obj");
  w.begin_object();
  w.end_object();
  w.end_object();
  EXPECT_EQ(out,
            "{\n"
            "  \"bind\": \"127.0.0.1\",\n"
            "  \"port\": 8787,\n"
            "  \"routes\": [\n"
            "    {\n"
            "      \"prefix\": \"a\"\n"
            "    }\n"
            "  ],\n"
            "  \"none\": [],\n"
            "  \"obj\": {}\n"
            "}");
}

TEST(JsonWriter, EscapesControlsAndReplacesInvalidUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},  // kept as UTF-8
      {"bad\xFFz", "\"bad\xEF\xBF\xBDz\""},
      {"cut\xE2\x82", "\"cut\xEF\xBF\xBD\""},                        // cut sequence: one U+FFFD
      {"cut\xF0\x9F\x98z", "\"cut\xEF\xBF\xBDz\""},                  // cut before a byte
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
  };
  for (const auto& c : cases) {
    std::string out;
    append_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
    // Whatever went in, the output parses as JSON.
    boost::json::error_code ec;
    boost::json::parse(out, ec);
    EXPECT_FALSE(ec) << out;
  }
}

// Long plain runs are skipped in blocks: a byte that needs care is found
// wherever it sits in a block.
TEST(JsonWriter, SpecialBytesAreFoundAtEveryPosition) {
  const std::string inserts[] = {"\x01", "\x1f", "\"", "\\", "\n", "\xC3\xA9", "\x7f", " ", "~"};
  for (std::size_t length : {6u, 24u}) {  // short texts and blocks of eight
    for (std::size_t pos = 0; pos <= length; ++pos) {
      for (const auto& insert : inserts) {
        std::string in(pos, 'a');
        in += insert;
        in.append(length - pos, 'a');
        std::string out;
        append_string(out, in);
        boost::json::error_code ec;
        const auto v = boost::json::parse(out, ec);
        ASSERT_FALSE(ec) << out;
        EXPECT_EQ(std::string_view(v.as_string()), in) << "at " << pos;
      }
      std::string bad(pos, 'a');
      bad.push_back('\xFF');
      bad.append(length - pos, 'a');
      std::string out;
      append_string(out, bad);
      std::string expected = "\"";
      expected.append(pos, 'a');
      expected += "\xEF\xBF\xBD";
      expected.append(length - pos, 'a');
      expected.push_back('"');
      EXPECT_EQ(out, expected) << "at " << pos;
    }
  }
}

// Long texts are written in blocks: a sequence across a block's end stays
// whole, and a text of nothing but escapes fits.
TEST(JsonWriter, LongTextsRoundTripAcrossBlocks) {
  for (std::size_t lead : {4094u, 4095u, 4096u, 8190u}) {
    std::string in(lead, 'a');
    in += "\xF0\x9F\x98\x80\xC3\xA9";
    in += std::string(5000, '"');
    in += std::string(3000, '\x01');
    std::string out = "[";
    append_string(out, in);
    out += "]";
    boost::json::error_code ec;
    const auto v = boost::json::parse(out, ec);
    ASSERT_FALSE(ec) << lead;
    EXPECT_EQ(std::string_view(v.as_array().at(0).as_string()), in) << lead;
  }
}

// An ill-formed sequence cut by a block's end still becomes one U+FFFD.
TEST(JsonWriter, CutSequenceAtABlockEndIsOneReplacement) {
  for (std::size_t lead : {4093u, 4094u, 4095u, 4096u}) {
    std::string in(lead, 'a');
    in += "\xF0\x9F\x98z";
    std::string out;
    append_string(out, in);
    // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on the
    // chain of operator+ that would say the same.
    std::string expected = "\"";
    expected.append(lead, 'a').append("\xEF\xBF\xBDz\"");
    EXPECT_EQ(out, expected) << lead;
  }
}

TEST(JsonWriter, FloatsAreShortestRoundTripAndNonFiniteIsNull) {
  struct Case {
    double v;
    const char* out;
  };
  const Case cases[] = {
      {0.0, "0"},
      {1.5, "1.5"},
      {12.345678, "12.345678"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_double(out, c.v);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriter, ParsedValuesKeepOrderAndPlainFloats) {
  auto v = boost::json::parse(R"({"b":1.5,"a":[true,null,-3,18446744073709551615],"s":"x"})");
  EXPECT_EQ(to_compact(v), R"({"b":1.5,"a":[true,null,-3,18446744073709551615],"s":"x"})");
}

}  // namespace
}  // namespace vantora::json
