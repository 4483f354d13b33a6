// Requests the proxy refuses before anything goes upstream, and callers who
// keep it waiting: a Host that is not this machine's address (DNS
// rebinding), malformed requests, and the caller-side timeouts. With a real
// upstream and a real store, to show that nothing is forwarded and nothing
// recorded; malformed bytes and slow callers are played on a plain socket.

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include "proxy/server.hpp"
#include "store/store.hpp"
#include "support/http_client.hpp"
#include "support/io_pool.hpp"
#include "support/upstream.hpp"

namespace vantora::proxy {
namespace {

using test::ClientRequest;
using test::ClientResponse;
using test::HttpClient;
using test::Script;
using test::Upstream;

class Guard : public testing::TestWithParam<HttpClient::Protocol> {
 protected:
  void SetUp() override {
    ProxyConfig config;
    config.port = 0;
    config.routes = {Route("up", upstream_.base_url())};
    // Given in mixed case; the served list below expects "vantora.test" and "VANTORA.TEST:" plus
    // the port to pass, so name matching ignores case, while "vantora.test.example" must still be
    // refused.
    config.allowed_hosts = {"Vantora.Test"};
    // Runs start() on the pool and waits for its result; if it failed, the assertion leaves SetUp
    // with handle_ empty, so TearDown skips stop().
    auto started = pool_.run(start(config, store_));
    ASSERT_TRUE(started) << started.error().message;
    handle_.emplace(std::move(*started));
    // Port 0 lets the OS pick a free port; the real one is read back from the handle and kept as
    // text for URLs and Host values.
    port_ = std::to_string(handle_->addr().port());
  }
  void TearDown() override {
    if (handle_) pool_.run(handle_->stop());
  }

  ClientResponse fetch_with_host(const std::string& host) {
    // Dials the loopback address but overrides Host, so the name asked for differs from the
    // address dialed, which is the shape of a rebinding request.
    ClientRequest request = ClientRequest::get("http://127.0.0.1:" + port_ + "/up/v1/models");
    request.headers = {{"Host", host}};
    return HttpClient(GetParam()).fetch(request);
  }

  test::IoPool pool_;
  Upstream upstream_;
  std::shared_ptr<store::Store> store_ = store::Store::create(store::kAppCapacity);
  std::optional<ProxyHandle> handle_;
  std::string port_;
};

TEST_P(Guard, ARequestForAnotherHostNameIsAnswered421AndGoesNowhere) {
  // Among the refused names are the foreign name with the proxy's own port, names that carry
  // "localhost" or the loopback address as a label, the short form "127.1", an unclosed IPv6
  // bracket, and the allowed name with a suffix.
  const std::string refused[] = {
      "rebind.example",
      "rebind.example:" + port_,
      "localhost.rebind.example",
      "127.0.0.1.rebind.example",
      "evil.localhost",
      "127.1",
      "[::1",
      "vantora.test.example",
  };
  for (const auto& host : refused) {
    SCOPED_TRACE(host);
    const ClientResponse r = fetch_with_host(host);
    EXPECT_EQ(r.status, 421);
    auto body = boost::json::parse(r.body);
    const std::string message(body.at("error").at("message").as_string());
    // Each refusal quotes the Host exactly as sent, e.g. "'127.1' is not served", and stays on one
    // line.
    EXPECT_NE(message.find("'" + host + "' is not served"), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << "one line";
  }
  EXPECT_TRUE(upstream_.received().empty()) << "nothing was forwarded";
  // Recorded as one refused record: the same refusal for the same path.
  const auto list = store_->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].state, store::State::refused);
  EXPECT_EQ(list[0].status, 421);
  // Eight loop passes give one record whose refusals count is 8, not eight records.
  EXPECT_EQ(store_->get(list[0].id)->refusals, std::size(refused));
}

TEST_P(Guard, AddressesLocalhostAndAllowedNamesAreServed) {
  const std::string served[] = {
      "127.0.0.1:" + port_, "localhost:" + port_, "LocalHost",
      "127.0.0.1",          "[::1]:" + port_,     "[::1]",
      "192.0.2.7:80",       "vantora.test",       "VANTORA.TEST:" + port_,
  };
  for (const auto& host : served) {
    SCOPED_TRACE(host);
    // One scripted reply is queued per request, so the upstream sees exactly one request for each
    // Host.
    upstream_.push(Script::text(200, "ok"));
    const ClientResponse r = fetch_with_host(host);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
  }
  EXPECT_EQ(upstream_.received().size(), std::size(served));
  // Nine hosts give nine forwarded requests and nine records, one per exchange.
  EXPECT_EQ(store_->list().size(), std::size(served));
}

// ---------------------------------------------------------------------------
// Plain-socket callers

namespace asio = boost::asio;
using asio::ip::tcp;

// A caller on a plain socket. Reads give up after 20 s, so a proxy that
// never answers or never closes fails the test instead of hanging it.
class RawCaller {
 public:
  // Uses its own io_context and blocking calls only; connect throws if the proxy is not listening.
  explicit RawCaller(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    // With SO_RCVTIMEO, a recv that waits 20 s returns -1 with EAGAIN or EWOULDBLOCK, which
    // read_to_close turns into the marker.
    timeval tv{20, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Everything until the proxy closes; "<timeout>" appended when it did not.
  std::string read_to_close() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // n == 0 is an orderly close and returns the bytes as read; other recv errors also return
      // them, without the marker.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) out += "<timeout>";
      return out;
    }
  }
  // Reads until `text` has arrived (or the proxy closed).
  std::string read_until(std::string_view text) {
    std::string out;
    char buf[4096];
    // The text may be split across reads, so the whole accumulated string is searched on every
    // pass; on close or timeout the partial bytes are returned and callers must check them.
    while (out.find(text) == std::string::npos) {
      const ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

// The JSON error message of a response read whole.
std::string error_message(const std::string& response) {
  // Takes the first {"error" and the first "}}" after it, assuming the error object ends the
  // response; e.g. {"error":{"message":"x"}} yields "x". Without a JSON error the result is "", so
  // callers' find checks fail instead of throwing.
  const auto body = response.find("{\"error\"");
  if (body == std::string::npos) return "";
  const auto end = response.find("}}", body);
  return std::string(boost::json::parse(response.substr(body, end + 2 - body))
                         .at("error")
                         .at("message")
                         .as_string());
}

// Unlike Guard, no allowed_hosts are set, and the caller-side timeouts can be replaced per test
// through start_with.
class Raw : public testing::Test {
 protected:
  void SetUp() override { start_with({}); }
  void TearDown() override {
    if (handle_) pool_.run(handle_->stop());
  }
  void start_with(CallerTimeouts timeouts) {
    // Stops the proxy SetUp started before starting anew; the new proxy gets a new port, so a
    // RawCaller must be made after this call.
    if (handle_) pool_.run(handle_->stop());
    ProxyConfig config;
    config.port = 0;
    config.routes = {Route("up", upstream_.base_url())};
    ServerOptions options;
    options.timeouts = timeouts;
    auto started = pool_.run(start(config, store_, options));
    ASSERT_TRUE(started) << started.error().message;
    handle_.emplace(std::move(*started));
  }
  // Dereferences handle_, so it is only valid after a successful start.
  std::uint16_t port() const { return handle_->addr().port(); }

  test::IoPool pool_;
  Upstream upstream_;
  std::shared_ptr<store::Store> store_ = store::Store::create(store::kAppCapacity);
  std::optional<ProxyHandle> handle_;
};

TEST_F(Raw, EveryMalformedRequestGets400WithAReasonThenAClose) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;  // a part of the one-line message
  };
  // Reused in each case; "two Hosts" sends it twice in a row.
  const std::string host = "Host: 127.0.0.1\r\n";
  const Case cases[] = {
      {"garbage instead of a request line", "HELLO THERE\r\n\r\n", "malformed request line"},
      {"no version", "GET /up/x\r\n" + host + "\r\n", "malformed request line"},
      {"header without a colon", "GET /up/x HTTP/1.1\r\n" + host + "NoColonHere\r\n\r\n",
       "a header needs a name, a colon and a value"},
      {"bad chunk size",
       "POST /up/x HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       "malformed request body"},
      {"content length and chunked",
       "POST /up/x HTTP/1.1\r\n" + host +
           "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "conflicting framing"},
      {"chunked and content length",
       "POST /up/x HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "Content-Length"},
      {"two different lengths",
       "POST /up/x HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "Content-Length"},
      {"a transfer coding other than chunked",
       "POST /up/x HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\nabc",
       "only chunked is accepted"},
      {"no Host", "GET /up/x HTTP/1.1\r\n\r\n", "missing Host header"},
      {"two Hosts", "GET /up/x HTTP/1.1\r\n" + host + host + "\r\n", "more than one Host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection per case, since the proxy closes after each 400.
    RawCaller caller(port());
    caller.send(c.bytes);
    const std::string answer = caller.read_to_close();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    EXPECT_NE(answer.find("connection: close\r\n"), std::string::npos) << answer;
    // The marker would mean the socket stayed open for the full 20 s read limit.
    EXPECT_FALSE(answer.ends_with("<timeout>")) << "the proxy closes after answering";
    const std::string message = error_message(answer);
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos);
  }
  EXPECT_TRUE(upstream_.received().empty()) << "nothing was forwarded";
  // The heads that parse are recorded as refused; none as an exchange.
  for (const auto& s : store_->list()) {
    EXPECT_EQ(s.state, store::State::refused) << s.path;
    EXPECT_EQ(s.status, 400) << s.path;
  }
}

TEST_F(Raw, AnAnsweredConnectClosesTheConnection) {
  RawCaller caller(port());
  // The GET is pipelined in the same write as CONNECT; it must be neither answered nor forwarded.
  caller.send(
      "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n"
      "GET /up/smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string answer = caller.read_to_close();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 ")) << answer;
  EXPECT_FALSE(answer.ends_with("<timeout>")) << "closed after the answer";
  // A search from offset 1 finds any second status line after the 404.
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "one answer only: " << answer;
  EXPECT_TRUE(upstream_.received().empty()) << "the bytes after CONNECT were not served";
}

// The caller-side timeouts, shortened (the product's are 30, 75, 60 and 75 s).
CallerTimeouts short_timeouts() {
  CallerTimeouts t;
  t.head = std::chrono::milliseconds(300);
  t.keep_alive = std::chrono::milliseconds(300);
  t.body_stall = std::chrono::milliseconds(300);
  t.http2_idle = std::chrono::milliseconds(300);
  return t;
}

TEST_F(Raw, AHeadThatDoesNotArriveInTimeIsAnswered408AndClosed) {
  start_with(short_timeouts());
  RawCaller dribbling(port());
  // A request line and half a header name, then silence, so only the head timer can end the wait.
  dribbling.send("GET /up/x HTTP/1.1\r\nHo");
  const std::string answer = dribbling.read_to_close();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer;
  EXPECT_EQ(error_message(answer), "request head not received within 300 ms");

  RawCaller silent(port());
  // A caller that never sent a byte gets no 408, just the close.
  EXPECT_EQ(silent.read_to_close(), "") << "a caller that sends nothing is closed";
  EXPECT_TRUE(upstream_.received().empty());
}

TEST_F(Raw, AnIdleKeepAliveConnectionIsClosed) {
  start_with(short_timeouts());
  RawCaller caller(port());
  caller.send("GET /up/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Stops at the zero-length chunk that ends the chunked response body, leaving the connection
  // open.
  const std::string answer = caller.read_until("0\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_EQ(answer.find("connection: close"), std::string::npos) << "kept alive at first";
  // An empty result with no marker means nothing more arrived and the proxy closed once keep_alive
  // ran out.
  EXPECT_EQ(caller.read_to_close(), "") << "then closed once idle";
}

TEST_F(Raw, ABodyThatStopsEndsTheExchangeWithARecordedError) {
  start_with(short_timeouts());
  RawCaller caller(port());
  // Content-Length says 10 but only 8 bytes are sent, so body_stall fires while waiting for the
  // last 2.
  caller.send("POST /up/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabcdefgh");
  const std::string answer = caller.read_to_close();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer;
  EXPECT_FALSE(answer.ends_with("<timeout>"));
  const std::string message =
      "request body stalled: no byte of the request body arrived for 300 ms";
  EXPECT_EQ(error_message(answer), message);
  EXPECT_TRUE(upstream_.received().empty());
  const auto list = store_->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].state, store::State::error);
  // The record carries the same text as the 408 body.
  EXPECT_EQ(list[0].error, message);
}

TEST_F(Raw, AnIdleHttp2ConnectionIsClosedWithGoaway) {
  start_with(short_timeouts());
  RawCaller caller(port());
  using namespace std::string_literals;
  // The 24-byte client preface, then a 9-byte frame header: length 0, type 4 (SETTINGS), flags 0,
  // stream 0. No stream follows, so http2_idle expires.
  caller.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"s + "\0\0\0\x04\0\0\0\0\0"s);  // empty SETTINGS
  const std::string frames = caller.read_to_close();
  ASSERT_FALSE(frames.ends_with("<timeout>")) << "the connection was closed";
  bool goaway = false;
  // Walks frames by their 9-byte headers: bytes 0 to 2 are a big-endian payload length and byte 3
  // the type. E.g. 00 00 08 07 is a GOAWAY with an 8-byte payload, so the next frame starts 17
  // bytes on; a header cut short ends the loop.
  for (std::size_t at = 0; at + 9 <= frames.size();) {
    const std::size_t length = (std::size_t(std::uint8_t(frames[at])) << 16) |
                               (std::size_t(std::uint8_t(frames[at + 1])) << 8) |
                               std::uint8_t(frames[at + 2]);
    if (frames[at + 3] == 0x7) goaway = true;
    at += 9 + length;
  }
  EXPECT_TRUE(goaway) << "GOAWAY before the close";
}

TEST(OpenFiles, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit lowered = limit;
  // Lowers the soft limit to 256, or to the hard limit if that is smaller, so that the raise is
  // visible.
  lowered.rlim_cur = std::min<rlim_t>(limit.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  raise_open_files_limit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  // The hard limit is left unchanged, so the soft limit must end equal to it.
  EXPECT_EQ(now.rlim_cur, limit.rlim_max);
}

// Each Guard test runs twice, once per client protocol, with the suffix http1 or h2c in its name.
INSTANTIATE_TEST_SUITE_P(Callers, Guard,
                         testing::Values(HttpClient::Protocol::http1, HttpClient::Protocol::http2),
                         [](const auto& info) {
                           return info.param == HttpClient::Protocol::http1 ? "http1" : "h2c";
                         });

}  // namespace
}  // namespace vantora::proxy
