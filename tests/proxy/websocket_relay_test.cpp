// WebSocket upgrades through the real proxy: a raw caller on one side, the
// scripted WebSocket upstream on the other (plain and TLS), so both ends see
// exactly which bytes crossed.

#include "proxy/websocket_relay.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "proxy/server.hpp"
#include "proxy/websocket_frames.hpp"
#include "support/io_pool.hpp"
#include "support/ws_caller.hpp"
#include "support/ws_upstream.hpp"
#include "support/ws_wire.hpp"

namespace vantora::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test::ws_frame;
using test::WsDeflater;
using test::WsScript;
using test::WsStep;
using test::WsUpstream;

WsScript script(std::vector<WsStep> steps, std::string extensions = "") {
  WsScript s;
  s.steps = std::move(steps);
  s.extensions = std::move(extensions);
  return s;
}

std::string lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

constexpr std::uint8_t kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;

// Keeps every exchange's head, messages and outcome. Thread-safe.
class WsSink final : public ExchangeSink {
 public:
  struct Record {
    RequestInfo info;
    std::uint16_t status = 0;
    std::vector<WebSocketMessage> messages;
    std::vector<std::string> framing_errors;
    std::optional<Outcome> outcome;
    std::string body;
  };

  std::unique_ptr<ExchangeObserver> open(RequestInfo info,
                                         std::chrono::steady_clock::time_point) override {
    std::lock_guard lock(mutex_);
    records_.emplace_back().info = std::move(info);
    return std::make_unique<Observer>(this, records_.size() - 1);
  }
  void refuse(Refusal r) override {
    std::lock_guard lock(mutex_);
    refused_.push_back(r.status);
  }
  // Waits until exchange `i` has ended, then returns it.
  std::optional<Record> wait_ended(std::size_t i) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20),
                           [&] { return records_.size() > i && records_[i].outcome; }))
      return std::nullopt;
    return records_[i];
  }
  std::vector<std::uint16_t> refused() {
    std::lock_guard lock(mutex_);
    return refused_;
  }

 private:
  struct Observer final : ExchangeObserver {
    Observer(WsSink* s, std::size_t i) : sink(s), index(i) {}
    ~Observer() override { finish(Outcome::cancelled()); }
    template <class F>
    void with(F f) {
      {
        std::lock_guard lock(sink->mutex_);
        f(sink->records_[index]);
      }
      sink->changed_.notify_all();
    }
    void on_headers(std::uint16_t status, text::HeaderPairs) override {
      with([&](Record& r) { r.status = status; });
    }
    void on_chunk(std::string_view chunk) override {
      with([&](Record& r) { r.body += chunk; });
    }
    void finish(Outcome o) override {
      with([&](Record& r) {
        if (!r.outcome) r.outcome = std::move(o);
      });
    }
    void on_message(WebSocketMessage m) override {
      with([&](Record& r) { r.messages.push_back(std::move(m)); });
    }
    void on_framing_error(bool, std::string_view what) override {
      with([&](Record& r) { r.framing_errors.emplace_back(what); });
    }
    WsSink* sink;
    std::size_t index;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Record> records_;
  std::vector<std::uint16_t> refused_;
};

using Caller = test::WsCaller;

class WebSocketRelay : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ProxyConfig config;
    config.port = 0;
    config.routes = {Route("up", upstream_.base_url())};
    ServerOptions options;
    options.workers = 1;
    options.extra_ca_pem = upstream_.ca_pem();
    auto started = pool_.run(start(config, sink_, options));
    ASSERT_TRUE(started) << started.error().message;
    handle_.emplace(std::move(*started));
  }
  void TearDown() override {
    if (handle_) pool_.run(handle_->stop());
  }
  std::uint16_t port() const { return handle_->addr().port(); }

  WsUpstream upstream_{GetParam()};
  test::IoPool pool_;
  std::shared_ptr<WsSink> sink_ = std::make_shared<WsSink>();
  std::optional<ProxyHandle> handle_;
};

TEST_P(WebSocketRelay, BytesCrossUnchangedBothWaysAndEveryMessageIsRecorded) {
  // The caller's side: masked, fragmented with a ping between, compressed
  // with the context kept, then a close. The upstream's: unmasked text, a
  // compressed message cut in two frames, a pong, binary, then the close.
  WsDeflater caller_z, upstream_z;
  const std::string up_c = caller_z.message("{\"type\":\"response.create\"}");
  const std::string up_c2 = caller_z.message("{\"type\":\"response.create\"}");
  const std::string caller_bytes =
      ws_frame(kText, "frag", {.fin = false, .mask = true}) +
      ws_frame(kPing, "are you there", {.mask = true, .key = 0x01020304}) +
      ws_frame(kCont, "mented", {.mask = true, .key = 0xA0B0C0D0}) +
      ws_frame(kText, up_c, {.rsv1 = true, .mask = true}) +
      ws_frame(kText, up_c2, {.rsv1 = true, .mask = true});
  const std::string close = ws_frame(kClose, std::string("\x03\xE8", 2) + "done", {.mask = true});
  const std::string down = upstream_z.message("{\"type\":\"response.output_text.delta\"}");
  const std::string upstream_bytes =
      ws_frame(kText, "{\"type\":\"session.created\"}") +
      ws_frame(kText, down.substr(0, 3), {.fin = false, .rsv1 = true}) +
      ws_frame(kCont, down.substr(3)) + ws_frame(kPong, "are you there") +
      ws_frame(kBinary, std::string(300, '\x01'));
  const std::string upstream_close = ws_frame(kClose, std::string("\x03\xE8", 2));
  upstream_.push(
      WsScript{.extensions = "permessage-deflate",
               .steps = {WsStep::await(caller_bytes.size()), WsStep::send(upstream_bytes),
                         WsStep::await(caller_bytes.size() + close.size()),
                         WsStep::send(upstream_close), WsStep::close()}});

  Caller caller(port(), "/up/v1/responses",
                "Sec-WebSocket-Extensions: permessage-deflate\r\nAuthorization: Bearer "
                "sk-test-abcdefghijklmnop\r\n");
  ASSERT_TRUE(caller.head.starts_with("HTTP/1.1 101")) << caller.head;
  EXPECT_NE(lower(caller.head).find("sec-websocket-accept: s3pplmbitxaq9kygzzhzrbk+xoo="),
            std::string::npos)
      << caller.head;
  EXPECT_NE(lower(caller.head).find("sec-websocket-extensions: permessage-deflate"),
            std::string::npos);
  // Sent in small pieces: the relay passes them as they come, unmerged.
  for (std::size_t i = 0; i < caller_bytes.size(); i += 7)
    caller.send(std::string_view(caller_bytes).substr(i, 7));
  EXPECT_EQ(caller.read(upstream_bytes.size()), upstream_bytes);
  caller.send(close);
  EXPECT_TRUE(caller.read_to_end());
  EXPECT_EQ(caller.pending, upstream_bytes + upstream_close);

  const auto seen = upstream_.wait_ended(0);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->bytes, caller_bytes + close);
  EXPECT_EQ(seen->target, "/v1/responses");
  EXPECT_EQ(seen->header("upgrade"), "websocket");
  EXPECT_EQ(seen->header("sec-websocket-key"), "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(seen->header("authorization"), "Bearer sk-test-abcdefghijklmnop");

  const auto record = sink_->wait_ended(0);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, 101);
  EXPECT_TRUE(std::holds_alternative<Outcome::Completed>(record->outcome->value));
  EXPECT_TRUE(record->framing_errors.empty());
  struct Want {
    bool from_client;
    std::uint8_t opcode;
    std::string data;
  };
  const std::vector<Want> want = {
      {true, kPing, "are you there"},
      {true, kText, "fragmented"},
      {true, kText, "{\"type\":\"response.create\"}"},
      {true, kText, "{\"type\":\"response.create\"}"},
      {false, kText, "{\"type\":\"session.created\"}"},
      {false, kText, "{\"type\":\"response.output_text.delta\"}"},
      {false, kPong, "are you there"},
      {false, kBinary, std::string(300, '\x01')},
      {true, kClose, std::string("\x03\xE8", 2) + "done"},
      {false, kClose, std::string("\x03\xE8", 2)},
  };
  ASSERT_EQ(record->messages.size(), want.size());
  // Each direction in its own order; the two interleave as they happened.
  std::vector<Want> got;
  for (const auto& m : record->messages)
    got.push_back({m.from_client, m.opcode, m.data});
  auto side = [](const std::vector<Want>& v, bool client) {
    std::vector<std::string> out;
    for (const auto& w : v)
      if (w.from_client == client) out.push_back(std::to_string(w.opcode) + ":" + w.data);
    return out;
  };
  EXPECT_EQ(side(got, true), side(want, true));
  EXPECT_EQ(side(got, false), side(want, false));
  EXPECT_EQ(record->messages.back().close_code.value_or(0), 1000);
}

TEST_P(WebSocketRelay, AFourMebibyteMessageCrossesWholeAndOneOverTheLimitIsCut) {
  std::string big(4u << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997)
    big[i] = static_cast<char>('a' + i % 26);
  const std::string from_caller = ws_frame(kBinary, big, {.mask = true});
  const std::string from_upstream = ws_frame(kText, big);
  // One more over the kept limit: relayed whole, recorded cut.
  const std::string over_limit = ws_frame(kBinary, std::string(ws::kMaxMessageKept + 1, 'o'));
  upstream_.push(
      script({WsStep::await(from_caller.size()), WsStep::send(from_upstream + over_limit)}));
  Caller caller(port(), "/up/stream");
  ASSERT_TRUE(caller.head.starts_with("HTTP/1.1 101")) << caller.head;
  caller.send(from_caller);
  EXPECT_TRUE(caller.read(from_upstream.size() + over_limit.size()) == from_upstream + over_limit);
  const auto seen = upstream_.wait_bytes(0, from_caller.size());
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->bytes == from_caller);
  caller.socket.close();
  const auto record = sink_->wait_ended(0);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->messages.size(), 3u);
  EXPECT_EQ(record->messages[0].size, big.size());
  EXPECT_FALSE(record->messages[0].cut);
  EXPECT_TRUE(record->messages[1].data == big);
  EXPECT_EQ(record->messages[2].size, ws::kMaxMessageKept + 1);
  EXPECT_EQ(record->messages[2].data.size(), ws::kMaxMessageKept);
  EXPECT_TRUE(record->messages[2].cut);
}

TEST_P(WebSocketRelay, ACallerLeavingMidResponseEndsTheUpstreamConnectionAsCancelled) {
  const std::string ask = ws_frame(kText, "{\"type\":\"response.create\"}", {.mask = true});
  upstream_.push(script({WsStep::await(ask.size()),
                         WsStep::send(ws_frame(kText, "{\"type\":\"response.created\"}"))}));
  {
    Caller caller(port(), "/up/v1/realtime?model=gpt-realtime");
    ASSERT_TRUE(caller.head.starts_with("HTTP/1.1 101")) << caller.head;
    caller.send(ask);
    caller.read(10);
  }  // the caller goes, without a close
  EXPECT_TRUE(upstream_.wait_ended(0));
  const auto record = sink_->wait_ended(0);
  ASSERT_TRUE(record);
  EXPECT_TRUE(std::holds_alternative<Outcome::Cancelled>(record->outcome->value));
}

TEST_P(WebSocketRelay, AnUpstreamResetIsRecordedAsAnError) {
  const std::string message = ws_frame(kText, "{\"type\":\"x\"}");
  const std::string ping = ws_frame(kPing, "", {.mask = true});
  upstream_.push(script({WsStep::send(message), WsStep::await(ping.size()), WsStep::reset()}));
  Caller caller(port(), "/up/ws");
  ASSERT_TRUE(caller.head.starts_with("HTTP/1.1 101")) << caller.head;
  EXPECT_EQ(caller.read(message.size()), message);
  caller.send(ping);
  EXPECT_TRUE(caller.read_to_end());
  const auto record = sink_->wait_ended(0);
  ASSERT_TRUE(record);
  ASSERT_TRUE(std::holds_alternative<Outcome::Failed>(record->outcome->value));
  EXPECT_EQ(record->messages.size(), 2u);  // the message and the ping
}

TEST_P(WebSocketRelay, ARefusedUpgradeIsAnOrdinaryAnswerAndAMissingRouteIs404) {
  WsScript refusal;
  refusal.status = 401;
  refusal.body = "{\"error\":\"no key\"}";
  upstream_.push(refusal);
  {
    Caller caller(port(), "/up/v1/realtime");
    EXPECT_TRUE(caller.head.starts_with("HTTP/1.1 401")) << caller.head;
    // Chunked, as any answer of unknown length: 12 hex is 18.
    EXPECT_EQ(caller.read(29), "12\r\n{\"error\":\"no key\"}\r\n0\r\n\r\n");
    const auto record = sink_->wait_ended(0);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, 401);
    EXPECT_EQ(record->body, "{\"error\":\"no key\"}");
  }
  Caller missing(port(), "/nowhere/v1/realtime");
  EXPECT_TRUE(missing.head.starts_with("HTTP/1.1 404")) << missing.head;
  EXPECT_EQ(sink_->refused(), std::vector<std::uint16_t>{404});
}

INSTANTIATE_TEST_SUITE_P(Upstreams, WebSocketRelay, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace vantora::proxy
