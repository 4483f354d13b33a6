// Cleartext HTTP/1.1 upstreams, byte by byte: a raw local server scripts each
// connection, so the tests see exactly what goes upstream and can answer with
// what a well-behaved test server never sends (interim heads, bodies ended by
// a close, malformed answers, connections closed between requests).

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "proxy/client_plain.hpp"
#include "proxy/server.hpp"
#include "support/http_client.hpp"
#include "support/io_pool.hpp"

namespace vantora::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test::ClientRequest;
using test::ClientResponse;
using test::HttpClient;

// Reads one request (head and Content-Length body); empty when the peer
// closed first.
std::string read_request(tcp::socket& s, std::string& pending) {
  boost::system::error_code ec;
  std::size_t head_end;
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
    char buf[4096];
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) return {};
    pending.append(buf, n);
  }
  std::size_t length = 0;
  const std::string head = pending.substr(0, head_end + 4);
  std::string lower = head;
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto at = lower.find("\r\ncontent-length: "); at != std::string::npos)
    length = std::stoul(lower.substr(at + 18));
  while (pending.size() < head.size() + length) {
    char buf[4096];
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) return {};
    pending.append(buf, n);
  }
  std::string request = pending.substr(0, head.size() + length);
  pending.erase(0, request.size());
  return request;
}

void send_text(tcp::socket& s, std::string_view text) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(text), ec);
}

std::string ok(std::string_view body) {
  return "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// A raw upstream: accepts connections one after another and runs the script
// on each (given the connection's number, from 0). Closes a connection when
// its script returns.
class RawUpstream {
 public:
  using Script = std::function<void(tcp::socket&, int)>;
  explicit RawUpstream(Script script)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), script_(std::move(script)) {
    thread_ = std::thread([this] {
      for (int i = 0;; ++i) {
        boost::system::error_code ec;
        tcp::socket s(io_);
        acceptor_.accept(s, ec);
        if (ec || stopping_) return;
        accepted_ = i + 1;
        script_(s, i);
      }
    });
  }
  ~RawUpstream() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int accepted() const { return accepted_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  Script script_;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> accepted_ = 0;
  std::thread thread_;
};

class PlainUpstream : public testing::Test {
 protected:
  void start_proxy(const RawUpstream& upstream) {
    ProxyConfig config;
    config.port = 0;
    config.routes = {Route("up", upstream.base_url())};
    ServerOptions options;
    options.workers = 1;  // one worker: one pool of kept connections
    auto started = pool_.run(start(config, nullptr, options));
    ASSERT_TRUE(started) << started.error().message;
    handle_.emplace(std::move(*started));
    base_ = "http://127.0.0.1:" + std::to_string(handle_->addr().port());
  }
  void TearDown() override {
    if (handle_) pool_.run(handle_->stop());
  }
  ClientResponse fetch(ClientRequest request) {
    request.url = base_ + request.url;
    return client_.fetch(request);
  }

  test::IoPool pool_;
  std::optional<ProxyHandle> handle_;
  std::string base_;
  HttpClient client_{HttpClient::Protocol::http1};
};

TEST_F(PlainUpstream, TheRequestGoesUpstreamWithHostAcceptAndLengthAndNothingElseAdded) {
  std::promise<std::string> seen;
  RawUpstream upstream([&](tcp::socket& s, int) {
    std::string pending;
    seen.set_value(read_request(s, pending));
    send_text(s, ok("fine"));
  });
  start_proxy(upstream);
  ClientRequest request = ClientRequest::post("/up/v1/chat?x=1&y=%20", "{}");
  request.headers = {{"x-one", "1"},
                     {"Accept", "text/event-stream"},
                     {"x-empty", ""},
                     {"Content-Type", "application/json"}};
  const ClientResponse r = fetch(request);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "fine");
  const std::string port = upstream.base_url().substr(upstream.base_url().rfind(':') + 1);
  EXPECT_EQ(seen.get_future().get(),
            "POST /v1/chat?x=1&y=%20 HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                port +
                "\r\n"
                "x-one: 1\r\n"
                "accept: text/event-stream\r\n"
                "x-empty:\r\n"
                "content-type: application/json\r\n"
                "accept-encoding: identity\r\n"
                "Content-Length: 2\r\n"
                "\r\n"
                "{}");
}

// The first connection answers once, then takes the next request and closes
// without a word: the proxy sends that request again on a new connection.
// The second answers it and closes while idle: the third request finds the
// kept connection gone and opens another.
TEST_F(PlainUpstream, KeptConnectionsAreReusedAndOnesTheUpstreamClosedAreReplaced) {
  std::promise<void> second_closed;
  std::vector<std::string> bodies;
  std::mutex mutex;
  RawUpstream upstream([&](tcp::socket& s, int index) {
    std::string pending;
    auto take = [&] {
      const std::string request = read_request(s, pending);
      std::lock_guard lock(mutex);
      bodies.push_back(request.substr(request.find("\r\n\r\n") + 4));
      return request;
    };
    if (index == 0) {
      take();
      send_text(s, ok("one"));
      take();  // and closed unanswered
    } else if (index == 1) {
      take();
      send_text(s, ok("two"));
      boost::system::error_code ec;
      s.shutdown(tcp::socket::shutdown_both, ec);
      s.close(ec);
      second_closed.set_value();
    } else {
      take();
      send_text(s, ok("three"));
    }
  });
  start_proxy(upstream);
  EXPECT_EQ(fetch(ClientRequest::post("/up/a", "a")).body, "one");
  EXPECT_EQ(fetch(ClientRequest::post("/up/b", "b")).body, "two");
  second_closed.get_future().wait();
  const ClientResponse third = fetch(ClientRequest::post("/up/c", "c"));
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.body, "three");
  EXPECT_EQ(upstream.accepted(), 3);
  std::lock_guard lock(mutex);
  EXPECT_EQ(bodies, (std::vector<std::string>{"a", "b", "b", "c"}));
}

TEST_F(PlainUpstream, InterimHeadsAreSkippedAndABodyEndedByTheCloseArrivesWhole) {
  RawUpstream upstream([&](tcp::socket& s, int) {
    std::string pending;
    read_request(s, pending);
    send_text(s,
              "HTTP/1.1 100 Continue\r\n\r\n"
              "HTTP/1.1 200 OK\r\nx-a: 1\r\nSet-Cookie: a=1\r\nx-b: 2\r\nSet-Cookie: b=2\r\n\r\n"
              "hello ");
    send_text(s, "world");
  });
  start_proxy(upstream);
  const ClientResponse r = fetch(ClientRequest::post("/up/v1", "{}"));
  EXPECT_EQ(r.result, 0) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello world");
  EXPECT_EQ(r.header("x-b"), "2");
  EXPECT_EQ(r.count("set-cookie"), 2u);
}

TEST_F(PlainUpstream, AHeadRequestsAnswerHasNoBodyAndItsConnectionIsKept) {
  RawUpstream upstream([&](tcp::socket& s, int) {
    std::string pending;
    read_request(s, pending);
    send_text(s, "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n");
    read_request(s, pending);
    send_text(s, ok("after"));
  });
  start_proxy(upstream);
  ClientRequest head = ClientRequest::get("/up/x");
  head.method = "HEAD";
  EXPECT_EQ(fetch(head).status, 200);
  EXPECT_EQ(fetch(ClientRequest::get("/up/y")).body, "after");
  EXPECT_EQ(upstream.accepted(), 1);
}

// What a broken answer gives the caller: a 502 naming the fault when no head
// could be read, a body cut short when the head went through.
TEST_F(PlainUpstream, BrokenAnswersGiveAClearErrorOrABodyCutShort) {
  struct Case {
    const char* answer;  // sent, then the connection closes
    long status;
    const char* error_part;  // in the 502's message; null when the head went through
    const char* body;        // what the caller gets when the head went through
  };
  const Case cases[] = {
      {"", 502, "closed the connection before a response head", nullptr},
      {"garbage\r\n\r\n", 502, "malformed upstream response", nullptr},
      // A head only a lenient reader takes: passed on, its body failing.
      {"HTTP/1.1 200 OK\r\nx-a: 1\r\nbad header\r\n\r\nabc", 200, nullptr, ""},
      {"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc", 200, nullptr, "abc"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n", 200, nullptr,
       "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    RawUpstream upstream([&](tcp::socket& s, int) {
      std::string pending;
      read_request(s, pending);
      send_text(s, c.answer);
    });
    start_proxy(upstream);
    const ClientResponse r = fetch(ClientRequest::post("/up/v1", "{}"));
    EXPECT_EQ(r.status, c.status);
    if (c.error_part) {
      EXPECT_NE(r.body.find(c.error_part), std::string::npos) << r.body;
    } else {
      EXPECT_NE(r.result, 0) << "the caller must see an incomplete body";
      EXPECT_EQ(r.body, c.body);
    }
    pool_.run(handle_->stop());
    handle_.reset();
  }
}

// A fault later in a body: what came before it in the same read still
// reaches the caller, then the body is cut short.
TEST_F(PlainUpstream, TheBytesBeforeAFaultInTheBodyStillGoOut) {
  std::promise<void> first_arrived;
  RawUpstream upstream([&](tcp::socket& s, int) {
    std::string pending;
    read_request(s, pending);
    send_text(s, "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n");
    first_arrived.get_future().wait();
    send_text(s, "3\r\ndef\r\nzz\r\n");
  });
  start_proxy(upstream);
  ClientRequest request = ClientRequest::post("/up/v1", "{}");
  bool first = true;
  request.on_chunk = [&](std::string_view) {
    if (std::exchange(first, false)) first_arrived.set_value();
    return true;
  };
  const ClientResponse r = fetch(request);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.result, 0) << "the caller must see an incomplete body";
  EXPECT_EQ(r.body, "abcdef");
}

TEST(PlainOrigin, ReadsPlainHttpUrlsAndLeavesTheRestToCurl) {
  struct Case {
    const char* url;
    std::optional<std::tuple<std::string, int, std::string, std::string>> origin;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/chat?x=1",
       {{"127.0.0.1", 8080, "127.0.0.1:8080", "/v1/chat?x=1"}}},
      {"HTTP://Example.com", {{"Example.com", 80, "Example.com", "/"}}},
      {"http://h:80?q", {{"h", 80, "h", "/?q"}}},
      {"http://[::1]:9/a#frag", {{"::1", 9, "[::1]:9", "/a"}}},
      {"https://h/x", std::nullopt},
      {"http://user:pw@h/x", std::nullopt},
      {"http://h:0/", std::nullopt},
      {"http://h:99999/", std::nullopt},
      {"http://h:8x/", std::nullopt},
      {"http:///x", std::nullopt},
      {"http://h/a b", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto o = plain::origin_of(c.url);
    ASSERT_EQ(o.has_value(), c.origin.has_value());
    if (!o) continue;
    EXPECT_EQ(o->host, std::get<0>(*c.origin));
    EXPECT_EQ(o->port, std::get<1>(*c.origin));
    EXPECT_EQ(o->authority, std::get<2>(*c.origin));
    EXPECT_EQ(o->target, std::get<3>(*c.origin));
  }
}

}  // namespace
}  // namespace vantora::proxy
