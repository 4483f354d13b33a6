// WebSocket connections in the record: their messages, their decoding turn by
// turn for each protocol, and the JSON form read back.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "json/writer.hpp"
#include "store/recorder.hpp"
#include "store/store.hpp"

namespace vantora::store {
namespace {

using Clock = std::chrono::steady_clock;

// at_ms is the offset from the connection's start, and opcode defaults to 1 (text).
struct Msg {
  bool from_client;
  double at_ms;
  std::string text;
  std::uint8_t opcode = 1;
};

// Records one connection to `path` whose messages are `msgs`, ended as done.
Exchange record(const std::string& path, const std::vector<Msg>& msgs) {
  // Each recording gets its own store, so the exchange looks up as the only one.
  auto store = Store::create(10);
  const auto started = Clock::now();
  proxy::RequestInfo info;
  info.method = "GET";
  info.path = path;
  info.upstream_url = "wss://api.example" + path;
  info.headers = {{"upgrade", "websocket"}};
  auto r = Recorder::start(store, info, started);
  // The 101 upgrade is reported before any message, as it happens on a live connection.
  r.on_headers(101, {{"upgrade", "websocket"}});
  for (const auto& m : msgs) {
    proxy::WebSocketMessage w;
    w.from_client = m.from_client;
    // Milliseconds become microseconds, so a value of 0.5 would give 500 µs. The cast truncates
    // anything finer.
    w.at = started + std::chrono::microseconds(static_cast<long>(m.at_ms * 1000));
    w.opcode = m.opcode;
    w.size = m.text.size();
    w.data = m.text;
    r.on_message(std::move(w));
  }
  r.finish(proxy::Outcome::completed());
  // Dereferences without a check, so the finished exchange must be in the store.
  return *store->get(r.id());
}

TEST(WebSocketRecord, OpenAiRealtimeTurnsTextToolCallsAudioAndUsage) {
  const Exchange e = record(
      "/openai/v1/realtime",
      {
          {false, 5, R"({"type":"session.created","session":{"model":"gpt-realtime"}})"},
          {true, 10, R"({"type":"response.create"})"},
          {false, 40, R"({"type":"response.created","response":{"id":"resp_1"}})"},
          {false, 60, R"({"type":"response.output_audio_transcript.delta","delta":"Hel"})"},
          {false, 70, R"({"type":"response.output_audio.delta","delta":"AAAAAAAA"})"},
          {false, 90, R"({"type":"response.output_text.delta","delta":"lo"})"},
          {false, 100,
           R"({"type":"response.done","response":{"status":"completed","usage":{"input_tokens":20,"output_tokens":7,"input_token_details":{"cached_tokens":4,"text_tokens":12,"audio_tokens":8},"output_token_details":{"text_tokens":2,"audio_tokens":5}}}})"},
          {true, 200, R"({"type":"response.create"})"},
          {false, 210,
           R"({"type":"response.output_item.added","item":{"id":"item_9","type":"function_call","call_id":"call_1","name":"lookup"}})"},
          {false, 250,
           R"({"type":"response.function_call_arguments.delta","item_id":"item_9","delta":"{\"q\":"})"},
          {false, 260,
           R"({"type":"response.function_call_arguments.delta","item_id":"item_9","delta":"1}"})"},
          {false, 270,
           R"({"type":"response.done","response":{"status":"completed","usage":{"input_tokens":30,"output_tokens":3}}})"},
          {false, 280, R"({"type":"error","error":{"message":"bad event"}})"},
      });
  // All 13 frames are kept as messages, including the trailing error.
  EXPECT_EQ(e.messages.size(), 13u);
  // The text joins the audio transcript "Hel" and the text delta "lo".
  EXPECT_EQ(e.assembled.text, "Hello");
  EXPECT_EQ(e.assembled.model, "gpt-realtime");
  ASSERT_EQ(e.assembled.tool_calls.size(), 1u);
  EXPECT_EQ(e.assembled.tool_calls[0].name, "lookup");
  // The arguments are the two deltas concatenated: {"q": then 1}.
  EXPECT_EQ(e.assembled.tool_calls[0].arguments, "{\"q\":1}");
  // Eight base64 characters decode to 6 bytes.
  EXPECT_EQ(e.assembled.audio.bytes, 6u);
  EXPECT_EQ(e.assembled.errors, std::vector<std::string>{"bad event"});
  ASSERT_EQ(e.turns.size(), 2u);
  // TTFT counts from the client message that asked.
  EXPECT_EQ(e.turns[0].asked_ms, 10.0);
  // The TTFT is 60 − 10 = 50. The response.created frame at 40 is not counted as output.
  EXPECT_EQ(e.turns[0].ttft_ms, 50.0);
  // The largest gap between output frames is 20, from 70 to 90.
  EXPECT_EQ(e.turns[0].max_gap_ms, 20.0);
  EXPECT_EQ(e.turns[0].ended_ms, 100.0);
  EXPECT_EQ(e.turns[0].usage.cache_read_tokens, 4u);
  // In the second turn, output_item.added at 210 is the first output, giving 210 − 200 = 10.
  EXPECT_EQ(e.turns[1].ttft_ms, 10.0);
  EXPECT_EQ(e.turns[1].tool_calls, 1u);
  const Summary s = e.summary();
  EXPECT_EQ(s.turns, 2u);
  EXPECT_EQ(s.messages, 13u);
  // The summary sums both turns: 20 + 30 input tokens and 7 + 3 output tokens.
  EXPECT_EQ(s.usage.input_tokens, 50u);
  EXPECT_EQ(s.usage.output_tokens, 10u);
  ASSERT_FALSE(e.assembled.notes.empty());
  // This note comes from the first response's input and output token details.
  EXPECT_EQ(e.assembled.notes.front(),
            "usage by modality: input text 12, audio 8; output text 2, audio 5");
}

// On the Responses path, response.completed ends the turn where Realtime uses response.done.
TEST(WebSocketRecord, ResponsesOverWebSocketUseTheResponsesReader) {
  const Exchange e = record(
      "/openai/v1/responses",
      {
          {true, 0, R"({"type":"response.create","model":"gpt-5"})"},
          {false, 30, R"({"type":"response.created","response":{"id":"r1","model":"gpt-5"}})"},
          {false, 45, R"({"type":"response.output_text.delta","delta":"Hi"})"},
          {false, 50,
           R"({"type":"response.completed","response":{"status":"completed","usage":{"input_tokens":5,"output_tokens":2}}})"},
      });
  EXPECT_EQ(e.assembled.text, "Hi");
  ASSERT_EQ(e.turns.size(), 1u);
  // The TTFT counts from the ask at 0 to the first text delta at 45. response.created at 30 is not
  // counted.
  EXPECT_EQ(e.turns[0].ttft_ms, 45.0);
  EXPECT_EQ(e.turns[0].ended_ms, 50.0);
  EXPECT_EQ(e.turns[0].usage.output_tokens, 2u);
}

// Gemini turns start at the client's clientContent (10), realtimeInput (50) and toolResponse (70)
// messages. This gives TTFTs of 30 − 10 = 20, 65 − 50 = 15 and 90 − 70 = 20.
TEST(WebSocketRecord, GeminiLiveTurnsToolCallsInterruptionAndUsage) {
  const Exchange e = record(
      "/gemini/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent",
      {
          {true, 0, R"({"setup":{"model":"models/gemini-live"}})"},
          {false, 5, R"({"setupComplete":{}})"},
          {true, 10, R"({"clientContent":{"turns":[],"turnComplete":true}})"},
          {false, 30, R"({"serverContent":{"modelTurn":{"parts":[{"text":"One"}]}}})"},
          {false, 35,
           R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm;rate=24000","data":"AAAA"}}]}}})"},
          {false, 40, R"({"serverContent":{"turnComplete":true}})"},
          {false, 41, R"({"usageMetadata":{"promptTokenCount":9,"responseTokenCount":4}})"},
          {true, 50, R"({"realtimeInput":{"text":"next"}})"},
          {false, 65, R"({"toolCall":{"functionCalls":[{"id":"c1","name":"f","args":{"a":1}}]}})"},
          {true, 70, R"({"toolResponse":{"functionResponses":[{"id":"c1","response":{}}]}})"},
          {false, 90, R"({"serverContent":{"modelTurn":{"parts":[{"text":"Two"}]}}})"},
          {false, 95, R"({"serverContent":{"interrupted":true}})"},
      });
  EXPECT_EQ(e.assembled.model, "models/gemini-live");
  EXPECT_EQ(e.assembled.text, "OneTwo");
  ASSERT_EQ(e.assembled.tool_calls.size(), 1u);
  EXPECT_EQ(e.assembled.tool_calls[0].arguments, "{\"a\":1}");
  // The four base64 characters "AAAA" decode to 3 audio bytes.
  EXPECT_EQ(e.assembled.audio.bytes, 3u);
  ASSERT_EQ(e.turns.size(), 3u);
  EXPECT_EQ(e.turns[0].ttft_ms, 20.0);
  EXPECT_EQ(e.turns[0].usage.input_tokens, 9u);  // came just after the turn ended
  EXPECT_EQ(e.turns[1].ttft_ms, 15.0);
  EXPECT_EQ(e.turns[1].tool_calls, 1u);
  EXPECT_EQ(e.turns[2].ttft_ms, 20.0);
  // The interruption at 95 ends the third turn.
  EXPECT_EQ(e.turns[2].ended_ms, 95.0);
  EXPECT_EQ(e.summary().turns, 3u);
}

TEST(WebSocketRecord, MessagesAndTurnsReadBackFromJson) {
  // Mixes a binary frame (opcode 2) and a ping (opcode 9) with text, to check how each opcode is
  // named in the record.
  const Exchange e = record("/openai/v1/realtime",
                            {
                                {true, 1, R"({"type":"response.create"})"},
                                {false, 2, R"({"type":"response.output_text.delta","delta":"x"})"},
                                {false, 3, std::string("\x00\x01\xFF", 3), 2},
                                {true, 4, "ping", 9},
                            });
  ASSERT_EQ(e.messages.size(), 4u);
  EXPECT_EQ(e.messages[2].opcode, "binary");
  EXPECT_EQ(e.messages[2].text, "0001ff");  // binary: a hex head
  EXPECT_FALSE(e.messages[2].from_client);
  EXPECT_EQ(e.messages[3].opcode, "ping");
  ASSERT_EQ(e.turns.size(), 1u);

  ExchangeReader reader;
  auto back = reader.read(to_json(e));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->messages, e.messages);
  EXPECT_EQ(back->turns, e.turns);
  EXPECT_EQ(back->summary().turns, 1u);

  // Reading back rejects an unknown direction and names the member in the error.
  auto bad = reader.read(R"({"messages":[{"direction":"sideways"}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "messages.direction: expected \"client\" or \"server\"");
}

// While the window listens, each kept message goes out as a live event with
// its place in the record; a long one carries only its start, cut between
// two characters, and the record keeps it whole.
TEST(WebSocketRecord, KeptMessagesGoOutLiveWithTheirPlace) {
  auto store = Store::create(10);
  // The subscription is taken before any message, so every live event is queued.
  Subscription sub = store->subscribe();
  const auto started = Clock::now();
  proxy::RequestInfo info;
  info.method = "GET";
  info.path = "/openai/v1/realtime";
  auto r = Recorder::start(store, info, started);
  r.on_headers(101, {{"upgrade", "websocket"}});
  // "é" is two bytes; the first straddles the live copy's limit.
  const std::string long_text =
      R"({"type":"x","v":")" + std::string(kLiveMessageText - 18, 'a') + "é" + R"("})";
  const std::vector<std::pair<bool, std::string>> sent = {
      {true, R"({"type":"response.create"})"},
      {false, long_text},
  };
  for (const auto& [from_client, text] : sent) {
    proxy::WebSocketMessage w;
    w.from_client = from_client;
    // Both messages are stamped at 5 ms, which shows up as t_ms 5 in the JSON below.
    w.at = started + std::chrono::milliseconds(5);
    w.opcode = 1;
    w.size = text.size();
    w.data = text;
    r.on_message(std::move(w));
  }
  std::vector<ProxyEvent::Message> live;
  // Drains what is already queued without waiting, keeping only Message events.
  while (auto got = sub.try_recv()) {
    ASSERT_TRUE(std::holds_alternative<EventPtr>(*got));
    const auto& ev = *std::get<EventPtr>(*got);
    if (const auto* m = std::get_if<ProxyEvent::Message>(&ev.value)) live.push_back(*m);
  }
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].id, r.id());
  EXPECT_EQ(live[0].index, 0u);
  EXPECT_EQ(live[0].message.text, sent[0].second);
  EXPECT_TRUE(live[0].message.from_client);
  // The short first message is sent whole.
  EXPECT_FALSE(live[0].message.cut);
  EXPECT_EQ(live[1].index, 1u);
  EXPECT_TRUE(live[1].message.cut);
  EXPECT_EQ(live[1].message.text, long_text.substr(0, kLiveMessageText - 1));
  // size still gives the full length, so a reader can tell how much was cut.
  EXPECT_EQ(live[1].message.size, long_text.size());
  // The id is 1 because this is the store's first exchange. size 26 is the byte length of
  // {"type":"response.create"}.
  EXPECT_EQ(to_json(ProxyEvent{live[0]}),
            R"({"type":"message","id":1,"index":0,"message":{"t_ms":5,"direction":"client",)"
            R"("opcode":"text","size":26,"text":"{\"type\":\"response.create\"}","cut":false,)"
            R"("close_code":null}})");
  const Exchange e = *store->get(r.id());
  ASSERT_EQ(e.messages.size(), 2u);
  // The record keeps the long message whole and uncut.
  EXPECT_EQ(e.messages[1].text, long_text);
  EXPECT_FALSE(e.messages[1].cut);
}

}  // namespace
}  // namespace vantora::store
