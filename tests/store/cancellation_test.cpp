// A caller who leaves cancels its exchange end to end: through the real
// proxy over real sockets, with a real local upstream that holds its answer
// back, the upstream sees its request go away at once and the record ends
// cancelled, whether the caller leaves before the response head or during
// the body, over HTTP/1.1 (closing) or h2c (RST_STREAM). A flood of HEADERS
// followed by RST_STREAM leaves nothing behind.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nghttp2/nghttp2.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "proxy/server.hpp"
#include "store/recorder.hpp"
#include "store/store.hpp"
#include "support/io_pool.hpp"
#include "support/upstream.hpp"

namespace vantora::store {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test::Gate;
using test::Script;
using test::Upstream;

// The longest any condition below is waited for before the test fails.
constexpr auto kPatience = std::chrono::seconds(30);

// Polls `done` until it holds or kPatience has passed.
bool wait_until(const std::function<bool()>& done) {
  // done is checked before the clock, so a condition that already holds succeeds without sleeping;
  // otherwise it is retried every 5 ms until kPatience has passed.
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Lists /proc/self/fd so the flood test can compare descriptor counts taken before and after; a
// socket left open toward the upstream or the caller shows up as a difference.
std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

void set_receive_timeout(tcp::socket& s) {
  // A 20-second receive timeout makes the blocking recv calls return an error instead of hanging
  // when the proxy goes quiet, so a hang becomes a false from read_until.
  timeval tv{20, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A caller over HTTP/1.1 on a socket of its own.
class Http1Caller {
 public:
  // The io_context only backs the synchronous socket calls; the connection is made at once so the
  // caller can send right after construction.
  explicit Http1Caller(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    set_receive_timeout(socket_);
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Reads until `text` has arrived; false when it did not.
  bool read_until(std::string_view text) {
    char buf[4096];
    // seen_ keeps every byte read across calls, so text that arrived during an earlier read is
    // found without another recv; a closed connection or the receive timeout gives false.
    while (seen_.find(text) == std::string::npos) {
      const ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) return false;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void close() {
    // The error_code overload keeps close from throwing when the socket is already closed.
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  std::string seen_;
};

// One HTTP/2 frame as read.
struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t stream = 0;
  std::string payload;
};

// Frame type codes and flag bits from the HTTP/2 wire format; kAck and kEndStream share bit 0
// because each flag's meaning depends on the frame type.
constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kPing = 0x6,
                       kGoaway = 0x7;
constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;
// This is the identifier of the SETTINGS_MAX_CONCURRENT_STREAMS parameter, not a stream count.
constexpr std::uint16_t kMaxConcurrentStreams = 0x3;

// A caller over h2c (prior knowledge) that writes its frames by hand, so
// that it can send what a well-behaved client library would not.
class H2cCaller {
 public:
  explicit H2cCaller(std::uint16_t port) : socket_(io_) {
    // The client preface and an empty SETTINGS frame go out right after connecting, before any
    // HEADERS. The HPACK deflater keeps a dynamic table across headers calls, so the HEADERS
    // blocks must be sent in the order they were built.
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    set_receive_timeout(socket_);
    nghttp2_hd_deflate_new(&deflater_, 4096);
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    out += frame(kSettings, 0, 0, "");
    send(out);
  }
  ~H2cCaller() { nghttp2_hd_deflate_del(deflater_); }

  // A HEADERS frame opening stream `id` with a GET of `path` (its end too).
  std::string headers(std::int32_t id, std::string_view authority, std::string_view path,
                      std::string_view upstream) {
    // x-upstream-base carries the test upstream's URL, as on the HTTP/1.1 path.
    const std::pair<std::string_view, std::string_view> fields[] = {{":method", "GET"},
                                                                    {":scheme", "http"},
                                                                    {":path", path},
                                                                    {":authority", authority},
                                                                    {"x-upstream-base", upstream}};
    std::vector<nghttp2_nv> nv;
    for (const auto& [n, v] : fields)
      nv.push_back({const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(n.data())),
                    const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(v.data())),
                    n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    // The buffer is sized to the deflater's upper bound, then shrunk to the bytes written; a
    // negative result leaves an empty header block.
    std::string block(nghttp2_hd_deflate_bound(deflater_, nv.data(), nv.size()), '\0');
    const ssize_t n =
        nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(block.data()),
                              block.size(), nv.data(), nv.size());
    block.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    // END_STREAM marks the GET as having no body, and END_HEADERS says no CONTINUATION frames
    // follow.
    return frame(kHeaders, kEndHeaders | kEndStream, id, block);
  }
  static std::string rst_stream(std::int32_t id) {
    return frame(kRstStream, 0, id, std::string("\0\0\0\x08", 4));  // CANCEL
  }
  static std::string ping() { return frame(kPing, 0, 0, std::string(8, 'p')); }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // Reads frames until `done` holds for one; false when the connection
  // ended (or went quiet) first. Acknowledges the server's settings.
  bool read_until(const std::function<bool(const Frame&)>& done) {
    for (;;) {
      // All complete frames already buffered are parsed before reading more. The 9 header bytes
      // hold a 24-bit length, the type, the flags and a 31-bit stream id with the reserved top bit
      // masked off; a partial frame waits for the next recv.
      while (buffer_.size() >= 9) {
        const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
        const std::size_t length = (std::size_t{b[0]} << 16) | (std::size_t{b[1]} << 8) | b[2];
        if (buffer_.size() < 9 + length) break;
        Frame f;
        f.type = b[3];
        f.flags = b[4];
        f.stream =
            static_cast<std::int32_t>(((b[5] & 0x7fu) << 24) | (b[6] << 16) | (b[7] << 8) | b[8]);
        f.payload = buffer_.substr(9, length);
        buffer_.erase(0, 9 + length);
        // Each SETTINGS frame from the server that is not itself an acknowledgement gets one.
        // While scanning its 6-byte entries (a 16-bit id, then a 32-bit value), the max concurrent
        // streams value is recorded.
        if (f.type == kSettings && !(f.flags & kAck)) {
          for (std::size_t at = 0; at + 6 <= f.payload.size(); at += 6) {
            const auto* e = reinterpret_cast<const unsigned char*>(f.payload.data() + at);
            if (((e[0] << 8) | e[1]) == kMaxConcurrentStreams)
              max_concurrent_streams =
                  (std::uint32_t{e[2]} << 24) | (e[3] << 16) | (e[4] << 8) | e[5];
          }
          send(frame(kSettings, kAck, 0, ""));
        }
        // done sees every frame, SETTINGS included, in arrival order; frames after the one that
        // satisfies it stay in buffer_ for the next call.
        if (done(f)) return true;
      }
      char buf[16 * 1024];
      const ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  std::optional<std::uint32_t> max_concurrent_streams;  // from the server's SETTINGS

 private:
  // Writes the 9-byte header in network byte order: a 24-bit payload length, the type, the flags,
  // then the stream id with its top bit cleared.
  static std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                           std::string_view payload) {
    std::string f;
    f += static_cast<char>((payload.size() >> 16) & 0xff);
    f += static_cast<char>((payload.size() >> 8) & 0xff);
    f += static_cast<char>(payload.size() & 0xff);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    f += static_cast<char>((stream >> 24) & 0x7f);
    f += static_cast<char>((stream >> 16) & 0xff);
    f += static_cast<char>((stream >> 8) & 0xff);
    f += static_cast<char>(stream & 0xff);
    f += payload;
    return f;
  }

  asio::io_context io_;
  tcp::socket socket_;
  nghttp2_hd_deflater* deflater_ = nullptr;
  std::string buffer_;
};

class Cancellation : public testing::Test {
 protected:
  void SetUp() override {
    // A write to a socket the peer has closed would otherwise raise SIGPIPE and end the test
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    proxy::ProxyConfig config;
    // Port 0 lets the system pick a free port, read back through handle_->addr(); routes are left
    // empty.
    config.port = 0;
    config.routes = {};
    auto started = run(proxy::start(config, store_));
    ASSERT_TRUE(started) << started.error().message;
    handle_.emplace(std::move(*started));
  }
  void TearDown() override {
    // The gate opens first, so every scripted answer still held back is released before the proxy
    // is stopped.
    gate_->open();
    if (handle_) pool_.run(handle_->stop());
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Lifts the task's result into std::optional<T> for pool_.run; run then unwraps it and returns
    // the plain value.
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    return std::move(*pool_.run(wrapped(std::move(task))));
  }

  std::uint16_t port() const { return handle_->addr().port(); }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port()); }

  // Exchanges not yet ended.
  std::size_t live_records() const {
    std::size_t n = 0;
    // Counts records still pending or streaming; zero means every exchange has reached an end
    // state such as cancelled.
    for (const auto& s : store_->list())
      if (s.state == State::pending || s.state == State::streaming) ++n;
    return n;
  }

  test::IoPool pool_;
  Upstream upstream_;
  std::shared_ptr<Store> store_ = Store::create(kAppCapacity);
  std::optional<proxy::ProxyHandle> handle_;
  // Holds every scripted answer back until the test ends.
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(Cancellation, ACallerWhoLeavesAbandonsTheUpstreamRequestAndTheRecordEndsCancelled) {
  struct Case {
    const char* name;
    bool h2;       // h2c with RST_STREAM, else HTTP/1.1 closing its connection
    bool in_body;  // after the response head and a first event, else before the head
  };
  // All four combinations of protocol and moment of leaving run in one fixture, so the store and
  // upstream accumulate. round counts the exchanges so far, and each check compares totals against
  // it.
  const Case cases[] = {
      {"HTTP/1.1, before the head", false, false},
      {"HTTP/1.1, during the body", false, true},
      {"h2c, before the head", true, false},
      {"h2c, during the body", true, true},
  };
  const std::string first_event = "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n";
  std::size_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    Script s;
    s.headers = {{"content-type", "text/event-stream"}};
    if (c.in_body) {
      // During the body, the first event goes out at once and [DONE] waits behind the gate. Before
      // the head, the gate holds the whole response. Either way the caller leaves while the
      // upstream request is still open.
      s.chunks = {{first_event, nullptr}, {"data: [DONE]\n\n", gate_}};
    } else {
      s.head_gate = gate_;
      s.chunks = {{first_event, nullptr}};
    }
    upstream_.push(s);

    std::optional<Http1Caller> http1;
    std::optional<H2cCaller> h2;
    if (c.h2) {
      h2.emplace(port());
      h2->send(h2->headers(1, authority(), "/v1/chat/completions", upstream_.base_url()));
    } else {
      http1.emplace(port());
      const std::string body = R"({"model":"m","stream":true})";
      http1->send("POST /v1/chat/completions HTTP/1.1\r\nHost: " + authority() +
                  "\r\nx-upstream-base: " + upstream_.base_url() +
                  "\r\ncontent-type: application/json\r\ncontent-length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    // The caller leaves only after the upstream has received this round's request, so there is a
    // forwarded request to abandon.
    ASSERT_TRUE(wait_until([&] { return upstream_.received().size() == round; }));
    if (c.in_body) {
      if (c.h2)
        ASSERT_TRUE(h2->read_until([](const Frame& f) { return f.type == kData; }));
      else
        ASSERT_TRUE(http1->read_until("\"Hi\""));
    }
    // Only stream 1 is reset, so the proxy has to cancel per stream rather than on a closed
    // socket.
    if (c.h2)
      h2->send(H2cCaller::rst_stream(1));  // the connection itself stays open
    else
      http1->close();

    // The newest outcome must be aborted rather than a finished answer, since the gate still holds
    // the rest of the response.
    const auto outcomes = upstream_.wait_outcomes(round, kPatience);
    ASSERT_TRUE(outcomes) << "the upstream request was left open";
    EXPECT_EQ(outcomes->back(), Upstream::Outcome::aborted);
    ASSERT_TRUE(wait_until([&] { return live_records() == 0; })) << "the record did not end";
    const auto records = store_->list();
    ASSERT_EQ(records.size(), round);
    EXPECT_EQ(records.back().state, State::cancelled);
    EXPECT_EQ(records.back().error, std::string(kCancelledMessage));
  }
}

TEST_F(Cancellation, AThousandResetStreamsLeaveNoUpstreamRequestDescriptorOrPendingRecord) {
  // Each scripted answer has its head gated, so no response can complete; any upstream request the
  // proxy makes stays open until it is abandoned.
  constexpr int kStreams = 1000;
  for (int i = 0; i < kStreams; ++i) {
    Script s = Script::text(200, "never sent");
    s.head_gate = gate_;
    upstream_.push(std::move(s));
  }
  // The count is taken before the caller connects, and the caller is closed at the end of the
  // block, so its own socket is in neither count.
  const std::size_t fds_before = open_fds();
  {
    H2cCaller caller(port());
    std::string flood;
    for (int i = 0; i < kStreams; ++i) {
      // Client streams use increasing odd ids, 1, 3, 5 up to 1999; each HEADERS is followed at
      // once by its RST_STREAM, all sent in one write.
      const std::int32_t id = 2 * i + 1;
      flood += caller.headers(id, authority(), "/v1/models", upstream_.base_url());
      flood += H2cCaller::rst_stream(id);
    }
    flood += H2cCaller::ping();
    caller.send(flood);
    // Everything before the PING has been taken in once its answer comes.
    const bool answered = caller.read_until(
        [](const Frame& f) { return (f.type == kPing && (f.flags & kAck)) || f.type == kGoaway; });
    // A GOAWAY also ends the wait, so the server may close the connection in answer to the flood;
    // answered is false only if the connection ended or went quiet first.
    EXPECT_TRUE(answered);
    // The proxy's SETTINGS, read while waiting above, must advertise 128 concurrent streams.
    EXPECT_EQ(caller.max_concurrent_streams, 128u);
    caller.close();
  }

  // All three must hold together: every upstream request received has an outcome, no record is
  // still live, and the descriptor count is back where it started.
  const bool settled = wait_until([&] {
    return upstream_.outcomes().size() == upstream_.received().size() && live_records() == 0 &&
           open_fds() == fds_before;
  });
  EXPECT_TRUE(settled);
  const auto received = upstream_.received().size();
  const auto outcomes = upstream_.outcomes();
  EXPECT_EQ(outcomes.size(), received) << "upstream requests still open";
  // With every answer held behind the gate, each upstream request that arrived must have been
  // aborted.
  for (const auto o : outcomes)
    EXPECT_EQ(o, Upstream::Outcome::aborted);
  EXPECT_EQ(live_records(), 0u);
  EXPECT_EQ(open_fds(), fds_before);
  // How many reset streams reach the upstream is not fixed, so the count is printed rather than
  // asserted.
  std::cout << "[ info ] " << received << " of " << kStreams
            << " reset streams reached the upstream; " << store_->list().size()
            << " were recorded\n";
}

}  // namespace
}  // namespace vantora::store
