/*
 * Checks how Assembled folds a stream of decoder deltas into one result and serializes it with
 * to_json, then checks each delta's own JSON form and the output_chars and is_output helpers. fold
 * applies deltas in order to a fresh Assembled; the expected strings fix the complete member order
 * and the null and zero defaults. The cases cover concatenated text, tool calls keyed by index in
 * order of first appearance, usage merged field by field, last-value and accumulating members,
 * block offsets counted in characters, and the caps on blocks and notes.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decode/assembled.hpp"
#include "decode/decoder.hpp"

namespace vantora::decode {
namespace {

// Uses a new Assembled on each call, so no state carries from one case to the next.
std::string fold(const std::vector<Delta>& deltas) {
  Assembled a;
  for (const Delta& d : deltas)
    a.apply(d);
  return to_json(a);
}

// Every member appears even when nothing was applied: optional values are null, lists are empty,
// and the audio and cut counts are zero.
constexpr const char* kEmpty =
    R"({"model":null,"text":"","reasoning":"","tool_calls":[],"usage":{"input_tokens":null,"output_tokens":null,"reasoning_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null},"stop_reason":null,"errors":[],"response_id":null,"notes":[],"timings":{"latency_ms":null,"first_byte_ms":null,"prompt_tokens":null,"prompt_ms":null,"prompt_per_sec":null,"predicted_tokens":null,"predicted_ms":null,"predicted_per_sec":null},"blocks":[],"audio":{"bytes":0,"seconds":0},"cut_chars":0})";

TEST(Assembled, EmptyForm) {
  EXPECT_EQ(fold({}), kEmpty);
}

TEST(Assembled, IndentedForm) {
  Assembled a;
  a.apply(ToolStartDelta{0, "a", std::nullopt});
  // The second argument selects the two-space indented form. The call has an id but no name, so
  // name prints as null and arguments as "".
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
  "response_id": null,
  "notes": [],
  "timings": {
    "latency_ms": null,
    "first_byte_ms": null,
    "prompt_tokens": null,
    "prompt_ms": null,
    "prompt_per_sec": null,
    "predicted_tokens": null,
    "predicted_ms": null,
    "predicted_per_sec": null
  },
  "blocks": [],
  "audio": {
    "bytes": 0,
    "seconds": 0
  },
  "cut_chars": 0
})");
}

TEST(Assembled, TextAndReasoningConcatenate) {
  Assembled a;
  for (const Delta& d : std::vector<Delta>{TextDelta{"Hel"}, ReasoningDelta{"th"},
                                           TextDelta{"lo é"}, ReasoningDelta{"ink"}}) {
    a.apply(d);
  }
  // Text and reasoning are kept apart and each joins its pieces in arrival order. "é" is joined as
  // its two UTF-8 bytes.
  EXPECT_EQ(a.text, "Hello é");
  EXPECT_EQ(a.reasoning, "think");
}

struct ToolCase {
  const char* name;
  std::vector<Delta> deltas;
  std::vector<ToolCall> expected;
};

TEST(Assembled, ToolCalls) {
  // Each expected ToolCall is {index, id, name, arguments}. A missing start leaves id and name
  // empty, and arguments are joined without any JSON checking.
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
  // The fields are input, output, reasoning, cache read and cache write, the order shown in the
  // usage JSON form.
  a.apply(UsageDelta{{10, 1, std::nullopt, 2048, 0}});
  a.apply(UsageDelta{{std::nullopt, 42, std::nullopt, std::nullopt, std::nullopt}});
  a.apply(UsageDelta{{}});
  // An unset field keeps its earlier value. Only output changes (1 to 42), the empty third delta
  // changes nothing, and the cache read of 2048 and cache write of 0 survive.
  EXPECT_EQ(a.usage, (Usage{10, 42, std::nullopt, 2048, 0}));
}

TEST(Assembled, LastStopAndModelWinErrorsAccumulate) {
  // Model and stop take the last value sent, m2 and "stop", while errors keep both messages in
  // order.
  EXPECT_EQ(
      fold({ModelDelta{"m1"}, StopDelta{"length"}, ErrorDelta{"first"}, ModelDelta{"m2"},
            StopDelta{"stop"}, ErrorDelta{"second"}}),
      R"({"model":"m2","text":"","reasoning":"","tool_calls":[],"usage":{"input_tokens":null,"output_tokens":null,"reasoning_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null},"stop_reason":"stop","errors":["first","second"],)"
      R"("response_id":null,"notes":[],"timings":{"latency_ms":null,"first_byte_ms":null,"prompt_tokens":null,"prompt_ms":null,"prompt_per_sec":null,"predicted_tokens":null,"predicted_ms":null,"predicted_per_sec":null},"blocks":[],"audio":{"bytes":0,"seconds":0},"cut_chars":0})");
}

// Blocks keep stream order; their starts and citations count characters,
// not bytes, so that the page slices the same text.
TEST(Assembled, BlocksCitationsAndToolResults) {
  // Offsets count characters. "hmm é" is 5 characters (6 bytes), so block 1 starts reasoning at 5.
  // "Tōkyō: " is 7 characters, so later blocks start text at 7, and the second citation, after
  // "hot", lands at 10. Blocks 3 and 4 exist only because a tool result and a citation named those
  // indices; their types become tool_result and text.
  Assembled a;
  for (const Delta& d : std::vector<Delta>{
           BlockStartDelta{0, "thinking", std::nullopt, std::nullopt}, ReasoningDelta{"hmm é"},
           BlockStartDelta{1, "text", std::nullopt, std::nullopt}, TextDelta{"Tōkyō: "},
           BlockStartDelta{2, "server_tool_use", "s1", "web_search"},
           ToolResultDelta{3, "s1", "[{\"url\":\"u\"}]"}, CitationDelta{4, "hot", "https://u", "T"},
           TextDelta{"hot"}, CitationDelta{4, std::nullopt, std::nullopt, "Doc"}}) {
    a.apply(d);
  }
  // The size check after this compares against text plus reasoning plus 13, the byte length of the
  // tool result's content.
  const std::string j = to_json(a);
  EXPECT_EQ(
      j.substr(j.find("\"blocks\"")),
      R"("blocks":[)"
      R"({"index":0,"type":"thinking","id":null,"name":null,"text_from":0,"reasoning_from":0,"citations":[],"result":""},)"
      R"({"index":1,"type":"text","id":null,"name":null,"text_from":0,"reasoning_from":5,"citations":[],"result":""},)"
      R"({"index":2,"type":"server_tool_use","id":"s1","name":"web_search","text_from":7,"reasoning_from":5,"citations":[],"result":""},)"
      R"({"index":3,"type":"tool_result","id":"s1","name":null,"text_from":7,"reasoning_from":5,"citations":[],"result":"[{\"url\":\"u\"}]"},)"
      R"({"index":4,"type":"text","id":null,"name":null,"text_from":7,"reasoning_from":5,"citations":[)"
      R"({"cited_text":"hot","url":"https://u","title":"T","at":7},)"
      R"({"cited_text":null,"url":null,"title":"Doc","at":10}],"result":""}],)"
      R"("audio":{"bytes":0,"seconds":0},"cut_chars":0})");
  // A tool result's content counts toward the size limit like any text.
  EXPECT_EQ(a.text_bytes(), a.text.size() + a.reasoning.size() + 13);
}

// Repeated notes are kept once, while timings merge field by field, so later set values replace
// earlier ones. Audio bytes add up (4800 + 100 = 4900); seconds stays 0.1 because the second audio
// delta carries none. The last response id wins, and none of these deltas add to text_bytes.
TEST(Assembled, NotesTimingsIdAndAudio) {
  Assembled a;
  ServerTimings first;
  first.prompt_tokens = 12;
  first.predicted_per_sec = 40.5;
  ServerTimings second;
  second.predicted_per_sec = 41.25;
  second.latency_ms = 900;
  for (const Delta& d : std::vector<Delta>{
           ResponseIdDelta{"a"}, NoteDelta{"filtered: none"}, TimingsDelta{first},
           NoteDelta{"filtered: none"}, NoteDelta{"other"}, TimingsDelta{second},
           AudioDelta{4800, 0.1}, AudioDelta{100, std::nullopt}, ResponseIdDelta{"b"}}) {
    a.apply(d);
  }
  EXPECT_EQ(a.response_id, "b");
  EXPECT_EQ(a.notes, (std::vector<std::string>{"filtered: none", "other"}));
  EXPECT_EQ(a.timings.prompt_tokens, 12u);
  EXPECT_EQ(a.timings.predicted_per_sec, 41.25);
  EXPECT_EQ(a.timings.latency_ms, 900.0);
  EXPECT_EQ(a.timings.prompt_ms, std::nullopt);
  EXPECT_EQ(a.audio.bytes, 4900u);
  EXPECT_EQ(a.audio.seconds, 0.1);
  EXPECT_EQ(a.text_bytes(), 0u);
}

TEST(Assembled, BlocksAndNotesStopAtTheirLimits) {
  Assembled a;
  // Two block starts beyond kMaxBlocks are dropped.
  for (std::size_t i = 0; i < kMaxBlocks + 2; ++i)
    a.apply(BlockStartDelta{static_cast<std::uint32_t>(i), "text", std::nullopt, std::nullopt});
  // This result's index has no block and no room for a new one, so its 2 characters "ab" go into
  // cut_chars.
  a.apply(ToolResultDelta{4294967295u, std::nullopt, "ab"});
  for (std::size_t i = 0; i < kMaxNotes + 2; ++i)
    a.apply(NoteDelta{std::to_string(i)});
  EXPECT_EQ(a.blocks.size(), kMaxBlocks);
  EXPECT_EQ(a.notes.size(), kMaxNotes);
  EXPECT_EQ(a.cut_chars, 2u);
}

// --- JSON forms and helpers of deltas ---------------------------------------

TEST(Delta, JsonForms) {
  // 4294967295 and 18446744073709551615 are the largest 32- and 64-bit values and must print
  // exactly. A seconds value of 1.0 prints as 1.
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
      {ResponseIdDelta{"msg_1"}, R"({"kind":"response_id","id":"msg_1"})"},
      {TimingsDelta{{1.5, std::nullopt, 12, 3.25, std::nullopt, 7, std::nullopt, 40.5}},
       R"({"kind":"timings","timings":{"latency_ms":1.5,"first_byte_ms":null,"prompt_tokens":12,)"
       R"("prompt_ms":3.25,"prompt_per_sec":null,"predicted_tokens":7,"predicted_ms":null,)"
       R"("predicted_per_sec":40.5}})"},
      {NoteDelta{"n"}, R"({"kind":"note","text":"n"})"},
      {BlockStartDelta{2, "server_tool_use", "s", "web_search"},
       R"({"kind":"block_start","index":2,"type":"server_tool_use","id":"s","name":"web_search"})"},
      {CitationDelta{1, "c", std::nullopt, "T"},
       R"({"kind":"citation","index":1,"cited_text":"c","url":null,"title":"T"})"},
      {ToolResultDelta{3, "s", "[]"},
       R"({"kind":"tool_result","index":3,"tool_use_id":"s","content":"[]"})"},
      {AudioDelta{48000, 1.0}, R"({"kind":"audio","bytes":48000,"seconds":1})"},
      {AudioDelta{3, std::nullopt}, R"({"kind":"audio","bytes":3,"seconds":null})"},
  };
  for (const auto& [delta, json] : table)
    EXPECT_EQ(to_json(delta), json);
}

TEST(Delta, OutputCharacters) {
  // These are counts of characters, not bytes: "héllo" is 6 bytes but 5 characters, and "東京" is 6
  // bytes but 2 characters.
  EXPECT_EQ(output_chars(TextDelta{"héllo"}), 5u);
  EXPECT_EQ(output_chars(ReasoningDelta{"東京"}), 2u);
  EXPECT_EQ(output_chars(ToolArgsDelta{0, "{\"a\":1}"}), 7u);
  EXPECT_EQ(output_chars(ToolStartDelta{0, "id", "name"}), 0u);
  EXPECT_EQ(output_chars(ErrorDelta{"error text"}), 0u);
  // Tool starts and audio count as output even though they add no characters; usage and model do
  // not count.
  EXPECT_TRUE(is_output(ToolStartDelta{}));
  EXPECT_TRUE(is_output(ToolArgsDelta{}));
  EXPECT_FALSE(is_output(UsageDelta{}));
  EXPECT_FALSE(is_output(ModelDelta{}));
  EXPECT_TRUE(is_output(AudioDelta{}));
  EXPECT_EQ(output_chars(AudioDelta{100, 1.0}), 0u);
  // The kinds used for notes, timings, ids, blocks, citations and tool results are neither output
  // nor counted.
  for (const Delta& d : std::vector<Delta>{ResponseIdDelta{}, TimingsDelta{}, NoteDelta{},
                                           BlockStartDelta{}, CitationDelta{}, ToolResultDelta{}}) {
    EXPECT_FALSE(is_output(d)) << kind_name(kind(d));
    EXPECT_EQ(output_chars(d), 0u) << kind_name(kind(d));
  }
}

}  // namespace
}  // namespace vantora::decode
