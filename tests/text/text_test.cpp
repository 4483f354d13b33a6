// The shared text helpers: one table of UTF-8 cases (validation, lossy
// repair, scalar count), then the trimming, ASCII and number helpers.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/text.hpp"

namespace vantora::text {
namespace {

// Lossy repair gives one U+FFFD per maximal ill-formed subpart (the WHATWG
// Encoding Standard's UTF-8 decoder); `scalars` counts the repaired text.
TEST(Text, Utf8Cases) {
  const std::string R = "\uFFFD";
  struct Case {
    std::string in;
    std::string repaired;
    std::size_t scalars;
  };
  const std::vector<Case> table = {
      {"", "", 0},
      {"plain", "plain", 5},
      {"é東😀", "é東😀", 3},
      {"☀️", "☀️", 2},  // sun + variation selector
      {std::string("\0a", 2), std::string("\0a", 2), 2},
      {"\xFF", R, 1},
      {"a\x80z", "a" + R + "z", 3},
      {"\xC3", R, 1},             // cut two-byte
      {"\xE2\x82", R, 1},         // cut three-byte: one U+FFFD
      {"\xE2\x82z", R + "z", 2},  // cut before a byte
      {"\xF0\x9F\x98", R, 1},     // cut four-byte: one U+FFFD
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + "😀", 2},
      {"\xC0\x80", R + R, 2},                  // overlong lead byte
      {"\xE0\x80\x80", R + R + R, 3},          // overlong three-byte
      {"\xED\xA0\x80", R + R + R, 3},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R, 4},  // above U+10FFFF
      {"\xF5", R, 1},
      {std::string(40, 'a') + "\xE2\x82", std::string(40, 'a') + R, 41},  // after the fast path
  };
  for (const auto& c : table) {
    const std::string name = ::testing::PrintToString(c.in);
    EXPECT_EQ(to_utf8_lossy(c.in), c.repaired) << name;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.repaired) << name;
    EXPECT_EQ(count_scalars(c.repaired), c.scalars) << name;
    std::string appended = "x";
    append_utf8_lossy(appended, c.in);
    EXPECT_EQ(appended, "x" + c.repaired) << name;
  }
}

TEST(Text, TrimUnicodeSpace) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"  x  ", "x"},
      {"\t\r\n\v\fx\x1C", "x\x1C"},  // U+001C is not white space
      {"\u00A0\u1680\u2000\u200Ax\u2028\u2029\u202F\u205F\u3000\u0085", "x"},
      {"\u200Bx", "\u200Bx"},  // zero width space is not white space
      {"a b", "a b"},
      {" \xE2\x80", "\xE2\x80"},  // a cut character is kept
      {"\xE2\x80 ", "\xE2\x80"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : table)
    EXPECT_EQ(trim_unicode_space(in), want) << in;
}

TEST(Text, TrimOws) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {" \t x y\t ", "x y"},      {"x\r\n", "x\r\n"},  // only spaces and tabs
      {"\xC2\xA0x", "\xC2\xA0x"}, {" \t", ""},        {"", ""},
  };
  for (const auto& [in, want] : table)
    EXPECT_EQ(trim_ows(in), want) << in;
}

TEST(Text, AsciiAndSlashes) {
  EXPECT_EQ(lower_ascii("Content-TYPE É"), "content-type É");
  EXPECT_TRUE(iequals("X-Api-Key", "x-api-KEY"));
  EXPECT_FALSE(iequals("x-api-key", "x-api-ke"));
  EXPECT_FALSE(iequals("\xC3\x89", "\xC3\xA9"));  // only ASCII folds

  EXPECT_TRUE(is_text("Bearer sk-1\tx ~"));
  EXPECT_TRUE(is_text(""));
  EXPECT_FALSE(is_text("caf\xC3\xA9"));
  EXPECT_FALSE(is_text("a\x7F"));
  EXPECT_FALSE(is_text(std::string("a\0", 2)));

  EXPECT_EQ(strip_slashes("//openai/v1/"), "openai/v1");
  EXPECT_EQ(strip_slashes("///"), "");
  EXPECT_EQ(strip_slashes("x"), "x");
}

TEST(Text, SaturatingAdd) {
  constexpr auto max32 = std::numeric_limits<std::uint32_t>::max();
  constexpr auto max64 = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(saturating_add<std::uint32_t>(1, 2), 3u);
  EXPECT_EQ(saturating_add<std::uint32_t>(max32 - 1, 1), max32);
  EXPECT_EQ(saturating_add<std::uint32_t>(max32, 5), max32);
  EXPECT_EQ(saturating_add<std::uint64_t>(max64, max64), max64);
}

}  // namespace
}  // namespace vantora::text
