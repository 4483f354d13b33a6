// A Realtime session through the real proxy into the real store: the caller
// and the scripted WebSocket upstream (TLS, test CA) exchange frames; the
// record holds the messages, the turns with their TTFT, the tool call and
// the usage.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "proxy/mask.hpp"
#include "proxy/server.hpp"
#include "store/store.hpp"
#include "support/io_pool.hpp"
#include "support/ws_caller.hpp"
#include "support/ws_upstream.hpp"
#include "support/ws_wire.hpp"

namespace vantora::store {
namespace {

using test::ws_frame;
using test::WsStep;

TEST(WebSocketThroughTheProxy, ARealtimeSessionIsRecordedTurnByTurn) {
  test::WsUpstream upstream(true);
  // Client-to-server frames must be masked under RFC 6455. Upstream frames are sent unmasked.
  const std::string ask = ws_frame(1, R"({"type":"response.create"})", {.mask = true});
  // This is a close frame (opcode 8) with a two-byte payload.
  const std::string close = ws_frame(8, std::string("\x03\xE8", 2), {.mask = true});
  // Each answer has five frames. Its transcript delta "Hi" gives "HiHi" over two answers, and its
  // usage of 11 input tokens gives 22.
  const std::string answer =
      ws_frame(1, R"({"type":"response.created","response":{"id":"resp_1"}})") +
      ws_frame(1, R"({"type":"response.output_audio_transcript.delta","delta":"Hi"})") +
      ws_frame(
          1,
          R"({"type":"response.output_item.added","item":{"id":"i1","type":"function_call","call_id":"c1","name":"f"}})") +
      ws_frame(1,
               R"({"type":"response.function_call_arguments.delta","item_id":"i1","delta":"{}"})") +
      ws_frame(
          1,
          R"({"type":"response.done","response":{"status":"completed","usage":{"input_tokens":11,"output_tokens":4,"input_token_details":{"cached_tokens":2}}}})");
  test::WsScript script;
  // The await counts are cumulative byte totals from the caller. The upstream answers after one
  // ask, after two asks, and closes after two asks plus the close frame.
  script.steps = {
      WsStep::send(ws_frame(1, R"({"type":"session.created","session":{"model":"gpt-realtime"}})")),
      WsStep::await(ask.size()),
      WsStep::send(answer),
      WsStep::await(2 * ask.size()),
      WsStep::send(answer),
      WsStep::await(2 * ask.size() + close.size()),
      WsStep::send(ws_frame(8, std::string("\x03\xE8", 2))),
      WsStep::close()};
  upstream.push(script);

  test::IoPool pool;
  auto store = Store::create(10);
  proxy::ProxyConfig config;
  config.port = 0;
  config.routes = {proxy::Route("openai", upstream.base_url())};
  proxy::ServerOptions options;
  options.extra_ca_pem = upstream.ca_pem();
  auto started = pool.run(proxy::start(config, store, options));
  ASSERT_TRUE(started) << started.error().message;
  {
    test::WsCaller caller(started->addr().port(), "/openai/v1/realtime?model=gpt-realtime",
                          "Sec-WebSocket-Protocol: realtime, "
                          "openai-insecure-api-key.sk-abcdefghijklmnop\r\n");
    ASSERT_TRUE(caller.head.starts_with("HTTP/1.1 101")) << caller.head;
    // Waits for the upstream's session.created frame before asking anything.
    const std::size_t session = caller.read(10).size();
    ASSERT_GT(session, 0u);
    caller.send(ask);
    // Reads until a whole answer has arrived on top of what the caller already holds.
    caller.read(caller.pending.size() + answer.size());
    caller.send(ask);
    caller.read(caller.pending.size() + answer.size());
    caller.send(close);
    EXPECT_TRUE(caller.read_to_end());
  }
  // The upstream script must finish before the proxy is stopped, so the record can end as done.
  ASSERT_TRUE(upstream.wait_ended(0));
  pool.run(started->stop());

  const auto list = store->list();
  ASSERT_EQ(list.size(), 1u);
  const Exchange e = *store->get(list[0].id);
  EXPECT_EQ(e.state, State::done);
  // An upgraded connection is recorded with status 101, not 200.
  EXPECT_EQ(e.status, 101);
  // From the upstream: the session, two answers of five and the close; from the
  // caller: two asks and the close.
  EXPECT_EQ(e.messages.size(), 15u);
  EXPECT_EQ(e.assembled.text, "HiHi");
  EXPECT_EQ(e.assembled.model, "gpt-realtime");
  ASSERT_EQ(e.turns.size(), 2u);
  for (const Turn& t : e.turns) {
    ASSERT_TRUE(t.asked_ms && t.ttft_ms && t.ended_ms);
    EXPECT_GE(*t.ttft_ms, 0.0);
    EXPECT_EQ(t.tool_calls, 1u);
    EXPECT_EQ(t.usage.cache_read_tokens, 2u);
  }
  EXPECT_EQ(e.summary().turns, 2u);
  // Two turns of 11 input tokens each give 22.
  EXPECT_EQ(e.summary().usage.input_tokens, 22u);
  std::string protocol;
  for (const auto& [name, value] : e.request_headers)
    if (name == "sec-websocket-protocol") protocol = value;
  // Masking keeps only the key's last four characters after kMaskMark. The "realtime" protocol
  // name is left as is.
  EXPECT_EQ(protocol,
            "realtime, openai-insecure-api-key." + std::string(proxy::kMaskMark) + "mnop");
}

}  // namespace
}  // namespace vantora::store
