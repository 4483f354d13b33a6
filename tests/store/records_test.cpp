// Exchange records: summary derivation and the exact JSON forms.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "store/exchange.hpp"

namespace vantora::store {
namespace {

// Checks how an Exchange record turns into its Summary, and how the record, the summary and the
// proxy event variants are written as JSON. Each test fills only the fields it needs on a default
// Exchange, then compares either Summary fields or the exact to_json text, so key order, null
// handling and number printing are all pinned. TokenCase rows drive the token-count and rate test.
// Their inputs are the reported usage count, whether a stop reason is set, the streamed character
// count and two timestamps, and the last three members are the expected summary outputs.
struct TokenCase {
  const char* name;
  // Usage output_tokens as the upstream reported it; nullopt means no count arrived.
  std::optional<std::uint64_t> reported;
  bool stopped;  // a stop reason is recorded
  // Characters of streamed output. The estimate is this divided by four and rounded up, so 100
  // gives 25 and 9 gives 3; zero characters with no reported count gives no token figure at all.
  std::uint64_t output_chars;
  std::optional<double> ttft;
  // With ttft_ms this bounds the span for the rate, which is tokens over (last minus ttft) in
  // seconds: 25 tokens over 100 ms gives 250 per second.
  std::optional<double> last;
  std::optional<std::uint64_t> tokens;
  bool estimated;
  // Expected tokens per second. The rows leave it absent when the count is 0 or 1, or when the
  // span is 0 or exactly 1 ms.
  std::optional<double> rate;
};

// A reported count is final only once a stop reason is recorded; until
// then the larger of it and the character estimate, marked estimated.
TEST(Summary, OutputTokensAndRate) {
  const auto none = std::nullopt;
  // Columns follow TokenCase order. In one worked row, 540 characters estimate 135 tokens, which
  // beats the placeholder 1 reported before the stop. So 135 is kept, marked estimated, and over
  // 100 ms it yields 1350 per second.
  const TokenCase cases[] = {
      {"no output at all", none, false, 0, none, none, none, false, none},
      {"reported zero wins over chars once stopped", 0, true, 100, 100.0, 200.0, 0, false, none},
      {"reported zero before the stop: the estimate", 0, false, 100, 100.0, 200.0, 25, true, 250.0},
      {"reported smaller than estimate once stopped", 3, true, 400, 100.0, 101.5, 3, false, 2000.0},
      {"placeholder below the estimate before the stop", 1, false, 540, 100.0, 200.0, 135, true,
       1350.0},
      {"reported above the estimate before the stop", 300, false, 400, 100.0, 200.0, 300, true,
       3000.0},
      {"reported without output before the stop", 7, false, 0, none, none, 7, true, none},
      {"estimate rounds up", none, false, 9, none, none, 3, true, none},
      {"estimate exact, stop without a count", none, true, 8, none, none, 2, true, none},
      {"span of exactly 1 ms has no rate", 3, true, 0, 100.0, 101.0, 3, false, none},
      {"3 tokens over 1.5 ms", 3, true, 0, 100.0, 101.5, 3, false, 2000.0},
      {"1 token has no rate", 1, true, 0, 100.0, 500.0, 1, false, none},
      {"estimated tokens have a rate too", none, false, 40, 0.0, 1000.0, 10, true, 10.0},
      {"one batch (span 0) has no rate", none, false, 40, 5.0, 5.0, 10, true, none},
  };
  for (const auto& c : cases) {
    // Labels any failure with the row name, since every row runs inside one test.
    SCOPED_TRACE(c.name);
    // A fresh Exchange per row, so no field carries over from the previous case.
    Exchange e;
    e.assembled.usage.output_tokens = c.reported;
    if (c.stopped) e.assembled.stop_reason = "stop";
    e.timing.output_chars = c.output_chars;
    e.timing.ttft_ms = c.ttft;
    e.timing.last_token_ms = c.last;
    const Summary s = e.summary();
    EXPECT_EQ(s.output_tokens, c.tokens);
    EXPECT_EQ(s.tokens_estimated, c.estimated);
    EXPECT_EQ(s.tokens_per_sec, c.rate);
  }
}

// The model from the decoded response outranks the requested one. An error set on the exchange
// itself outranks the decoded stream errors, of which only the first is taken.
TEST(Summary, ModelAndErrorPrecedence) {
  Exchange e;
  e.request_model = "asked";
  EXPECT_EQ(e.summary().model, "asked");
  e.assembled.model = "answered";
  EXPECT_EQ(e.summary().model, "answered");

  EXPECT_EQ(e.summary().error, std::nullopt);
  e.assembled.errors = {"first decoded", "second decoded"};
  EXPECT_EQ(e.summary().error, "first decoded");
  e.error = "HTTP 503";
  EXPECT_EQ(e.summary().error, "HTTP 503");
}

// Most summary fields are straight copies of the exchange, while tool_calls is reduced to the
// number of assembled calls.
TEST(Summary, CopiesTheRest) {
  Exchange e;
  e.id = 7;
  e.started_at = 1700000000123;
  e.method = "POST";
  e.path = "/openai/v1/chat/completions";
  e.route = "/openai";
  e.upstream_url = "https://api.example/v1/chat/completions";
  e.request_stream = true;
  e.state = State::streaming;
  e.status = 200;
  e.content_type = "text/event-stream";
  e.timing.chunks = 3;
  e.assembled.usage.input_tokens = 11;
  e.assembled.stop_reason = "stop";
  // Two default tool calls are enough, since the summary only counts them.
  e.assembled.tool_calls.resize(2);
  const Summary s = e.summary();
  EXPECT_EQ(s.id, 7u);
  EXPECT_EQ(s.started_at, 1700000000123u);
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.path, e.path);
  EXPECT_EQ(s.route, e.route);
  EXPECT_EQ(s.upstream_url, e.upstream_url);
  EXPECT_EQ(s.request_stream, true);
  EXPECT_EQ(s.state, State::streaming);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.content_type, "text/event-stream");
  EXPECT_EQ(s.timing, e.timing);
  EXPECT_EQ(s.usage, e.assembled.usage);
  EXPECT_EQ(s.stop_reason, "stop");
  EXPECT_EQ(s.tool_calls, 2u);
}

// Serialised default timing and usage blocks, shared by the full and summary expectations:
// optional numbers print as null and counters as 0.
constexpr const char* kEmptyTiming =
    R"({"ttfb_ms":null,"ttft_ms":null,"last_token_ms":null,"total_ms":null,"max_gap_ms":0,)"
    R"("chunks":0,"events":0,"bytes":0,"output_chars":0})";
constexpr const char* kEmptyUsage =
    R"({"input_tokens":null,"output_tokens":null,"reasoning_tokens":null,)"
    R"("cache_read_tokens":null,"cache_write_tokens":null})";

// Pins the whole default record text, including key order, so adding, removing or reordering a
// field means updating this string.
TEST(Json, ExchangeWithoutResponse) {
  Exchange e;
  e.id = 1;
  e.started_at = 5;
  e.method = "GET";
  e.path = "/openai/v1/models";
  e.upstream_url = "https://u/v1/models";
  // Header pairs serialise as two-element arrays in the order given.
  e.request_headers = {{"content-type", "application/json"},
                       {"x-api-key", "\u2022\u2022\u2022\u2022"}};
  const std::string expected =
      std::string(R"({"id":1,"started_at":5,"method":"GET","path":"/openai/v1/models",)") +
      R"("route":null,"upstream_url":"https://u/v1/models","request_model":null,)" +
      R"("request_stream":null,"request_tools":null,)" +
      R"("request_headers":[["content-type","application/json"],["x-api-key","••••"]],)" +
      R"("request_body":"","request_body_truncated":false,"request_body_sha256":null,"request_body_canonical_sha256":null,)" +
      R"("request_parts":null,"state":"pending","status":null,"content_type":null,)" +
      R"("response_headers":[],"error":null,"timing":)" + kEmptyTiming +
      R"(,"assembled":{"model":null,"text":"","reasoning":"","tool_calls":[],"usage":)" +
      kEmptyUsage + R"(,"stop_reason":null,"errors":[],"response_id":null,)" +
      R"("notes":[],"timings":{"latency_ms":null,"first_byte_ms":null,"prompt_tokens":null,)" +
      R"("prompt_ms":null,"prompt_per_sec":null,"predicted_tokens":null,"predicted_ms":null,)" +
      R"("predicted_per_sec":null},"blocks":[],"audio":{"bytes":0,"seconds":0},"cut_chars":0},)" +
      R"("frames":[],)" +
      R"("frames_dropped":0,"marks":[],"body_chunks":[],"body_chunks_cut":false,)" +
      R"("messages":[],"messages_dropped":0,"turns":[],"seq":0,"thread_id":null,"refusals":0})";
  EXPECT_EQ(to_json(e), expected);
}

// Only substrings are matched here, so this test checks how set values print without restating the
// whole record. Strings are quoted, false and zero are kept rather than nulled, and doubles such
// as 1.25 and 0.5 appear as written.
TEST(Json, FilledExchange) {
  Exchange e;
  e.id = 2;
  e.route = "/openai";
  e.request_model = "m";
  e.request_stream = false;
  e.request_tools = 0;
  e.state = State::done;
  e.status = 200;
  e.timing.ttfb_ms = 1.25;
  e.timing.max_gap_ms = 0.5;
  // A frame pairs a time offset with its raw line, and a mark pairs a time offset with a character
  // count; they print as t_ms/raw and t_ms/chars objects.
  e.frames = {{1.5, "data: x"}};
  e.marks = {{1.5, 4}};
  e.seq = 3;
  const std::string j = to_json(e);
  EXPECT_NE(j.find(R"("route":"/openai")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("request_model":"m","request_stream":false,"request_tools":0)"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find(R"("state":"done","status":200)"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("ttfb_ms":1.25,)"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("max_gap_ms":0.5,)"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("frames":[{"t_ms":1.5,"raw":"data: x"}],"frames_dropped":0,)"
                   R"("marks":[{"t_ms":1.5,"chars":4}],"body_chunks":[],"body_chunks_cut":false,)"
                   R"("messages":[],"messages_dropped":0,"turns":[],"seq":3,"thread_id":null,)"
                   R"("refusals":0})"),
            std::string::npos)
      << j;
}

// The summary form drops the request body, headers and assembled content. It carries the derived
// model, error and token fields, and reduces messages and turns to counts.
TEST(Json, SummaryForm) {
  Exchange e;
  e.id = 3;
  e.method = "POST";
  e.state = State::error;
  e.error = "HTTP 500";
  // Nine characters, with no reported count and no stop, give 3 estimated tokens and no rate,
  // because no timestamps are set.
  e.timing.output_chars = 9;
  e.timing.total_ms = std::numeric_limits<double>::quiet_NaN();  // not finite -> null
  const std::string expected =
      std::string(R"({"id":3,"started_at":0,"method":"POST","path":"","route":null,)") +
      R"("upstream_url":"","model":null,"request_stream":null,"state":"error","status":null,)" +
      R"("content_type":null,"error":"HTTP 500","timing":{"ttfb_ms":null,"ttft_ms":null,)" +
      R"("last_token_ms":null,"total_ms":null,"max_gap_ms":0,"chunks":0,"events":0,"bytes":0,)" +
      R"("output_chars":9},"usage":)" + kEmptyUsage +
      R"(,"output_tokens":3,"tokens_estimated":true,"tokens_per_sec":null,"stop_reason":null,)" +
      R"("tool_calls":0,"messages":0,"turns":0,"thread_id":null,"refusals":0})";
  EXPECT_EQ(to_json(e.summary()), expected);
}

// Each event serialises as an object tagged by type. Started and Updated embed the same text that
// to_json gives for the summary on its own.
TEST(Json, EventForms) {
  Exchange e;
  e.id = 4;
  const std::string summary = to_json(e.summary());
  struct Case {
    ProxyEvent event;
    std::string expected;
  };
  const Case cases[] = {
      {{ProxyEvent::Started{e.summary()}}, R"({"type":"started","summary":)" + summary + "}"},
      {{ProxyEvent::Updated{e.summary()}}, R"({"type":"updated","summary":)" + summary + "}"},
      {{ProxyEvent::Frame{4, 2, Frame{0.25, "data: {}"}}},
       R"({"type":"frame","id":4,"seq":2,"frame":{"t_ms":0.25,"raw":"data: {}"}})"},
      {{ProxyEvent::Delta{4, 2, 0.25, decode::TextDelta{"hi"}}},
       R"({"type":"delta","id":4,"seq":2,"t_ms":0.25,"delta":{"kind":"text","text":"hi"}})"},
      {{ProxyEvent::Cleared{}}, R"({"type":"cleared"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_json(c.event), c.expected);
}

// These are the exact strings written under the state key in both JSON forms.
TEST(Json, StateNames) {
  EXPECT_EQ(state_name(State::pending), "pending");
  EXPECT_EQ(state_name(State::streaming), "streaming");
  EXPECT_EQ(state_name(State::done), "done");
  EXPECT_EQ(state_name(State::error), "error");
  EXPECT_EQ(state_name(State::cancelled), "cancelled");
  EXPECT_EQ(state_name(State::refused), "refused");
}

// The indented variant is checked through its first member: a two-space indent and a space after
// the colon.
TEST(Json, IndentedFormIsTheSameValue) {
  Exchange e;
  e.id = 9;
  const std::string indented = to_json(e, true);
  EXPECT_NE(indented.find("\n  \"id\": 9,"), std::string::npos) << indented;
}

}  // namespace
}  // namespace vantora::store
