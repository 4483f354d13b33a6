// The canonical form of JSON bodies and the paths left out of a comparison.
#include "json/canonical.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace vantora::json {
namespace {

// An unparseable path records a failed expectation and is skipped, so the remaining paths still
// build a list.
std::vector<JsonPath> paths(std::initializer_list<std::string_view> texts) {
  std::vector<JsonPath> out;
  for (auto t : texts) {
    auto p = JsonPath::parse(t);
    EXPECT_TRUE(p.ok()) << t;
    if (p.ok()) out.push_back(p.value());
  }
  return out;
}

TEST(CanonicalJson, KeyOrderAndWhitespaceDoNotMatterButValuesDo) {
  // a and b differ only in key order and whitespace. The canonical form sorts keys and drops
  // spaces, while reordering an array gives a different result.
  const auto a = canonical_json(R"({"b": [1, {"y": 2, "x": "s"}], "a": null})");
  const auto b = canonical_json("{\"a\":null,\n\"b\":[1,{\"x\":\"s\",\"y\":2}]}");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, R"({"a":null,"b":[1,{"x":"s","y":2}]})");
  EXPECT_NE(*a, *canonical_json(R"({"a":null,"b":[{"x":"s","y":2},1]})"));
  // An empty input, an unclosed object, two values, plain text and a trailing comma all yield an
  // empty optional.
  for (std::string_view bad : {"", "{", "{} {}", "not json", "{\"a\":1,}"})
    EXPECT_FALSE(canonical_json(bad)) << bad;
}

TEST(CanonicalJson, IgnoredPathsAreLeftOut) {
  struct Case {
    std::string_view path, body, expected;
  };
  // Dotted and bracket-quoted paths are equivalent. An index removes the member from that element
  // only, and [*] removes it from every element. A path ending at an array element nulls that
  // element, keeping later indices in place. A path to an absent member, or one through a
  // non-object, leaves the body unchanged.
  const Case cases[] = {
      {"$.metadata.user_id", R"({"metadata":{"user_id":"u1","k":1},"m":2})",
       R"({"m":2,"metadata":{"k":1}})"},
      {"$['metadata']['user_id']", R"({"metadata":{"user_id":"u1"}})", R"({"metadata":{}})"},
      {"$.messages[1].id", R"({"messages":[{"id":1},{"id":2,"t":"x"}]})",
       R"({"messages":[{"id":1},{"t":"x"}]})"},
      {"$.messages[*].id", R"({"messages":[{"id":1},{"id":2}]})", R"({"messages":[{},{}]})"},
      {"$.messages[0]", R"({"messages":[1,2]})", R"({"messages":[null,2]})"},
      {"$.absent.deeper", R"({"a":1})", R"({"a":1})"},
      {"$.a.b", R"({"a":[1]})", R"({"a":[1]})"},
  };
  for (const auto& c : cases) {
    const auto got = canonical_json(c.body, paths({c.path}));
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(*got, c.expected) << c.path;
  }
}

TEST(JsonPath, BadPathsSayWhy) {
  // The bad paths are: no leading "$", the bare root, an empty name, an unclosed bracket, an
  // unquoted non-numeric index, an unclosed quote and an unclosed index.
  for (std::string_view bad : {"metadata.user_id", "$", "$.", "$[", "$[x]", "$['a]", "$.a[1"}) {
    auto p = JsonPath::parse(bad);
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_TRUE(p.error().message.starts_with("bad JSON path '")) << p.error().message;
  }
}

TEST(FirstDifference, NamesThePlaceDepthFirstAndHowMuchAgreedBefore) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<std::string> path;  // nothing: equal
    std::size_t agreed;
  };
  // The agreed counts fit equal scalar values met before the difference in sorted key order. In
  // the messages case, [0].content and [0].role agree and then [1].content differs, giving 2. A
  // key containing a space is written bracket-quoted, and a root type mismatch has the empty path.
  const Case cases[] = {
      {R"({"b":1,"a":[1,2]})", R"({"a":[1,2],"b":1})", std::nullopt, 0},
      {R"({"messages":[{"role":"u","content":"a"},{"role":"u","content":"b"}]})",
       R"({"messages":[{"role":"u","content":"a"},{"role":"u","content":"c"}]})",
       "messages[1].content", 2},
      {R"({"a":1,"c":2})", R"({"a":1,"b":2,"c":2})", "b", 1},
      {R"({"a":[1,2]})", R"({"a":[1,2,3]})", "a[2]", 2},
      {R"({"a key":{"x":1}})", R"({"a key":{"x":"1"}})", "['a key'].x", 0},
      {R"([1])", R"({"a":1})", "", 0},
  };
  for (const auto& c : cases) {
    const auto d = first_difference(boost::json::parse(c.a), boost::json::parse(c.b));
    if (!c.path) {
      EXPECT_FALSE(d) << c.a << " vs " << c.b << ": " << d->path;
      continue;
    }
    ASSERT_TRUE(d) << c.a << " vs " << c.b;
    EXPECT_EQ(d->path, *c.path) << c.a;
    EXPECT_EQ(d->agreed, c.agreed) << c.a;
  }
}

TEST(Sha256, KnownDigests) {
  // These are the digests of the empty string and of "abc", the usual SHA-256 check inputs.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vantora::json
