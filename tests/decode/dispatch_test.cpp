/*
 * Feeds payload texts to a Decoder and compares the resulting deltas, written as one JSON array,
 * with arrays built by hand from small helper functions. decode_all passes every payload of a case
 * through one Decoder, so state that carries across one exchange is exercised: tool call
 * numbering, and the last response id, which is reported once. Each case starts with a fresh
 * Decoder. The tables cover payloads that yield nothing, JSON parsing details, the order in which
 * a payload's members pick a dialect, and the chat, responses, Anthropic, Gemini and Ollama forms,
 * plus notes from content filters. The last tests call decode_text and decode_body directly to
 * check per-decoder counters, whole-body rules and a nesting limit.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "decode/decoder.hpp"
#include "json/writer.hpp"
#include "text/text.hpp"

namespace vantora::decode {
namespace {

// Expected deltas are written as their JSON forms, built here by hand so
// that the JSON writer is checked as well.
std::string q(std::string_view s) {
  // Only quote and backslash are escaped, so the texts passed here must hold no control
  // characters. Non-ASCII bytes are copied as they are.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}
// A null pointer stands for a JSON null.
std::string opt(const char* s) {
  return s ? q(s) : "null";
}
using N = std::optional<std::uint64_t>;
std::string num(N n) {
  return n ? std::to_string(*n) : "null";
}

// Each of these builders gives one delta kind's JSON form, with members in the order the writer
// emits them.
std::string T(std::string_view s) {
  return R"({"kind":"text","text":)" + q(s) + "}";
}
std::string R(std::string_view s) {
  return R"({"kind":"reasoning","text":)" + q(s) + "}";
}
std::string TS(std::uint32_t i, const char* id, const char* name) {
  return R"({"kind":"tool_start","index":)" + std::to_string(i) + R"(,"id":)" + opt(id) +
         R"(,"name":)" + opt(name) + "}";
}
std::string TA(std::uint32_t i, std::string_view s) {
  return R"({"kind":"tool_args","index":)" + std::to_string(i) + R"(,"text":)" + q(s) + "}";
}
// The arguments follow the usage fields in order: input, output, reasoning, cache read, cache
// write.
std::string U(N in, N out, N reasoning, N cache_read, N cache_write) {
  return R"({"kind":"usage","usage":{"input_tokens":)" + num(in) + R"(,"output_tokens":)" +
         num(out) + R"(,"reasoning_tokens":)" + num(reasoning) + R"(,"cache_read_tokens":)" +
         num(cache_read) + R"(,"cache_write_tokens":)" + num(cache_write) + "}}";
}
std::string S(std::string_view s) {
  return R"({"kind":"stop","reason":)" + q(s) + "}";
}
std::string M(std::string_view s) {
  return R"({"kind":"model","model":)" + q(s) + "}";
}
std::string E(std::string_view s) {
  return R"({"kind":"error","message":)" + q(s) + "}";
}
std::string B(std::uint32_t i, std::string_view type, const char* id = nullptr,
              const char* name = nullptr) {
  return R"({"kind":"block_start","index":)" + std::to_string(i) + R"(,"type":)" + q(type) +
         R"(,"id":)" + opt(id) + R"(,"name":)" + opt(name) + "}";
}
std::string C(std::uint32_t i, const char* cited, const char* url, const char* title) {
  return R"({"kind":"citation","index":)" + std::to_string(i) + R"(,"cited_text":)" + opt(cited) +
         R"(,"url":)" + opt(url) + R"(,"title":)" + opt(title) + "}";
}
std::string TR(std::uint32_t i, const char* id, std::string_view content) {
  return R"({"kind":"tool_result","index":)" + std::to_string(i) + R"(,"tool_use_id":)" + opt(id) +
         R"(,"content":)" + q(content) + "}";
}
std::string ID(std::string_view s) {
  return R"({"kind":"response_id","id":)" + q(s) + "}";
}
// "_" marks an absent count in U(...), so U(_, _, _, _, _) is a usage delta with every count null.
const N _ = std::nullopt;

// A comma is added only once something follows the opening bracket, so list({}) gives "[]".
std::string list(std::initializer_list<std::string> items) {
  std::string out = "[";
  for (const auto& i : items)
    out += (out.size() > 1 ? "," : "") + i;
  return out + "]";
}

// Decodes the payload texts, in order, with one decoder (one exchange).
std::string decode_all(const std::vector<std::string>& payloads) {
  // decode_text appends to the same vector, so deltas from every payload stay in order.
  Decoder d;
  std::vector<Delta> deltas;
  for (const auto& p : payloads)
    d.decode_text(p, deltas);
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const Delta& x : deltas)
    write_json(w, x);
  w.end_array();
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> payloads;
  std::string expected;
};

void run(const std::vector<Case>& table) {
  for (const Case& c : table)
    EXPECT_EQ(decode_all(c.payloads), c.expected) << c.name;
}

TEST(Decode, TextsThatYieldNothing) {
  // "[DONE]" is skipped even with surrounding white space. "[DONE] x", an SSE "data:" prefix, two
  // values in a row and an invalid byte are not JSON, and none of them yields anything.
  run({
      {"done marker", {"[DONE]", "  [DONE]\r\n", "\n[DONE]\n"}, "[]"},
      {"empty and blank", {"", " \t\r\n", "\u00A0\u3000"}, "[]"},
      {"not JSON", {"{\"choices\":", "[DONE] x", "data: {}", "{}{}", "\xFF"}, "[]"},
      {"scalars", {"42", "\"text\"", "true", "null", "-1.5"}, "[]"},
      {"empty object and array", {"{}", "[]", "[[]]"}, "[]"},
      {"unknown shape", {R"({"id":"x","content":"hi"})"}, "[]"},
  });
}

TEST(Decode, JsonDetails) {
  // With repeated members the last value counts. When re-serialized, the member keeps its first
  // position but takes the last value, so "a" stays first and holds [3].
  run({
      {"escaped names and strings",
       {R"({"choices":[{"delta":{"con\u0074ent":"caf\u00e9 \"q\""}}]})"},
       list({T("café \"q\"")})},
      {"repeated member: the last counts",
       {R"({"choices":[{"delta":{"content":"first","content":"second"}}]})"},
       list({T("second")})},
      {"compact JSON of repeated members: first place, last value",
       {R"({"message":{"tool_calls":[{"function":{"name":"f","arguments":{"a":1,"b":"\u00e9","a":[3]}}}]},"done":false})"},
       list({TS(0, nullptr, "f"), TA(0, R"({"a":[3],"b":"é"})")})},
      {"numbers in compact JSON",
       {R"({"message":{"tool_calls":[{"function":{"arguments":[0,-0,1.0,-0.0,-7,1.25e-5,18446744073709551615]}}]},"done":false})"},
       list({TS(0, nullptr, nullptr), TA(0, "[0,0,1,-0,-7,1.25e-05,18446744073709551615]")})},
      {"a number out of range: not JSON, nothing decoded",
       {R"({"choices":[{"delta":{"content":"x"}}],"n":1e400})"},
       "[]"},
  });
}

TEST(Decode, TrimsUnicodeWhiteSpace) {
  // Trimming removes Unicode white space such as NBSP, U+3000, U+2028 and U+0085 around the JSON,
  // not only ASCII spaces.
  run({{"NBSP, ideographic space, line separator",
        {"\u00A0\u3000{\"error\":\"x\"}\u2028\u0085 "},
        list({E("x")})}});
}

TEST(Decode, DispatchByShape) {
  // The last five cases fix the precedence: "object":"response", then choices, then candidates,
  // then done, then error. The first member that matches claims the payload even when its value
  // yields nothing. An unknown string type falls through to these member checks; {"done":true}
  // there gives a stop of "stop" and an empty usage.
  run({
      {"array of two chat chunks",
       {R"([{"choices":[{"delta":{"content":"a"}}]},{"choices":[{"delta":{"content":"b"}}]}])"},
       list({T("a"), T("b")})},
      {"ping", {R"({"type":"ping"})"}, "[]"},
      {"type error with error.message",
       {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
       list({E("Overloaded")})},
      {"type error with plain message",
       {R"({"type":"error","message":"plain"})"},
       list({E("plain")})},
      {"error object without message: whole payload",
       {R"({"error":{"code":500}})"},
       list({E(R"({"error":{"code":500}})")})},
      {"error string", {R"({"error":"rate limited"})"}, list({E("rate limited")})},
      {"null error, string message", {R"({"error":null,"message":"boom"})"}, list({E("boom")})},
      {"unlisted response. type, even with choices",
       {R"({"type":"response.queued","choices":[{"delta":{"content":"x"}}]})"},
       "[]"},
      {"message without content is a chat chunk",
       {R"({"type":"message","choices":[{"delta":{"content":"hi"}}]})"},
       list({T("hi")})},
      {"message with content is an Anthropic message",
       {R"({"type":"message","content":[{"type":"text","text":"hi"}],"choices":[]})"},
       list({B(0, "text"), T("hi")})},
      {"non-string type falls through",
       {R"({"type":5,"choices":[{"delta":{"content":"x"}}]})"},
       list({T("x")})},
      {"unknown type falls through to members",
       {R"({"type":"chunk","done":true})"},
       list({S("stop"), U(_, _, _, _, _)})},
      {"object response before choices",
       {R"({"object":"response","choices":[{"delta":{"content":"x"}}]})"},
       "[]"},
      {"choices before candidates",
       {R"({"choices":[],"candidates":[{"content":{"parts":[{"text":"g"}]}}]})"},
       "[]"},
      {"candidates before done", {R"({"candidates":[],"done":true})"}, "[]"},
      {"done before error", {R"({"done":false,"error":"x"})"}, "[]"},
  });
}

TEST(Decode, OpenAiChat) {
  // The used choice is the first whose index is 0, missing, or not a non-negative integer. So a
  // string "1", -1 or 1.5 qualifies, while a lone index 2 yields no text but still lets the model
  // and usage through.
  run({
      {"second choice has index 0",
       {R"({"model":"m","choices":[{"index":1,"delta":{"content":"one"}},{"index":0,"delta":{"content":"zero"}}]})"},
       list({M("m"), T("zero")})},
      {"only choice has index 2",
       {R"({"model":"m","choices":[{"index":2,"delta":{"content":"two"}}],"usage":{"prompt_tokens":3}})"},
       list({M("m"), U(3, _, _, _, _)})},
      {"no index members: first choice",
       {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})"},
       list({T("a")})},
      {"non-integer indices qualify",
       {R"({"choices":[{"index":"1","delta":{"content":"s"}}]})",
        R"({"choices":[{"index":-1,"delta":{"content":"n"}}]})",
        R"({"choices":[{"index":1.5,"delta":{"content":"f"}}]})"},
       list({T("s"), T("n"), T("f")})},
      {"reasoning fields, content and legacy text, in order",
       {R"({"choices":[{"delta":{"content":"c","thinking":"t","reasoning":"r","reasoning_content":"rc"},"text":"legacy"}]})"},
       list({R("rc"), R("r"), R("t"), T("c"), T("legacy")})},
      {"empty and non-string text yield nothing",
       {R"({"choices":[{"delta":{"content":"","reasoning_content":null,"reasoning":7}}]})"},
       "[]"},
      {"delta member wins over message, even when null",
       {R"({"choices":[{"delta":null,"message":{"content":"ignored"}}]})"},
       "[]"},
      {"whole completion message",
       {R"({"choices":[{"index":0,"message":{"role":"assistant","content":"whole"},"finish_reason":"stop"}]})"},
       list({T("whole"), S("stop")})},
      {"tool call start then argument pieces",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"f","arguments":""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"a\""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]}}]})"},
       list({TS(0, "call_1", "f"), TA(0, R"({"a")"), TA(0, ":1}")})},
      {"tool call without index takes its position",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"x"}},{"index":1,"function":{"arguments":"y"}},{"id":"c3","function":{"name":"g"}}]}}]})"},
       list({TA(0, "x"), TA(1, "y"), TS(2, "c3", "g")})},
      {"id without name, name without id",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c"},{"index":1,"function":{"name":"n"}}]}}]})"},
       list({TS(0, "c", nullptr), TS(1, nullptr, "n")})},
      {"arguments as a JSON object",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":{"b":[1,2.5,true,null],"e":1e3}}}]}}]})"},
       list({TA(0, R"({"b":[1,2.5,true,null],"e":1000})")})},
      {"an index beyond 32 bits is not cut to its low bits: it counts as absent",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":4294967297,"id":"b","function":{"name":"g","arguments":"z"}},{"index":1,"id":"a","function":{"name":"f"}}]}}]})"},
       list({TS(0, "b", "g"), TA(0, "z"), TS(1, "a", "f")})},
      {"older function_call form",
       {R"({"choices":[{"message":{"function_call":{"name":"f","arguments":"{}"}},"finish_reason":"function_call"}]})",
        R"({"choices":[{"delta":{"function_call":{"arguments":"more"}}}]})"},
       list({TS(0, nullptr, "f"), TA(0, "{}"), S("function_call"), TA(0, "more")})},
      {"final chunk: empty choices and usage",
       {R"({"model":"m","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12,"prompt_tokens_details":{"cached_tokens":2},"completion_tokens_details":{"reasoning_tokens":3}}})"},
       list({M("m"), U(5, 7, 3, 2, _)})},
      {"usage without read members",
       {R"({"choices":[],"usage":{"total_tokens":9}})"},
       list({U(_, _, _, _, _)})},
      {"usage null or not an object",
       {R"({"choices":[],"usage":null})", R"({"choices":[],"usage":[1]})"},
       "[]"},
      {"counts that are not non-negative integers",
       {R"({"choices":[],"usage":{"prompt_tokens":-1,"completion_tokens":2.0,"prompt_tokens_details":{"cached_tokens":"3"},"completion_tokens_details":{"reasoning_tokens":1e2}}})"},
       list({U(_, _, _, _, _)})},
      {"64-bit limits",
       {R"({"choices":[],"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":-1}})"},
       list({U(std::numeric_limits<std::uint64_t>::max(), _, _, _, _)})},
      {"choices not an array",
       {R"({"model":"m","choices":{"delta":{"content":"x"}}})"},
       list({M("m")})},
  });
}

TEST(Decode, OpenAiResponsesEvents) {
  // response.created and response.in_progress each yield a model only when they carry one.
  run({
      {"created and in_progress carry the model",
       {R"({"type":"response.created","response":{"model":"gpt-4.1"}})",
        R"({"type":"response.in_progress","response":{"status":"in_progress"}})"},
       list({M("gpt-4.1")})},
      {"text, refusal and reasoning deltas",
       {R"({"type":"response.output_text.delta","delta":"a"})",
        R"({"type":"response.refusal.delta","delta":"b"})",
        R"({"type":"response.reasoning_text.delta","delta":"c"})",
        R"({"type":"response.reasoning_summary_text.delta","delta":"d"})",
        R"({"type":"response.output_text.delta","delta":""})",
        R"({"type":"response.output_text.done","text":"ab"})"},
       list({T("a"), T("b"), R("c"), R("d")})},
      {"function call item",
       {R"({"type":"response.output_item.added","output_index":3,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"f","arguments":""}})"},
       list({TS(3, "call_1", "f")})},
      {"built-in call item: id and type as name",
       {R"({"type":"response.output_item.added","output_index":1,"item":{"type":"web_search_call","id":"ws_1"}})"},
       list({TS(1, "ws_1", "web_search_call")})},
      {"message item and short types yield nothing; _call is enough",
       {R"({"type":"response.output_item.added","item":{"type":"message","id":"m"}})",
        R"({"type":"response.output_item.added","item":{"type":"call"}})",
        R"({"type":"response.output_item.added","output_index":-2,"item":{"type":"_call"}})"},
       list({TS(0, nullptr, "_call")})},
      {"argument deltas of the three call kinds",
       {R"({"type":"response.function_call_arguments.delta","output_index":1,"delta":"{\"q\":"})",
        R"({"type":"response.custom_tool_call_input.delta","output_index":2,"delta":"x"})",
        R"({"type":"response.mcp_call_arguments.delta","output_index":3,"delta":{"k":1}})",
        R"({"type":"response.function_call_arguments.delta","output_index":1,"delta":""})"},
       list({TA(1, R"({"q":)"), TA(2, "x"), TA(3, R"({"k":1})")})},
      {"completed: usage then stop",
       {R"({"type":"response.completed","response":{"status":"completed","usage":{"input_tokens":81,"input_tokens_details":{"cached_tokens":8},"output_tokens":37,"output_tokens_details":{"reasoning_tokens":12}}}})"},
       list({U(81, 37, 12, 8, _), S("completed")})},
      {"incomplete details reason wins over status",
       {R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}}})"},
       list({S("max_output_tokens")})},
      {"neither reason nor status",
       {R"({"type":"response.completed","response":{}})"},
       list({S("completed")})},
      {"failed with an error object",
       {R"({"type":"response.failed","response":{"status":"failed","error":{"code":"server_error","message":"The model failed"}}})"},
       list({S("failed"), E("The model failed")})},
      {"failed with an error object without message",
       {R"({"type":"response.failed","response":{"status":"failed","error":{"code":"x"}}})"},
       list({S("failed"), E(R"({"status":"failed","error":{"code":"x"}})")})},
      {"response.error",
       {R"({"type":"response.error","error":{"message":"bad"}})"},
       list({E("bad")})},
  });
}

TEST(Decode, OpenAiResponseObject) {
  run({
      {"items by position",
       {R"json({"object":"response","model":"o4","status":"completed","output":[
            {"type":"reasoning","summary":[{"text":"r1"},{"text":""},{"text":"r2"}]},
            {"type":"function_call","id":"fc","name":"f","arguments":"{}"},
            {"type":"message","content":[{"type":"output_text","text":"hi"},{"type":"refusal","refusal":"no"}]},
            {"no_type":true},
            "junk",
            {"type":"custom_tool_call","call_id":"c","name":"code","input":"print(1)"},
            {"type":"file_search_call","call_id":"fs","arguments":null,"input":"ignored"},
            {"type":"image"}],
          "usage":{"input_tokens":1,"output_tokens":2}})json"},
       list({M("o4"), R("r1"), R("r2"), TS(1, nullptr, "f"), TA(1, "{}"), T("hi"),
             TS(5, "c", "code"), TA(5, "print(1)"), TS(6, "fs", "file_search_call"),
             U(1, 2, _, _, _), S("completed")})},
      {"no usage, no status", {R"({"object":"response","output":[]})"}, "[]"},
  });
}

TEST(Decode, AnthropicEvents) {
  // message_start gives the id, then the model, then usage. cache_read_input_tokens becomes cache
  // read and cache_creation_input_tokens becomes cache write. message_delta's usage replaces only
  // output.
  run({
      {"message_start then message_delta",
       {R"({"type":"message_start","message":{"id":"msg_1","type":"message","model":"claude","content":[],"usage":{"input_tokens":10,"output_tokens":1,"cache_read_input_tokens":5,"cache_creation_input_tokens":6}}})",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":42}})"},
       list({ID("msg_1"), M("claude"), U(10, 1, _, 5, 6), S("end_turn"), U(_, 42, _, _, _)})},
      {"tool_use with empty input, then input pieces",
       {R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"f","input":{}}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"1}"}})"},
       list({B(1, "tool_use", "toolu_1", "f"), TS(1, "toolu_1", "f"), TA(1, R"({"a":)"),
             TA(1, "1}")})},
      {"tool blocks with a whole input",
       {R"({"type":"content_block_start","index":2,"content_block":{"type":"server_tool_use","id":"s","name":"web_search","input":{"query":"x"}}})",
        R"({"type":"content_block_start","content_block":{"type":"mcp_tool_use","name":"m","input":[]}})"},
       list({B(2, "server_tool_use", "s", "web_search"), TS(2, "s", "web_search"),
             TA(2, R"({"query":"x"})"), B(0, "mcp_tool_use", nullptr, "m"), TS(0, nullptr, "m")})},
      {"text and thinking blocks and deltas",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":"Hi"}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":" there"}})"},
       list({B(0, "thinking"), R("hmm"), B(1, "text"), T("Hi"), T(" there")})},
      {"signatures, stops and citations that are no object yield nothing",
       {R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta","citation":"x"}})",
        R"({"type":"content_block_stop","index":0})", R"({"type":"message_stop"})"},
       "[]"},
      {"redacted thinking is a block without text",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"redacted_thinking","data":"x"}})"},
       list({B(0, "redacted_thinking")})},
      {"citations: web and document sources",
       {R"({"type":"content_block_delta","index":3,"delta":{"type":"citations_delta","citation":{"type":"web_search_result_location","cited_text":"c","url":"https://u","title":"T","encrypted_index":"e"}}})",
        R"({"type":"content_block_delta","index":4,"delta":{"type":"citations_delta","citation":{"type":"char_location","cited_text":"d","document_index":0,"document_title":"Doc","start_char_index":0,"end_char_index":1}}})",
        R"({"type":"content_block_delta","index":5,"delta":{"type":"citations_delta","citation":{}}})"},
       list({C(3, "c", "https://u", "T"), C(4, "d", nullptr, "Doc"),
             C(5, nullptr, nullptr, nullptr)})},
      {"a server tool's result, whole at its block start",
       {R"({"type":"content_block_start","index":2,"content_block":{"type":"web_search_tool_result","tool_use_id":"srv_1","content":[{"type":"web_search_result","url":"https://u","title":"T"}]}})",
        R"({"type":"content_block_start","index":3,"content_block":{"type":"web_search_tool_result","tool_use_id":"srv_2","content":{"type":"web_search_tool_result_error","error_code":"max_uses_exceeded"}}})"},
       list({B(2, "web_search_tool_result", "srv_1"),
             TR(2, "srv_1", R"([{"type":"web_search_result","url":"https://u","title":"T"}])"),
             B(3, "web_search_tool_result", "srv_2"),
             TR(3, "srv_2",
                R"({"type":"web_search_tool_result_error","error_code":"max_uses_exceeded"})")})},
      {"message_delta without usage",
       {R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":null})"},
       list({S("max_tokens")})},
  });
}

TEST(Decode, AnthropicMessage) {
  // In a whole message, blocks are numbered by position. A block whose type is not a string is
  // skipped but keeps its slot, so image gets 1. A tool_use without input gives arguments "null",
  // unlike a stream's empty input.
  run({
      {"text then tool_use",
       {R"({"type":"message","model":"claude","content":[{"type":"text","text":"Hi"},{"type":"tool_use","id":"t","name":"f","input":{"a":[1,{"b":null}]}}],"stop_reason":"tool_use","usage":{"input_tokens":3,"output_tokens":4}})"},
       list({M("claude"), B(0, "text"), T("Hi"), B(1, "tool_use", "t", "f"), TS(1, "t", "f"),
             TA(1, R"({"a":[1,{"b":null}]})"), S("tool_use"), U(3, 4, _, _, _)})},
      {"tool_use without input, skipped blocks keep positions",
       {R"({"type":"message","content":[{"type":7},{"type":"image"},{"type":"thinking","thinking":"t"},{"type":"tool_use","name":"f"}]})"},
       list({B(1, "image"), B(2, "thinking"), R("t"), B(3, "tool_use", nullptr, "f"),
             TS(3, nullptr, "f"), TA(3, "null")})},
      {"id, citations of a text block and a server tool's result",
       {R"({"id":"msg_2","type":"message","content":[{"type":"web_search_tool_result","tool_use_id":"s","content":[]},{"type":"text","text":"Hot.","citations":[{"type":"web_search_result_location","cited_text":"hot","url":"https://u","title":"T"}]}]})"},
       list({ID("msg_2"), B(0, "web_search_tool_result", "s"), TR(0, "s", "[]"), B(1, "text"),
             C(1, "hot", "https://u", "T"), T("Hot.")})},
      {"content not an array", {R"({"type":"message","content":"text","stop_reason":null})"}, "[]"},
  });
}

TEST(Decode, Gemini) {
  // Only a boolean true thought makes a part reasoning; the string "true" leaves it as text. Only
  // the first candidate is read.
  run({
      {"thought parts are reasoning",
       {R"({"modelVersion":"gemini-2.5-flash","candidates":[{"content":{"parts":[{"text":"think","thought":true},{"text":"say"},{"text":"str","thought":"true"}]}}]})"},
       list({M("gemini-2.5-flash"), R("think"), T("say"), T("str")})},
      {"only the first candidate",
       {R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"STOP"},{"content":{"parts":[{"text":"b"}]},"finishReason":"OTHER"}]})"},
       list({T("a"), S("STOP")})},
      {"function calls numbered across payloads",
       {R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{"x":1}}},{"text":"t","functionCall":{"id":"c2","name":"g"}}]}}]})",
        R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"h","args":{}}}]}}]})"},
       list({TS(0, nullptr, "f"), TA(0, R"({"x":1})"), T("t"), TS(1, "c2", "g"), TA(1, "null"),
             TS(2, nullptr, "h"), TA(2, "{}")})},
      {"usage: candidates plus thoughts",
       {R"({"usageMetadata":{"promptTokenCount":7,"candidatesTokenCount":20,"thoughtsTokenCount":5,"cachedContentTokenCount":3}})"},
       list({U(7, 25, 5, 3, _)})},
      {"usage: thoughts alone",
       {R"({"usageMetadata":{"thoughtsTokenCount":5}})"},
       list({U(_, 5, 5, _, _)})},
      {"usage: candidates alone",
       {R"({"usageMetadata":{"candidatesTokenCount":20}})"},
       list({U(_, 20, _, _, _)})},
      {"usage: no counts", {R"({"usageMetadata":{}})"}, list({U(_, _, _, _, _)})},
      {"usage: sum saturates",
       {R"({"usageMetadata":{"candidatesTokenCount":18446744073709551615,"thoughtsTokenCount":1}})"},
       list({U(_, std::numeric_limits<std::uint64_t>::max(), 1, _, _)})},
      {"usage not an object", {R"({"usageMetadata":null})"}, "[]"},
      {"empty candidates", {R"({"candidates":[],"modelVersion":"g"})"}, list({M("g")})},
  });
}

TEST(Decode, Ollama) {
  // Order within a chunk: message.thinking, top-level thinking, message.content, then response.
  run({
      {"chat chunk not done",
       {R"({"model":"qwen3","message":{"role":"assistant","content":"c","thinking":"mt"},"thinking":"t","response":"r","done":false})"},
       list({M("qwen3"), R("mt"), R("t"), T("c"), T("r")})},
      {"final chunk without reason or counts",
       {R"({"done":true})"},
       list({S("stop"), U(_, _, _, _, _)})},
      {"final chunk with reason and counts",
       {R"({"model":"m","response":"","done":true,"done_reason":"length","prompt_eval_count":26,"eval_count":290})"},
       list({M("m"), S("length"), U(26, 290, _, _, _)})},
      {"done as a string is not done", {R"({"done":"true","response":"x"})"}, list({T("x")})},
      {"tool calls numbered across chunks, empty arguments kept",
       {R"({"message":{"tool_calls":[{"function":{"name":"a","arguments":{"k":"v"}}},{"id":"i","function":{"name":"b"}}]},"done":false})",
        R"({"message":{"tool_calls":[{}]},"done":false})"},
       list({TS(0, nullptr, "a"), TA(0, R"({"k":"v"})"), TS(1, "i", "b"), TA(1, ""),
             TS(2, nullptr, nullptr), TA(2, "")})},
  });
}

TEST(Decode, ResponseIdIsReportedOncePerId) {
  // An id is reported only when it differs from the last one reported, and an empty id is ignored.
  // Models are not deduplicated this way, so "m" appears twice.
  run({
      {"chat chunks repeat their id",
       {R"({"id":"chatcmpl-1","choices":[{"delta":{"content":"a"}}]})",
        R"({"id":"chatcmpl-1","choices":[{"delta":{"content":"b"}}]})", R"({"id":"","choices":[]})",
        R"({"id":"chatcmpl-2","choices":[]})"},
       list({ID("chatcmpl-1"), T("a"), T("b"), ID("chatcmpl-2")})},
      {"responses events and object",
       {R"({"type":"response.created","response":{"id":"resp_1","model":"m"}})",
        R"({"type":"response.in_progress","response":{"id":"resp_1","model":"m"}})",
        R"({"object":"response","id":"resp_2","output":[]})"},
       list({ID("resp_1"), M("m"), M("m"), ID("resp_2")})},
      {"gemini", {R"({"responseId":"r-9","candidates":[]})"}, list({ID("r-9")})},
  });
}

TEST(Decode, AzureContentFiltersAreNotes) {
  // Prompt filter results always yield a note, even when every finding is safe. Output results
  // yield one only when something is filtered or detected. An empty model or id yields nothing.
  const auto note = [](std::string_view s) { return R"({"kind":"note","text":)" + q(s) + "}"; };
  run({
      {"prompt findings, always; no model from an empty name",
       {R"({"choices":[],"id":"","model":"","prompt_filter_results":[{"prompt_index":0,"content_filter_results":{"hate":{"filtered":false,"severity":"safe"},"jailbreak":{"filtered":false,"detected":false}}}]})"},
       list({note("prompt content filter: hate safe, jailbreak not detected")})},
      {"output findings only when something was found",
       {R"({"choices":[{"index":0,"delta":{"content":"a"},"content_filter_results":{"hate":{"filtered":false,"severity":"safe"}}}]})",
        R"({"choices":[{"index":0,"delta":{},"finish_reason":"content_filter","content_filter_results":{"sexual":{"filtered":true,"severity":"medium"},"protected_material_text":{"filtered":false,"detected":true}}}]})"},
       list({T("a"), S("content_filter"),
             note("output content filter: sexual medium (filtered), protected_material_text "
                  "detected")})},
  });
}

TEST(Decode, ToolIndexIsPerDecoder) {
  const std::string chunk =
      R"({"message":{"tool_calls":[{"function":{"name":"a"}}]},"done":false})";
  Decoder first;
  // The first decoder has already numbered two calls, so the third gets index 2.
  first.decode_text(chunk);
  first.decode_text(chunk);
  EXPECT_EQ(to_json(first.decode_text(chunk).front()), TS(2, nullptr, "a"));
  Decoder second;  // a new exchange starts again at 0
  // A chat call that brings its own index (5) leaves the decoder's counter unchanged, so the next
  // numbered call on this decoder gets 1.
  EXPECT_EQ(to_json(second.decode_text(chunk).front()), TS(0, nullptr, "a"));
  // Dialects with their own indices leave the counter alone.
  second.decode_text(R"({"choices":[{"delta":{"tool_calls":[{"index":5,"id":"c"}]}}]})");
  EXPECT_EQ(to_json(second.decode_text(chunk).front()), TS(1, nullptr, "a"));
}

TEST(Decode, WholeBodyIsNotTrimmedOrSkipped) {
  Decoder d;
  std::vector<Delta> out;
  // decode_body needs the whole body to be one JSON value and returns whether it parsed. "[DONE]",
  // an empty body and trailing text all fail and add nothing, while a leading space and a trailing
  // newline are accepted.
  EXPECT_FALSE(d.decode_body("[DONE]", out));
  EXPECT_FALSE(d.decode_body("", out));
  EXPECT_FALSE(d.decode_body("{\"error\":\"x\"} trailing", out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(d.decode_body(" {\"error\":\"x\"}\n", out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(to_json(out[0]), E("x"));
}

TEST(Decode, DeepNestingIsNotJson) {
  Decoder d;
  // 10000 nested arrays are refused as not JSON, while 200 levels inside the error member still
  // parse and yield one error delta.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  std::vector<Delta> out;
  EXPECT_FALSE(d.decode_body(deep, out));
  const std::string ok = "{\"error\":" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_TRUE(d.decode_body(ok, out));
  ASSERT_EQ(out.size(), 1u);
}

}  // namespace
}  // namespace vantora::decode
