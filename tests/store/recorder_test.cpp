// The recorder against a real store: request reading, formats, batches,
// limits, endings and the events it publishes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/recorder.hpp"
#include "store/store.hpp"

namespace vantora::store {
namespace {

using Clock = std::chrono::steady_clock;

// Pulls every queued event without blocking until try_recv returns nothing. A lag or close result
// is reported as a test failure and ends the drain, so any test that drains also checks that the
// channel kept up.
std::vector<EventPtr> drain(Subscription& sub) {
  std::vector<EventPtr> out;
  while (auto r = sub.try_recv()) {
    if (!std::holds_alternative<EventPtr>(*r)) {
      ADD_FAILURE() << "unexpected lag or close";
      break;
    }
    out.push_back(std::get<EventPtr>(*r));
  }
  return out;
}

// Maps events to their type names, so a test can compare the whole published sequence in one
// expectation.
std::vector<std::string> types(const std::vector<EventPtr>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    out.emplace_back(type_name(*e));
  return out;
}

// Builds a fixed POST request where only the body and path vary. Because every call yields the
// same URL and headers, tests call it again to get the expected values for the recorded fields.
proxy::RequestInfo request(std::string body = "",
                           std::string path = "/openai/v1/chat/completions") {
  proxy::RequestInfo info;
  info.method = "POST";
  info.path = std::move(path);
  info.upstream_url = "https://api.example/v1/chat/completions?key=%E2%80%A2";
  info.headers = {{"content-type", "application/json"}, {"authorization", "Bearer ••••abcd"}};
  info.body = std::move(body);
  info.route = "/openai";
  return info;
}

// A minimal response head whose content type selects the SSE format in on_headers.
const text::HeaderPairs kSseHead = {{"content-type", "text/event-stream"}};

// One complete SSE event, ended by a blank line, carrying model "m1" and one text delta. The
// content is spliced in without escaping, so callers pass text with no quotes or backslashes.
std::string chat_chunk(std::string_view content) {
  return R"(data: {"model":"m1","choices":[{"index":0,"delta":{"content":")" +
         std::string(content) + "\"}}]}\n\n";
}

// The subscription is taken before any recorder starts. A test's first drained event is therefore
// the Started of its first exchange, and ids begin at 1.
struct Fixture : ::testing::Test {
  std::shared_ptr<Store> store = Store::create(kAppCapacity);
  Subscription sub = store->subscribe();

  // A missing record fails the expectation, and a default Exchange is returned so the test can go
  // on to report further mismatches.
  Exchange snapshot(const Recorder& r) {
    auto e = store->get(r.id());
    EXPECT_TRUE(e);
    return e ? *e : Exchange{};
  }
};

// --- start -------------------------------------------------------------------

TEST(RecorderStart, RequestModelStreamAndTools) {
  struct Case {
    const char* body;
    const char* path;
    // For each expected field, nullopt means the recorder must leave that field unset.
    std::optional<std::string> model;
    std::optional<bool> stream;
    std::optional<std::uint64_t> tools;
  };
  // Body fields of the wrong type, and bodies that are not objects, set nothing. When the path has
  // a models/ segment, its first one supplies the model unless the body names one. The suffix
  // after the colon then decides stream, matched case-sensitively, and it overrides the body's
  // stream. A bare ":stream" sets nothing. For model/ paths, %3A is decoded to ':', a malformed %2
  // is kept as is, and an unknown action sets nothing.
  const Case cases[] = {
      {R"({"model":"gpt-4o","stream":true,"tools":[{},{}]})", "/openai/v1/chat/completions",
       "gpt-4o", true, 2},
      {R"({"model":5,"stream":"yes","tools":{}})", "/openai/v1/chat/completions", std::nullopt,
       std::nullopt, std::nullopt},
      {"not json", "/openai/v1/chat/completions", std::nullopt, std::nullopt, std::nullopt},
      {R"([{"model":"m"}])", "/openai/v1/chat/completions", std::nullopt, std::nullopt,
       std::nullopt},
      {"", "/gemini/v1beta/models/gemini-2.0-flash:streamGenerateContent", "gemini-2.0-flash", true,
       std::nullopt},
      {R"({"stream":true})", "/gemini/v1beta/models/gemini-pro:generateContent", "gemini-pro",
       false, std::nullopt},
      {R"({"stream":true})", "/ollama/api/models/llama3", "llama3", true, std::nullopt},
      {R"({"model":"body-model"})", "/g/models/path-model:streamGenerateContent", "body-model",
       true, std::nullopt},
      {"", "/g/models/a/models/b:stream", "a", std::nullopt, std::nullopt},
      {"", "/g/models/", "", std::nullopt, std::nullopt},
      {"", "/g/models/x:StreamGenerate", "x", false, std::nullopt},
      {"{}", "/bedrock/model/anthropic.claude-sonnet-4-5-20250929-v1%3A0/converse-stream",
       "anthropic.claude-sonnet-4-5-20250929-v1:0", true, std::nullopt},
      {"{}", "/bedrock/model/us.amazon.nova-pro-v1:0/invoke", "us.amazon.nova-pro-v1:0", false,
       std::nullopt},
      {"{}", "/b/model/m%2/invoke-with-response-stream?x=1", "m%2", true, std::nullopt},
      {"{}", "/b/model/m/other", std::nullopt, std::nullopt, std::nullopt},
  };
  // Each case gets its own store, so every record is looked up fresh. finish ends the recorder
  // before it leaves scope.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.body) + " " + c.path);
    auto store = Store::create(10);
    auto r = Recorder::start(store, request(c.body, c.path), Clock::now());
    const auto e = store->get(r.id());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->request_model, c.model);
    EXPECT_EQ(e->request_stream, c.stream);
    EXPECT_EQ(e->request_tools, c.tools);
    r.finish(proxy::Outcome::completed());
  }
}

TEST(RecorderStart, DeeplyNestedRequestBodyStillParses) {
  // Tool schemas nest deeply; the request is still read.
  std::string schema = "1";
  // Sixty levels of array nesting inside the single tools element. The tool count looks only at
  // the outer array, so it is 1.
  for (int i = 0; i < 60; ++i)
    schema = "[" + schema + "]";
  auto store = Store::create(10);
  auto r =
      Recorder::start(store, request(R"({"model":"m","tools":[)" + schema + "]}"), Clock::now());
  EXPECT_EQ(store->get(r.id())->request_model, "m");
  EXPECT_EQ(store->get(r.id())->request_tools, 1u);
}

TEST_F(Fixture, StartRecordsThePendingExchange) {
  // This is wall-clock milliseconds since the epoch, so started_at is checked as wall-clock time.
  // The steady clock value passed to start only anchors the timings.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto r = Recorder::start(store, request(R"({"model":"m"})"), Clock::now());
  const Exchange e = snapshot(r);
  // A fresh store hands out id 1, and seq stays 0 until the first batch.
  EXPECT_EQ(e.id, 1u);
  EXPECT_GE(e.started_at, static_cast<std::uint64_t>(before));
  EXPECT_EQ(e.method, "POST");
  EXPECT_EQ(e.path, "/openai/v1/chat/completions");
  EXPECT_EQ(e.route, "/openai");
  EXPECT_EQ(e.upstream_url, request().upstream_url);
  EXPECT_EQ(e.request_headers, request().headers);
  EXPECT_EQ(e.request_body, R"({"model":"m"})");
  EXPECT_EQ(e.state, State::pending);
  EXPECT_EQ(e.seq, 0u);
  EXPECT_EQ(e.timing, Timing{});
  EXPECT_EQ(e.assembled, decode::Assembled{});

  // start publishes exactly one event, whose summary matches the stored record.
  const auto events = drain(sub);
  ASSERT_EQ(types(events), std::vector<std::string>{"started"});
  EXPECT_EQ(std::get<ProxyEvent::Started>(events[0]->value).summary, e.summary());

  auto second = Recorder::start(store, request(), Clock::now());
  // Ids rise by one per start within a store.
  EXPECT_EQ(second.id(), 2u);
}

TEST(RecorderStart, NullStoreRecordsNothing) {
  // Without a store every call is still accepted, nothing is recorded, and the id stays 0.
  auto r = Recorder::start(nullptr, request(), Clock::now());
  r.on_headers(200, kSseHead);
  r.on_chunk(chat_chunk("x"));
  r.finish(proxy::Outcome::completed());
  EXPECT_EQ(r.id(), 0u);
}

// --- display text --------------------------------------------------------------

TEST(TruncateDisplay, Cases) {
  EXPECT_EQ(truncate_display(""), "");
  EXPECT_EQ(truncate_display("h\xC3\xA9llo"), "h\xC3\xA9llo");
  // A byte that cannot start valid UTF-8 is replaced by the three-byte replacement sequence. Valid
  // multibyte text passes through unchanged.
  EXPECT_EQ(truncate_display("a\xFF"
                             "b"),
            "a\xEF\xBF\xBD"
            "b");

  // 2,000,000 bytes keep only their first 1,048,576 bytes, followed by a newline and a note that
  // gives the original size.
  const std::string big(2'000'000, 'x');
  const std::string shown = truncate_display(big);
  EXPECT_TRUE(shown ==
              std::string(1'048'576, 'x') + "\n\xE2\x80\xA6 [truncated, 2000000 bytes total]");

  // A two-byte character cut at the limit becomes U+FFFD.
  std::string cut(kMaxDisplayBytes - 1, 'y');
  cut += "\xC3\xA9tail";
  const std::string cut_shown = truncate_display(cut);
  // The cut keeps limit-1 'y' bytes, then 3 replacement bytes, then the newline, which is limit+3
  // bytes in all. The note still counts the uncut size.
  EXPECT_TRUE(cut_shown.substr(0, kMaxDisplayBytes + 3) ==
              std::string(kMaxDisplayBytes - 1, 'y') + "\xEF\xBF\xBD\n");
  EXPECT_NE(cut_shown.find("[truncated, " + std::to_string(cut.size()) + " bytes total]"),
            std::string::npos);

  // Input exactly at the limit is returned whole, with no note.
  EXPECT_TRUE(truncate_display(std::string(kMaxDisplayBytes, 'z')) ==
              std::string(kMaxDisplayBytes, 'z'));
}

TEST_F(Fixture, LargeRequestBodyIsShownCut) {
  // Stored request bodies go through the same display cut.
  auto r = Recorder::start(store, request(std::string(2'000'000, '{')), Clock::now());
  EXPECT_TRUE(snapshot(r).request_body ==
              std::string(1'048'576, '{') + "\n\xE2\x80\xA6 [truncated, 2000000 bytes total]");
}

// --- on_headers ------------------------------------------------------------------

TEST(RecorderHeaders, FormatFromContentType) {
  struct Case {
    text::HeaderPairs headers;
    decode::StreamFormat format;
    std::optional<std::string> stored;
  };
  // The header name matches case-insensitively, and the stored content type is lowercased. The
  // first content-type header wins over a later one. Without one, the format falls back to Whole
  // and nothing is stored. Response headers are always kept verbatim.
  const Case cases[] = {
      {{{"Content-Type", "Text/Event-Stream; Charset=UTF-8"}},
       decode::StreamFormat::Sse,
       "text/event-stream; charset=utf-8"},
      {{{"content-type", "application/x-ndjson"}},
       decode::StreamFormat::Ndjson,
       "application/x-ndjson"},
      {{{"content-type", "application/jsonl"}}, decode::StreamFormat::Ndjson, "application/jsonl"},
      {{{"content-type", "application/jsonlines"}},
       decode::StreamFormat::Ndjson,
       "application/jsonlines"},
      {{{"content-type", "application/json"}}, decode::StreamFormat::Whole, "application/json"},
      {{{"Content-Type", "application/vnd.amazon.eventstream"}},
       decode::StreamFormat::EventStream,
       "application/vnd.amazon.eventstream"},
      {{{"x-other", "text/event-stream"}}, decode::StreamFormat::Whole, std::nullopt},
      {{{"CONTENT-TYPE", "text/event-stream"}, {"content-type", "application/json"}},
       decode::StreamFormat::Sse,
       "text/event-stream"},
  };
  for (const auto& c : cases) {
    auto store = Store::create(10);
    auto r = Recorder::start(store, request(), Clock::now());
    r.on_headers(200, c.headers);
    EXPECT_EQ(r.format(), c.format);
    const auto e = store->get(r.id());
    EXPECT_EQ(e->content_type, c.stored);
    EXPECT_EQ(e->response_headers, c.headers);
  }
}

// Anthropic models on Vertex AI answer :streamRawPredict with Anthropic's
// own events; the path names the model and that it streams.
TEST(RecorderHeaders, AVertexRawPredictStreamIsDecodedAsAnthropic) {
  auto store = Store::create(10);
  // The model is taken from the path, including its '@' part, and the ":streamRawPredict" suffix
  // sets stream to true. Input tokens come from message_start. The output count of 3 in
  // message_delta replaces the earlier 1.
  auto r = Recorder::start(store,
                           request(R"({"anthropic_version":"vertex-2023-10-16","stream":true})",
                                   "/vertex/v1/projects/p/locations/us-east5/publishers/anthropic/"
                                   "models/claude-sonnet-4-5@20250929:streamRawPredict"),
                           Clock::now());
  r.on_headers(200, kSseHead);
  r.on_chunk(
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_vrtx_01\","
      "\"model\":\"claude-sonnet-4-5-20250929\",\"usage\":{\"input_tokens\":12,\"output_tokens\":1}"
      "}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi there\"}}\n\n"
      "event: message_delta\ndata: "
      "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
      "\"usage\":{\"output_tokens\":3}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
  r.finish(proxy::Outcome::completed());
  const auto e = store->get(r.id());
  EXPECT_EQ(e->request_model, "claude-sonnet-4-5@20250929");
  EXPECT_EQ(e->request_stream, true);
  EXPECT_EQ(e->assembled.text, "Hi there");
  EXPECT_EQ(e->assembled.stop_reason, "end_turn");
  EXPECT_EQ(e->assembled.usage.input_tokens, std::uint64_t{12});
  EXPECT_EQ(e->assembled.usage.output_tokens, std::uint64_t{3});
  EXPECT_EQ(e->assembled.response_id, "msg_vrtx_01");
}

// A 403 to a SigV4-signed request names the likely cause: the proxy changes
// the host the signature covers. Other refusals and answers get no note.
TEST(RecorderHeaders, ASigV4RequestRefusedWith403GetsANote) {
  // Only the scheme prefix of this value marks the request as signed. The rest is arbitrary text.
  const std::string sigv4 =
      "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261215/us-east-1/bedrock/aws4_request, "
      "SignedHeaders=host;x-amz-date, Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400";
  struct Case {
    const char* name;
    std::string authorization;
    std::uint16_t status;
    bool noted;
  };
  const Case cases[] = {
      {"signed, refused", sigv4, 403, true},
      {"signed, answered", sigv4, 200, false},
      {"signed, other error", sigv4, 401, false},
      {"bearer, refused", "Bearer abcdefghijkl", 403, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = Store::create(10);
    auto sub = store->subscribe();
    auto info = request("{}", "/bedrock/model/m/converse-stream");
    // The signature goes in secret_headers with a capitalised name, so the check must read those,
    // and match names case-insensitively.
    info.secret_headers = {{"Authorization", c.authorization}};
    auto r = Recorder::start(store, info, Clock::now());
    r.on_headers(c.status, {{"content-type", "application/json"}});
    r.on_headers(c.status, {{"content-type", "application/json"}});  // a second head is ignored
    r.on_chunk(R"({"message":"The request signature we calculated does not match"})");
    r.finish(proxy::Outcome::completed());
    const auto e = store->get(r.id());
    // A note is expected only for a signed request refused with 403. Other statuses and bearer
    // tokens get an empty list.
    const std::vector<std::string> expected =
        c.noted ? std::vector<std::string>{std::string(kSigV4RefusedNote)}
                : std::vector<std::string>{};
    EXPECT_EQ(e->assembled.notes, expected);
    // The live page sees the note as it happens.
    int live_notes = 0;
    // Counts NoteDelta values inside published Delta events.
    for (const auto& ev : drain(sub)) {
      if (const auto* d = std::get_if<ProxyEvent::Delta>(&ev->value))
        live_notes += std::holds_alternative<decode::NoteDelta>(d->delta);
    }
    EXPECT_EQ(live_notes, c.noted ? 1 : 0);
  }
}

// The request's path chooses too: a streamGenerateContent answer in JSON is
// one array, decoded element by element as the elements arrive.
TEST(RecorderHeaders, AJsonArrayStreamIsDecodedAsItsElementsArrive) {
  auto store = Store::create(10);
  // A streamGenerateContent path with a JSON content type selects JsonArray. Each element is
  // decoded as soon as it closes. The second chunk starts with the separating comma and ends with
  // the closing bracket. Two elements give two frames.
  auto r = Recorder::start(
      store, request("{}", "/vertex/v1/publishers/google/models/g:streamGenerateContent"),
      Clock::now());
  r.on_headers(200, {{"content-type", "application/json; charset=UTF-8"}});
  EXPECT_EQ(r.format(), decode::StreamFormat::JsonArray);
  r.on_chunk(R"([{"candidates":[{"content":{"parts":[{"text":"Hel"}]}}]})");
  EXPECT_EQ(store->get(r.id())->assembled.text, "Hel");
  r.on_chunk(R"(,{"candidates":[{"content":{"parts":[{"text":"lo"}]}}]}])");
  EXPECT_EQ(store->get(r.id())->assembled.text, "Hello");
  r.finish(proxy::Outcome::completed());
  EXPECT_EQ(store->get(r.id())->frames.size(), 2u);
}

TEST_F(Fixture, HeadMovesToStreamingAndPublishesUpdated) {
  // The status is kept as sent, even when it is not 200. The head sets ttfb, moves the state to
  // streaming, and publishes Updated after Started.
  auto r = Recorder::start(store, request(), Clock::now());
  r.on_headers(201, kSseHead);
  const Exchange e = snapshot(r);
  EXPECT_EQ(e.state, State::streaming);
  EXPECT_EQ(e.status, 201);
  ASSERT_TRUE(e.timing.ttfb_ms);
  EXPECT_GE(*e.timing.ttfb_ms, 0.0);
  const auto events = drain(sub);
  ASSERT_EQ(types(events), (std::vector<std::string>{"started", "updated"}));
  EXPECT_EQ(std::get<ProxyEvent::Updated>(events[1]->value).summary, e.summary());
}

// --- batches -------------------------------------------------------------------------

TEST_F(Fixture, ChunkCompletingNoEventCountsButPublishesNothing) {
  auto r = Recorder::start(store, request(), Clock::now());
  r.on_headers(200, kSseHead);
  drain(sub);
  // These 12 bytes complete no SSE event. They still count as a chunk and a batch, so seq becomes
  // 1, but no frame exists to publish.
  r.on_chunk("data: {\"choi");
  const Exchange e = snapshot(r);
  EXPECT_EQ(e.seq, 1u);
  EXPECT_EQ(e.timing.chunks, 1u);
  EXPECT_EQ(e.timing.bytes, 12u);
  EXPECT_EQ(e.timing.events, 0u);
  EXPECT_TRUE(drain(sub).empty());
}

TEST_F(Fixture, OneBatchSharesOneSeqAndFramesComeBeforeDeltas) {
  auto r = Recorder::start(store, request(), Clock::now());
  r.on_headers(200, kSseHead);
  // A comment-only event is still a frame, so this batch takes seq 1 and the next batch takes seq
  // 2.
  r.on_chunk(": keep-alive\n\n");
  drain(sub);
  // Both frames come first, then a model delta and a text delta per frame. The first report of the
  // model makes an Updated due, and it is published last.
  r.on_chunk(chat_chunk("Hel") + chat_chunk("lo"));
  const Exchange e = snapshot(r);
  EXPECT_EQ(e.seq, 2u);
  const auto events = drain(sub);
  // model (first report: Updated due), text, model, text.
  ASSERT_EQ(types(events), (std::vector<std::string>{"frame", "frame", "delta", "delta", "delta",
                                                     "delta", "updated"}));
  // Every event except the trailing Updated carries the batch's seq. The visit reads seq from the
  // alternatives that have it.
  for (std::size_t i = 0; i < 6; ++i) {
    const auto seq = std::visit(
        [](const auto& v) -> std::uint64_t {
          if constexpr (requires { v.seq; }) return v.seq;
          return 0;
        },
        events[i]->value);
    EXPECT_EQ(seq, e.seq) << i;
  }
  const auto& f = std::get<ProxyEvent::Frame>(events[0]->value);
  // frames[0] is the keep-alive, so the "Hel" frame sits at index 1. Its deltas share the frame's
  // time.
  EXPECT_EQ(f.frame, e.frames[1]);
  const auto& d = std::get<ProxyEvent::Delta>(events[3]->value);
  EXPECT_EQ(d.delta, decode::Delta(decode::TextDelta{"Hel"}));
  EXPECT_EQ(d.t_ms, f.frame.t_ms);
  EXPECT_EQ(std::get<ProxyEvent::Updated>(events[6]->value).summary->model, "m1");

  // The model is known now: another model delta publishes no Updated.
  r.on_chunk(chat_chunk("!"));
  // Only batches with output add marks, so the keep-alive batch adds none and two marks result.
  // output_chars counts "Hello!" as 6.
  EXPECT_EQ(types(drain(sub)), (std::vector<std::string>{"frame", "delta", "delta"}));
  EXPECT_EQ(snapshot(r).assembled.text, "Hello!");
  EXPECT_EQ(snapshot(r).timing.output_chars, 6u);
  EXPECT_EQ(snapshot(r).marks.size(), 2u);
}

TEST_F(Fixture, ToolStartOnlyBatchSetsTimesAndAZeroMark) {
  auto r = Recorder::start(store, request(), Clock::now());
  r.on_headers(200, kSseHead);
  // A tool call's start counts as output for timing even though it carries no text. It sets ttft
  // and last_token to the same moment and adds a mark with 0 chars.
  r.on_chunk(
      R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f"}}]}}]})"
      "\n\n");
  const Exchange e = snapshot(r);
  ASSERT_TRUE(e.timing.ttft_ms);
  EXPECT_EQ(e.timing.ttft_ms, e.timing.last_token_ms);
  ASSERT_EQ(e.marks.size(), 1u);
  EXPECT_EQ(e.marks[0].chars, 0u);
  EXPECT_EQ(e.marks[0].t_ms, *e.timing.ttft_ms);
  EXPECT_EQ(e.timing.output_chars, 0u);
  EXPECT_EQ(e.assembled.tool_calls.size(), 1u);
}

TEST_F(Fixture, TimesOnlyMoveForward) {
  auto r = Recorder::start(store, request(), Clock::now());
  r.on_headers(200, kSseHead);
  r.on_chunk(chat_chunk("a"));
  const double first = *snapshot(r).timing.ttft_ms;
  // A batch with no output leaves every time unchanged, so ttft stays at the first output.
  r.on_chunk(": nothing\n\n");  // no output: times unchanged
  r.on_chunk(chat_chunk("b"));
  r.finish(proxy::Outcome::completed());
  const Exchange e = snapshot(r);
  EXPECT_EQ(*e.timing.ttft_ms, first);
  EXPECT_LE(*e.timing.ttfb_ms, *e.timing.ttft_ms);
  EXPECT_LE(*e.timing.ttft_ms, *e.timing.last_token_ms);
  EXPECT_LE(*e.timing.last_token_ms, *e.timing.total_ms);
  // With exactly two output batches, the only gap is the one between them.
  EXPECT_EQ(e.timing.max_gap_ms, *e.timing.last_token_ms - *e.timing.ttft_ms);
  ASSERT_EQ(e.marks.size(), 2u);
  // Each decoded event is either kept as a frame or counted as dropped.
  EXPECT_EQ(e.timing.events, e.frames.size() + e.frames_dropped);
}

TEST_F(Fixture, LastSseEventWithoutBlankLineIsRecordedAtFinish) {
  auto r = Recorder::start(store, request(), Clock::now());
  r.on_headers(200, kSseHead);
  // The second event lacks its blank line, so it stays held and only one frame exists before
  // finish.
  r.on_chunk(chat_chunk("a") + R"(data: {"choices":[{"index":0,"delta":{"content":"b"}}]})");
  EXPECT_EQ(snapshot(r).frames.size(), 1u);
  drain(sub);
  r.finish(proxy::Outcome::completed());
  const Exchange e = snapshot(r);
  EXPECT_EQ(e.assembled.text, "ab");
  EXPECT_EQ(e.frames.size(), 2u);
  EXPECT_EQ(e.frames[1].raw, R"(data: {"choices":[{"index":0,"delta":{"content":"b"}}]})");
  // The flush at finish is a batch, giving seq 2, but it is not a chunk. It publishes its frame
  // and delta, followed by the ending Updated.
  EXPECT_EQ(e.timing.chunks, 1u);  // the flush is a batch but not a chunk
  EXPECT_EQ(e.seq, 2u);
  EXPECT_EQ(types(drain(sub)), (std::vector<std::string>{"frame", "delta", "updated"}));
}

TEST_F(Fixture, NdjsonLines) {
  auto r = Recorder::start(store, request(), Clock::now());
  r.on_headers(200, {{"content-type", "application/x-ndjson"}});
  // The whitespace-only line (spaces plus "\r") yields no frame. The line "not json" is kept as a
  // frame but adds no text. The final line has no newline and is flushed at finish, giving 3
  // frames.
  r.on_chunk("{\"model\":\"llama\",\"message\":{\"content\":\"Hi\"},\"done\":false}\n  \r\n");
  r.on_chunk("not json\n{\"model\":\"llama\",\"message\":{\"content\":\" there\"},\"done\":true}");
  r.finish(proxy::Outcome::completed());
  const Exchange e = snapshot(r);
  EXPECT_EQ(e.assembled.text, "Hi there");
  ASSERT_EQ(e.frames.size(), 3u);
  EXPECT_EQ(e.frames[1].raw, "not json");
  EXPECT_EQ(e.timing.events, 3u);
  EXPECT_EQ(e.state, State::done);
}

// A stream that never ends a line is held no longer than a whole body
// (kMaxWholeBody bytes); its one frame keeps the first kMaxFrameBytes of them
// and says how many more were cut.
TEST_F(Fixture, StreamWithoutLineEndsIsHeldOnlyUpToTheBodyLimit) {
  // Both line formats hold at most kMaxWholeBody bytes of an unended line. The single frame keeps
  // kMaxFrameBytes and notes how many held bytes it cut. timing.bytes still counts all 6 +
  // kMaxWholeBody + 4 MiB bytes received.
  for (const char* type : {"text/event-stream", "application/x-ndjson"}) {
    auto r = Recorder::start(store, request(), Clock::now());
    r.on_headers(200, {{"content-type", type}});
    const std::string piece(1 << 20, 'x');
    r.on_chunk("data: ");
    for (std::size_t sent = 0; sent < decode::kMaxWholeBody + (4u << 20); sent += piece.size())
      r.on_chunk(piece);
    r.finish(proxy::Outcome::completed());
    const Exchange e = snapshot(r);
    ASSERT_EQ(e.frames.size(), 1u) << type;
    const std::string note =
        "\n\xE2\x80\xA6 [cut: " + std::to_string(decode::kMaxWholeBody - kMaxFrameBytes) +
        " more bytes not kept]";
    EXPECT_EQ(e.frames[0].raw.size(), kMaxFrameBytes + note.size()) << type;
    EXPECT_TRUE(e.frames[0].raw.str().ends_with(note)) << type;
    EXPECT_EQ(e.timing.bytes, 6 + decode::kMaxWholeBody + (4u << 20)) << type;
  }
}

TEST_F(Fixture, WholeBodyDecodedAtFinish) {
  const std::string body =
      R"({"model":"gpt","choices":[{"index":0,"message":{"content":"Whole"},"finish_reason":"stop"}]})";
  auto r = Recorder::start(store, request(), Clock::now());
  r.on_headers(200, {{"content-type", "application/json"}});
  // In the Whole format, chunks are only buffered, so no events exist until finish decodes the
  // body once.
  r.on_chunk(body.substr(0, 10));
  r.on_chunk(body.substr(10));
  EXPECT_EQ(snapshot(r).timing.events, 0u);
  r.finish(proxy::Outcome::completed());
  const Exchange e = snapshot(r);
  EXPECT_EQ(e.assembled.text, "Whole");
  EXPECT_EQ(e.assembled.stop_reason, "stop");
  ASSERT_EQ(e.frames.size(), 1u);
  EXPECT_EQ(e.frames[0].raw, body);
  EXPECT_EQ(e.timing.events, 1u);
  EXPECT_EQ(e.timing.chunks, 2u);
  EXPECT_EQ(e.timing.bytes, body.size());
  // Two chunks plus the decoding at finish give seq 3.
  EXPECT_EQ(e.seq, 3u);
  EXPECT_EQ(e.state, State::done);
  // All output arrived in a single batch, so no token rate can be derived.
  EXPECT_EQ(e.summary().tokens_per_sec, std::nullopt);  // one batch: no rate
}

TEST_F(Fixture, WholeBodyThatIsNotJsonIsKeptAsText) {
  auto r = Recorder::start(store, request(), Clock::now());
  // A body that is not JSON stays a raw frame with nothing assembled. The 502 status alone makes
  // the ending an error with "HTTP 502".
  r.on_headers(502, {{"content-type", "text/html"}});
  r.on_chunk("<html>bad gateway</html>");
  r.finish(proxy::Outcome::completed());
  const Exchange e = snapshot(r);
  ASSERT_EQ(e.frames.size(), 1u);
  EXPECT_EQ(e.frames[0].raw, "<html>bad gateway</html>");
  EXPECT_EQ(e.assembled, decode::Assembled{});
  EXPECT_EQ(e.state, State::error);
  EXPECT_EQ(e.error, "HTTP 502");
}

TEST_F(Fixture, WholeBodyIsCutAt16MiB) {
  auto r = Recorder::start(store, request(), Clock::now());
  // An empty head selects Whole. All 17 MiB count as bytes, but the note reports 16,777,216 bytes
  // total, so only that much was held. The frame is then cut to the display limit.
  r.on_headers(200, {});
  const std::string chunk(1 << 20, 'w');
  for (int i = 0; i < 17; ++i)
    r.on_chunk(chunk);
  r.finish(proxy::Outcome::completed());
  const Exchange e = snapshot(r);
  EXPECT_EQ(e.timing.bytes, 17u << 20);
  ASSERT_EQ(e.frames.size(), 1u);
  EXPECT_TRUE(e.frames[0].raw == std::string(kMaxDisplayBytes, 'w') +
                                     "\n\xE2\x80\xA6 [truncated, 16777216 bytes total]");
}

TEST(RecorderLimits, FramesAndMarksAreCapped) {
  auto store = Store::create(10);  // nobody subscribes: nothing accumulates
  auto r = Recorder::start(store, request(), Clock::now());
  r.on_headers(200, kSseHead);
  const std::string one = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"x\"}}]}\n\n";
  // Frames stop at kMaxFrames, and the extra 5 go to frames_dropped. events, output_chars and the
  // text still count all kMaxFrames + 5. Marks stop at kMaxMarks.
  for (std::size_t i = 0; i < kMaxFrames + 5; ++i)
    r.on_chunk(one);
  const auto e = store->get(r.id());
  EXPECT_EQ(e->frames.size(), kMaxFrames);
  EXPECT_EQ(e->frames_dropped, 5u);
  EXPECT_EQ(e->timing.events, kMaxFrames + 5);
  EXPECT_EQ(e->marks.size(), kMaxMarks);
  EXPECT_EQ(e->timing.output_chars, kMaxFrames + 5);
  EXPECT_EQ(e->assembled.text.size(), kMaxFrames + 5);
}

TEST_F(Fixture, DroppedFramesAreNotPublished) {
  auto r = Recorder::start(store, request(), Clock::now());
  r.on_headers(200, kSseHead);
  std::string many;
  // This fills the frame list to one below the cap.
  for (std::size_t i = 0; i < kMaxFrames - 1; ++i)
    many += ": c\n\n";
  r.on_chunk(many);
  // The fresh subscription sees only the next batch's events. Of its three frames, only the first
  // fits; the other two are dropped and never published.
  auto fresh = store->subscribe();
  r.on_chunk(": a\n\n: b\n\n: c\n\n");
  const auto events = drain(fresh);
  ASSERT_EQ(types(events), std::vector<std::string>{"frame"});
  EXPECT_EQ(std::get<ProxyEvent::Frame>(events[0]->value).frame.raw, ": a");
  EXPECT_EQ(snapshot(r).frames_dropped, 2u);
}

// --- endings -----------------------------------------------------------------------

TEST(RecorderFinish, FinalStateRules) {
  struct Case {
    const char* name;
    std::optional<std::uint16_t> status;
    bool decoded_error;
    proxy::Outcome outcome;
    State state;
    // error is the exchange's own field, and summary_error is what its summary reports.
    std::optional<std::string> error;
    std::optional<std::string> summary_error;
  };
  // An HTTP error status with nothing decoded ends as "HTTP n". A decoded error event makes the
  // state error whatever the status, leaves the exchange's error unset, and puts its message in
  // the summary. A failed outcome puts its message in both fields. A cancelled outcome uses
  // kCancelledMessage.
  const Case cases[] = {
      {"503 without decoded errors", 503, false, proxy::Outcome::completed(), State::error,
       "HTTP 503", "HTTP 503"},
      {"500 with a decoded error", 500, true, proxy::Outcome::completed(), State::error,
       std::nullopt, "Overloaded"},
      {"200 with a decoded error", 200, true, proxy::Outcome::completed(), State::error,
       std::nullopt, "Overloaded"},
      {"200 clean", 200, false, proxy::Outcome::completed(), State::done, std::nullopt,
       std::nullopt},
      {"failed", 200, true, proxy::Outcome::failed("upstream stream error: reset"), State::error,
       "upstream stream error: reset", "upstream stream error: reset"},
      {"failed before any head", std::nullopt, false,
       proxy::Outcome::failed("upstream request to u failed: refused"), State::error,
       "upstream request to u failed: refused", "upstream request to u failed: refused"},
      {"cancelled", 200, false, proxy::Outcome::cancelled(), State::cancelled,
       std::string(kCancelledMessage), std::string(kCancelledMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = Store::create(10);
    auto sub = store->subscribe();
    auto r = Recorder::start(store, request(), Clock::now());
    if (c.status) {
      r.on_headers(*c.status, kSseHead);
      if (c.decoded_error) {
        r.on_chunk("data: {\"type\":\"error\",\"error\":{\"message\":\"Overloaded\"}}\n\n");
      }
    }
    r.finish(c.outcome);
    const auto e = store->get(r.id());
    EXPECT_EQ(e->state, c.state);
    EXPECT_EQ(e->error, c.error);
    EXPECT_EQ(e->summary().error, c.summary_error);
    // Every ending sets total_ms and publishes a final Updated that matches the stored summary.
    EXPECT_TRUE(e->timing.total_ms);
    const auto events = drain(sub);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(type_name(*events.back()), "updated");
    EXPECT_EQ(std::get<ProxyEvent::Updated>(events.back()->value).summary, e->summary());
  }
}

TEST_F(Fixture, OnlyTheFirstFinishCounts) {
  auto r = Recorder::start(store, request(), Clock::now());
  r.on_headers(200, kSseHead);
  r.finish(proxy::Outcome::completed());
  const Exchange done = snapshot(r);
  drain(sub);
  // After the first finish, later finish, chunk and head calls, and the destructor, change nothing
  // and publish nothing.
  r.finish(proxy::Outcome::failed("late"));
  r.on_chunk(chat_chunk("late"));
  r.on_headers(500, {});
  { Recorder gone = std::move(r); }  // destruction after finish
  EXPECT_EQ(store->get(done.id), done);
  EXPECT_TRUE(drain(sub).empty());
}

TEST_F(Fixture, DestroyedMidStreamEndsCancelled) {
  std::uint64_t id = 0;
  {
    auto r = Recorder::start(store, request(), Clock::now());
    id = r.id();
    r.on_headers(200, kSseHead);
    r.on_chunk(chat_chunk("partial"));
    // Moving the recorder must leave a single owner that ends the exchange once.
    Recorder moved = std::move(r);  // ownership moves (handler to body); one ending only
  }
  const auto e = store->get(id);
  // Destruction without finish ends the exchange as cancelled with the disconnect message, keeping
  // the partial text.
  EXPECT_EQ(e->state, State::cancelled);
  EXPECT_EQ(e->error, "client disconnected before the stream finished");
  EXPECT_EQ(e->assembled.text, "partial");
  EXPECT_TRUE(e->timing.total_ms);
  const auto events = drain(sub);
  const auto names = types(events);
  // Three Updated events: the head, the first report of the model, and the ending.
  EXPECT_EQ(std::count(names.begin(), names.end(), "updated"), 3);
  EXPECT_EQ(type_name(*events.back()), "updated");
}

TEST_F(Fixture, ClearedRecordChangesNothingAndIdsGoOn) {
  auto r = Recorder::start(store, request(), Clock::now());
  // clear removes the pending record. Later calls on its recorder neither recreate it nor publish
  // anything. The id counter is not reset, so the next start gets 2.
  store->clear();
  drain(sub);
  r.on_headers(200, kSseHead);
  r.on_chunk(chat_chunk("x"));
  r.finish(proxy::Outcome::completed());
  EXPECT_TRUE(drain(sub).empty());
  EXPECT_TRUE(store->list().empty());
  EXPECT_EQ(Recorder::start(store, request(), Clock::now()).id(), 2u);
}

// The exchange an event is about; none for Cleared.
std::optional<std::uint64_t> about(const ProxyEvent& event) {
  return std::visit(
      [](const auto& v) -> std::optional<std::uint64_t> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ProxyEvent::Started> ||
                      std::is_same_v<T, ProxyEvent::Updated>) {
          return v.summary->id;
        } else if constexpr (std::is_same_v<T, ProxyEvent::Cleared>) {
          return std::nullopt;
        } else {
          return v.id;
        }
      },
      event.value);
}

// Clears racing live recorders: once a Cleared event is out, nothing more
// is published about an exchange started before it (the window would show
// it again, as a row the store no longer holds).
TEST(RecorderClear, NoEventAboutAClearedExchangeFollowsTheCleared) {
  auto store = Store::create(kAppCapacity);
  auto sub = store->subscribe();
  // About 10 events per exchange plus the clears stay inside the channel.
  constexpr int kThreads = 3;
  constexpr int kExchanges = 60;
  constexpr int kMaxClears = 3000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> recorders;
  for (int t = 0; t < kThreads; ++t) {
    recorders.emplace_back([&] {
      for (int i = 0; i < kExchanges; ++i) {
        auto r = Recorder::start(store, request(), Clock::now());
        r.on_headers(200, kSseHead);
        r.on_chunk(chat_chunk("a") + chat_chunk("b"));
        r.on_chunk(chat_chunk("c"));
        r.finish(proxy::Outcome::completed());
      }
      // Each thread lowers the count when it ends, and that is what stops the clearing loop.
      --running;
    });
  }
  for (int clears = 0; running > 0 && clears < kMaxClears; ++clears)
    store->clear();
  for (auto& t : recorders)
    t.join();

  // Ids seen in Started since the last Cleared. Any other event must be about one of them.
  std::set<std::uint64_t> started;  // since the last Cleared
  std::size_t events = 0;
  while (auto r = sub.try_recv()) {
    ASSERT_TRUE(std::holds_alternative<EventPtr>(*r)) << "the channel lagged or closed";
    const ProxyEvent& event = *std::get<EventPtr>(*r);
    ++events;
    const auto id = about(event);
    // A Cleared event starts the set over, so events about earlier exchanges fail the check that
    // follows.
    if (!id) {
      started.clear();
    } else if (std::holds_alternative<ProxyEvent::Started>(event.value)) {
      started.insert(*id);
    } else {
      ASSERT_TRUE(started.contains(*id))
          << type_name(event) << " about exchange " << *id << " after it was cleared";
    }
  }
  // The channel must have carried events at all, so the check above was not run on nothing.
  EXPECT_GT(events, 0u);
}

// --- snapshot plus later events --------------------------------------------------------

// Folds the live events of one exchange into a snapshot, as the window does.
void fold(Exchange& copy, const ProxyEvent& event) {
  std::visit(
      [&copy](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ProxyEvent::Frame>) {
          if (v.id == copy.id && v.seq > copy.seq) copy.frames.push_back(v.frame);
        } else if constexpr (std::is_same_v<T, ProxyEvent::Delta>) {
          if (v.id == copy.id && v.seq > copy.seq) copy.assembled.apply(v.delta);
        }
      },
      event.value);
}

TEST_F(Fixture, SnapshotPlusLaterEventsRebuildsTheExchange) {
  auto r = Recorder::start(store, request(), Clock::now());
  r.on_headers(200, kSseHead);
  r.on_chunk(chat_chunk("one "));
  // The head does not advance seq, so this snapshot has seq 1. The first chunk's events, still
  // queued with seq 1, are then skipped by fold rather than applied twice.
  Exchange copy = snapshot(r);
  r.on_chunk(chat_chunk("two ") + chat_chunk("three"));
  // A finish reason with an empty delta and no blank line is flushed at finish.
  r.on_chunk(R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
  r.finish(proxy::Outcome::completed());
  Summary last;
  for (const auto& e : drain(sub)) {
    fold(copy, *e);
    // The last Updated published must match the final summary.
    if (auto* u = std::get_if<ProxyEvent::Updated>(&e->value)) last = *u->summary;
  }
  const Exchange final = snapshot(r);
  EXPECT_EQ(copy.frames, final.frames);
  EXPECT_EQ(copy.assembled, final.assembled);
  EXPECT_EQ(last, final.summary());
}

}  // namespace
}  // namespace vantora::store
