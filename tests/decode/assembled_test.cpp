#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decode/assembled.hpp"
#include "decode/decoder.hpp"

namespace vantora::decode {
namespace {

std::string fold(const std::vector<Delta>& deltas) {
  Assembled a;
  for (const Delta& d : deltas)
    a.apply(d);
  return to_json(a);
}

constexpr const char* kEmpty =
    R"({"model":null,"text":"","reasoning":"","tool_calls":[],"usage":{"input_tokens":null,"output_tokens":null,"reasoning_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null},"stop_reason":null,"errors":[],"cut_chars":0})";

TEST(Assembled, EmptyForm) {
  EXPECT_EQ(fold({}), kEmpty);
}

TEST(Assembled, IndentedForm) {
  Assembled a;
  a.apply(ToolStartDelta{0, "a", std::nullopt});
  EXPECT_EQ(to_json(a, true), R"({
  "model": null,
  "text": "",
  "reasoning": "",
  "tool_calls": [
    {
      "index": 0,
      "id": "a",
      "name": null,
      "arguments": ""
    }
  ],
  "usage": {
    "input_tokens": null,
    "output_tokens": null,
    "reasoning_tokens": null,
    "cache_read_tokens": null,
    "cache_write_tokens": null
  },
  "stop_reason": null,
  "errors": [],
  "cut_chars": 0
})");
}

TEST(Assembled, TextAndReasoningConcatenate) {
  Assembled a;
  for (const Delta& d : std::vector<Delta>{TextDelta{"Hel"}, ReasoningDelta{"th"},
                                           TextDelta{"lo é"}, ReasoningDelta{"ink"}}) {
    a.apply(d);
  }
  EXPECT_EQ(a.text, "Hello é");
  EXPECT_EQ(a.reasoning, "think");
}

struct ToolCase {
  const char* name;
  std::vector<Delta> deltas;
  std::vector<ToolCall> expected;
};

TEST(Assembled, ToolCalls) {
  const std::vector<ToolCase> table = {
      {"start then two argument pieces",
       {ToolStartDelta{0, "a", "f"}, ToolArgsDelta{0, "p"}, ToolArgsDelta{0, "q"}},
       {{0, "a", "f", "pq"}}},
      {"order of first appearance, not sorted",
       {ToolStartDelta{3, "x", "f"}, ToolStartDelta{1, "y", "g"}, ToolArgsDelta{3, "{}"}},
       {{3, "x", "f", "{}"}, {1, "y", "g", ""}}},
      {"arguments before any start create the call",
       {ToolArgsDelta{2, "{\"a\""}, ToolArgsDelta{2, ":1}"}},
       {{2, std::nullopt, std::nullopt, "{\"a\":1}"}}},
      {"later start keeps the id and replaces the name",
       {ToolStartDelta{0, "id1", "old"}, ToolStartDelta{0, std::nullopt, "new"}},
       {{0, "id1", "new", ""}}},
      {"later start with only an id keeps the name",
       {ToolStartDelta{0, std::nullopt, "f"}, ToolStartDelta{0, "late", std::nullopt}},
       {{0, "late", "f", ""}}},
      {"malformed argument JSON stays as streamed",
       {ToolArgsDelta{0, "{\"a\": [1,"}, ToolArgsDelta{1, "x"}, ToolArgsDelta{0, " oops"}},
       {{0, std::nullopt, std::nullopt, "{\"a\": [1, oops"}, {1, std::nullopt, std::nullopt, "x"}}},
  };
  for (const ToolCase& c : table) {
    Assembled a;
    for (const Delta& d : c.deltas)
      a.apply(d);
    EXPECT_EQ(a.tool_calls, c.expected) << c.name;
  }
}

TEST(Assembled, UsageCountsAreReplacedNotAdded) {
  Assembled a;
  a.apply(UsageDelta{{10, 1, std::nullopt, 2048, 0}});
  a.apply(UsageDelta{{std::nullopt, 42, std::nullopt, std::nullopt, std::nullopt}});
  a.apply(UsageDelta{{}});
  EXPECT_EQ(a.usage, (Usage{10, 42, std::nullopt, 2048, 0}));
}

TEST(Assembled, LastStopAndModelWinErrorsAccumulate) {
  EXPECT_EQ(
      fold({ModelDelta{"m1"}, StopDelta{"length"}, ErrorDelta{"first"}, ModelDelta{"m2"},
            StopDelta{"stop"}, ErrorDelta{"second"}}),
      R"({"model":"m2","text":"","reasoning":"","tool_calls":[],"usage":{"input_tokens":null,"output_tokens":null,"reasoning_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null},"stop_reason":"stop","errors":["first","second"],"cut_chars":0})");
}

// --- JSON forms and helpers of deltas ---------------------------------------

TEST(Delta, JsonForms) {
  const std::vector<std::pair<Delta, std::string>> table = {
      {TextDelta{"a\"b\n"}, R"({"kind":"text","text":"a\"b\n"})"},
      {ReasoningDelta{"r"}, R"({"kind":"reasoning","text":"r"})"},
      {ToolStartDelta{4294967295u, std::nullopt, "f"},
       R"({"kind":"tool_start","index":4294967295,"id":null,"name":"f"})"},
      {ToolArgsDelta{1, "{}"}, R"({"kind":"tool_args","index":1,"text":"{}"})"},
      {UsageDelta{{1, std::nullopt, 3, std::nullopt, 18446744073709551615u}},
       R"({"kind":"usage","usage":{"input_tokens":1,"output_tokens":null,"reasoning_tokens":3,"cache_read_tokens":null,"cache_write_tokens":18446744073709551615}})"},
      {StopDelta{"end_turn"}, R"({"kind":"stop","reason":"end_turn"})"},
      {ModelDelta{"gpt"}, R"({"kind":"model","model":"gpt"})"},
      {ErrorDelta{"Overloaded"}, R"({"kind":"error","message":"Overloaded"})"},
  };
  for (const auto& [delta, json] : table)
    EXPECT_EQ(to_json(delta), json);
}

TEST(Delta, OutputCharacters) {
  EXPECT_EQ(output_chars(TextDelta{"héllo"}), 5u);
  EXPECT_EQ(output_chars(ReasoningDelta{"東京"}), 2u);
  EXPECT_EQ(output_chars(ToolArgsDelta{0, "{\"a\":1}"}), 7u);
  EXPECT_EQ(output_chars(ToolStartDelta{0, "id", "name"}), 0u);
  EXPECT_EQ(output_chars(ErrorDelta{"error text"}), 0u);
  EXPECT_TRUE(is_output(ToolStartDelta{}));
  EXPECT_TRUE(is_output(ToolArgsDelta{}));
  EXPECT_FALSE(is_output(UsageDelta{}));
  EXPECT_FALSE(is_output(ModelDelta{}));
}

}  // namespace
}  // namespace vantora::decode
