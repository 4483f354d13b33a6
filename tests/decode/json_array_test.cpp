/*
 * Tests for two things. The first is the JSON array splitter, which emits the text of each element
 * of a top-level array as soon as that element closes. The second is format_for, which picks a
 * stream format from the content type and the request path. The split helper feeds every body both
 * whole and as two pieces cut at each byte, and checks that every cut gives the same element list.
 * The table tests then only state the expected elements once.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "decode/json_array.hpp"
#include "decode/stream.hpp"

namespace vantora::decode {
namespace {

// The element texts of `body`, read whole and split at every byte (the same
// either way).
std::vector<std::string> split(std::string_view body) {
  std::vector<std::string> whole;
  JsonArraySplitter s(1 << 20);
  s.push(body, whole);
  s.finish(whole);
  // i runs up to and including body.size(), so a cut with an empty first piece and one with an
  // empty second piece are both covered.
  for (std::size_t i = 0; i <= body.size(); ++i) {
    std::vector<std::string> cut;
    JsonArraySplitter c(1 << 20);
    c.push(body.substr(0, i), cut);
    c.push(body.substr(i), cut);
    c.finish(cut);
    EXPECT_EQ(cut, whole) << "split at " << i;
    // The loop stops at the first mismatch so that one broken body reports a single cut instead of
    // one failure per byte.
    if (cut != whole) break;
  }
  return whole;
}

TEST(JsonArraySplitter, ElementsAsTheyComplete) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string body;
    V elements;
  };
  // Brackets, braces and escaped quotes inside strings must not end an element, and text after the
  // closing bracket is ignored. A body that is not an array comes back as one element. After
  // finish, a body cut mid-element yields the partial text that arrived, e.g. "{\"b\":".
  const Case cases[] = {
      {"objects and arrays, brackets inside strings",
       " [ {\"a\":\"]},\\\"[\"} ,\n[1,[2]], {}]  trailing",
       V{"{\"a\":\"]},\\\"[\"}", "[1,[2]]", "{}"}},
      {"scalars", "[1, \"x,y\" ,true]", V{"1", "\"x,y\"", "true"}},
      {"empty array", "[]", V{}},
      {"not an array: the body whole", " {\"error\":{\"code\":400}}",
       V{"{\"error\":{\"code\":400}}"}},
      {"cut inside an element: what arrived", "[{\"a\":1},{\"b\":", V{"{\"a\":1}", "{\"b\":"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split(c.body), c.elements);
  }
}

TEST(JsonArraySplitter, FormatByContentTypeAndPath) {
  struct Case {
    const char* content_type;
    const char* path;
    StreamFormat format;
  };
  // A streamGenerateContent path means JsonArray when the content type is JSON or empty. alt=sse
  // only gives Sse when the content type is text/event-stream. An HTML content type or a
  // non-streaming path gives Whole, and the event-stream content type gives EventStream.
  const Case cases[] = {
      {"application/json; charset=utf-8",
       "/vertex/v1/projects/p/locations/us-central1/publishers/google/models/"
       "gemini-2.5-flash:streamGenerateContent",
       StreamFormat::JsonArray},
      {"", "/gemini/v1beta/models/g:streamGenerateContent?key=x", StreamFormat::JsonArray},
      {"text/event-stream", "/v/models/g:streamGenerateContent?alt=sse", StreamFormat::Sse},
      {"application/json", "/v/models/g:streamGenerateContent?alt=sse", StreamFormat::Whole},
      {"application/json", "/v/models/g:generateContent", StreamFormat::Whole},
      {"text/html", "/v/models/g:streamGenerateContent", StreamFormat::Whole},
      {"application/vnd.amazon.eventstream", "/bedrock/model/m/converse-stream",
       StreamFormat::EventStream},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format_for(c.content_type, c.path), c.format) << c.content_type << " " << c.path;
}

}  // namespace
}  // namespace vantora::decode
