// What the proxy lets in: requests from web pages (Origin and preflights),
// malformed heads and targets, credentials that would follow a changed
// route, and request bodies past the server-wide cap. With real local
// upstreams, real sockets and a small capturing sink standing in for the
// store, so that every refusal shows what would be recorded.

#include <future>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include "proxy/client.hpp"
#include "proxy/handler.hpp"
#include "proxy/mask.hpp"
#include "proxy/server.hpp"
#include "proxy/url.hpp"
#include "support/h2_raw.hpp"
#include "support/http_client.hpp"
#include "support/io_pool.hpp"
#include "support/log_capture.hpp"
#include "support/upstream.hpp"

namespace vantora::proxy {
namespace {

using test::ClientRequest;
using test::ClientResponse;
using test::Gate;
using test::HttpClient;
using test::Script;
using test::Upstream;

// Keeps what the proxy hands to its sink.
class CaptureSink final : public ExchangeSink {
 public:
  std::unique_ptr<ExchangeObserver> open(RequestInfo info,
                                         std::chrono::steady_clock::time_point) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(std::move(info));
    return std::make_unique<Quiet>();
  }
  void refuse(Refusal refusal) override {
    std::lock_guard lock(mutex_);
    refusals_.push_back(std::move(refusal));
  }
  std::vector<RequestInfo> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<Refusal> refusals() const {
    std::lock_guard lock(mutex_);
    return refusals_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    opened_.clear();
    refusals_.clear();
  }

 private:
  struct Quiet final : ExchangeObserver {
    void on_headers(std::uint16_t, text::HeaderPairs) override {}
    void on_chunk(std::string_view) override {}
    void finish(Outcome) override {}
  };
  mutable std::mutex mutex_;
  std::vector<RequestInfo> opened_;
  std::vector<Refusal> refusals_;
};

// The request body cap across connections, lowered for the tests.
constexpr std::size_t kTestBodyCap = 16 * 1024 * 1024;

std::string error_message(const std::string& body) {
  return std::string(boost::json::parse(body).at("error").at("message").as_string());
}

std::string value_of(const text::HeaderPairs& pairs, std::string_view name) {
  for (const auto& [n, v] : pairs)
    if (n == name) return v;
  return "";
}

class FrontDoor : public testing::TestWithParam<HttpClient::Protocol> {
 protected:
  void SetUp() override {
    ProxyConfig config;
    config.port = 0;
    config.routes = {Route("up", a_.base_url())};
    config.allowed_origins = {"https://App.Example.dev"};
    ServerOptions options;
    options.max_buffered_bodies = kTestBodyCap;
    auto started = pool_.run(start(config, sink_, options));
    ASSERT_TRUE(started) << started.error().message;
    handle_.emplace(std::move(*started));
    base_ = "http://127.0.0.1:" + std::to_string(handle_->addr().port());
  }
  void TearDown() override {
    if (handle_) pool_.run(handle_->stop());
  }

  ClientResponse fetch(std::string method, std::string path, test::Headers headers,
                       std::optional<std::string> body = std::nullopt) {
    ClientRequest r;
    r.method = std::move(method);
    r.url = base_ + path;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return HttpClient(GetParam()).fetch(r);
  }

  test::IoPool pool_;
  Upstream a_;
  Upstream b_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::optional<ProxyHandle> handle_;
  std::string base_;
};

TEST_P(FrontDoor, RequestsFromForeignWebPagesGet403AndGoNowhere) {
  struct Case {
    std::string origin;  // "" sends none
    std::string fetch_site;
  };
  const Case cases[] = {
      {"https://evil.example", ""},
      {"https://evil.example", "same-origin"},
      {"null", ""},
      {"http://127.0.0.1.evil.example", ""},
      {"http://localhost.evil.example:5173", ""},
      {"https://localhost:5173", ""},
      {"http://localhost:x", ""},
      {"https://app.example.dev:8443", ""},
      {"", "cross-site"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " / " + c.fetch_site);
    sink_->clear();
    test::Headers headers = {{"content-type", "text/plain"}};
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    if (!c.fetch_site.empty()) headers.emplace_back("Sec-Fetch-Site", c.fetch_site);
    const ClientResponse r = fetch("POST", "/up/v1/chat/completions", headers, "{}");
    EXPECT_EQ(r.status, 403);
    const std::string message = error_message(r.body);
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_NE(message.find(c.origin.empty() ? "cross-site" : "allowed_origins"), std::string::npos)
        << message;
    const auto refusals = sink_->refusals();
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].kind, RefusalKind::origin);
    EXPECT_EQ(refusals[0].status, 403);
    EXPECT_EQ(refusals[0].reason, message);
    EXPECT_EQ(refusals[0].method, "POST");
    EXPECT_EQ(refusals[0].path, "/up/v1/chat/completions");
    EXPECT_EQ(refusals[0].origin,
              c.origin.empty() ? std::nullopt : std::optional<std::string>(c.origin));
    EXPECT_TRUE(sink_->opened().empty());
  }
  EXPECT_TRUE(a_.received().empty()) << "nothing was forwarded";
}

TEST_P(FrontDoor, LoopbackAndListedOriginsAreAnsweredWithTheProxysOwnCorsHeaders) {
  const std::string allowed[] = {
      "http://localhost:5173", "http://127.0.0.1",        "http://[::1]:8080",
      "HTTP://LOCALHOST:3000", "https://app.example.dev",
  };
  Script answer = Script::text(200, "ok");
  answer.headers.emplace_back("access-control-allow-origin", "*");
  answer.headers.emplace_back("Access-Control-Allow-Credentials", "true");
  answer.headers.emplace_back("x-kept", "1");
  for (const auto& origin : allowed) {
    SCOPED_TRACE(origin);
    a_.push(answer);
    const ClientResponse r = fetch("POST", "/up/v1/x", {{"Origin", origin}}, "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(r.count("access-control-allow-origin"), 1u);
    EXPECT_EQ(r.header("access-control-allow-origin"), origin);
    EXPECT_EQ(r.header("vary"), "Origin");
    EXPECT_FALSE(r.has("access-control-allow-credentials")) << "the upstream's CORS is dropped";
    EXPECT_EQ(r.header("x-kept"), "1");
  }
  EXPECT_EQ(a_.received().size(), std::size(allowed));
  EXPECT_TRUE(sink_->refusals().empty());

  // Without an Origin (SDKs in Node) the upstream's headers pass unchanged;
  // Sec-Fetch-Mode alone, as Node's fetch sends it, changes nothing.
  a_.push(answer);
  const ClientResponse plain = fetch("POST", "/up/v1/x", {{"Sec-Fetch-Mode", "cors"}}, "{}");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("access-control-allow-origin"), "*");
  EXPECT_EQ(plain.header("access-control-allow-credentials"), "true");
  EXPECT_FALSE(plain.has("vary"));
}

TEST_P(FrontDoor, PreflightsAreAnsweredByTheProxyAndNeverForwarded) {
  const ClientResponse ok =
      fetch("OPTIONS", "/up/v1/chat/completions",
            {{"Origin", "http://localhost:5173"},
             {"Access-Control-Request-Method", "POST"},
             {"Access-Control-Request-Headers", "authorization, content-type"}});
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.header("access-control-allow-origin"), "http://localhost:5173");
  EXPECT_EQ(ok.header("vary"), "Origin");
  EXPECT_EQ(ok.header("access-control-allow-methods"), "POST");
  EXPECT_EQ(ok.header("access-control-allow-headers"), "authorization, content-type");
  EXPECT_EQ(ok.header("access-control-max-age"), "600");
  EXPECT_TRUE(ok.body.empty());

  const ClientResponse bare =
      fetch("OPTIONS", "/up/v1/x",
            {{"Origin", "https://app.example.dev"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(bare.status, 204);
  EXPECT_EQ(bare.header("access-control-allow-methods"), "GET");
  EXPECT_FALSE(bare.has("access-control-allow-headers")) << "none were asked for";

  const ClientResponse foreign =
      fetch("OPTIONS", "/up/v1/x",
            {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_FALSE(foreign.has("access-control-allow-origin"));
  const auto refusals = sink_->refusals();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].kind, RefusalKind::origin);
  EXPECT_EQ(refusals[0].method, "OPTIONS");

  EXPECT_TRUE(a_.received().empty()) << "no preflight was forwarded";
  EXPECT_TRUE(sink_->opened().empty());
}

TEST_P(FrontDoor, MalformedHeadsGet400AndAreRecordedAsRefusals) {
  struct Case {
    const char* name;
    test::Headers headers;
    std::string reason;
  };
  const std::string up = "x-upstream-base";
  const Case cases[] = {
      {"two upstream bases", {{up, a_.base_url()}, {up, b_.base_url()}}, "more than one"},
      {"a port past 65535", {{"Host", "127.0.0.1:99999"}}, "no valid port"},
      {"port 0", {{"Host", "localhost:0"}}, "no valid port"},
      {"a port that is no number", {{"Host", "127.0.0.1:x"}}, "no valid port"},
      {"an IPv6 port past 65535", {{"Host", "[::1]:65536"}}, "no valid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->clear();
    test::Headers headers = c.headers;
    headers.emplace_back("Authorization", "Bearer sk-secret-abcdefgh1234");
    const ClientResponse r = fetch("POST", "/up/v1/x", headers, "{}");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(error_message(r.body).find(c.reason), std::string::npos) << r.body;
    const auto refusals = sink_->refusals();
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].kind, RefusalKind::bad_request);
    EXPECT_EQ(refusals[0].status, 400);
    EXPECT_EQ(value_of(refusals[0].headers, "authorization"), std::string(kMaskMark) + "1234");
  }
  EXPECT_TRUE(a_.received().empty());
  EXPECT_TRUE(b_.received().empty());
  EXPECT_TRUE(sink_->opened().empty());
}

TEST_P(FrontDoor, EachRefusalIsRecordedWithItsKindAndMaskedHeaders) {
  struct Case {
    const char* path;
    test::Headers headers;
    RefusalKind kind;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"/nowhere/v1/x", {}, RefusalKind::no_route, 404},
      {"/up/v1/x", {{"Host", "rebind.example"}}, RefusalKind::host, 421},
      {"/up/v1/x", {{"Origin", "https://evil.example"}}, RefusalKind::origin, 403},
  };
  test::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    sink_->clear();
    test::Headers headers = c.headers;
    headers.emplace_back("x-api-key", "sk-ant-secret-987654321");
    const ClientResponse r = fetch("GET", std::string(c.path) + "?key=sk-query-secret-55", headers);
    EXPECT_EQ(r.status, c.status);
    const auto refusals = sink_->refusals();
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].kind, c.kind);
    EXPECT_EQ(refusals[0].status, c.status);
    EXPECT_EQ(refusals[0].reason, error_message(r.body));
    EXPECT_EQ(refusals[0].method, "GET");
    EXPECT_EQ(refusals[0].path, c.path);
    EXPECT_EQ(value_of(refusals[0].headers, "x-api-key"), std::string(kMaskMark) + "4321");
    // One info line with the reason, the path without its query.
    const auto line = log.wait_for("refused GET " + std::string(c.path) + ": " +
                                   std::to_string(c.status) + " " + refusals[0].reason);
    ASSERT_TRUE(line) << "no log line for the refusal";
    EXPECT_NE(line->find(" info [proxy] "), std::string::npos) << *line;
  }
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("sk-ant-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("sk-query-secret"), std::string::npos) << line;
  }
  EXPECT_TRUE(a_.received().empty());
}

TEST_P(FrontDoor, CredentialsGoOnlyToTheOriginTheyWereFirstSentTo) {
  const std::string a_origin = *url_origin(a_.base_url());
  const std::string b_origin = *url_origin(b_.base_url());
  // The route moves from A to B between the first send and this one.
  handle_->set_routes({Route("up", b_.base_url())});
  const test::Headers credentials = {
      {"Authorization", "Bearer sk-live-abcdefgh1234"},
      {"x-api-key", "sk-ant-abcdefgh5678"},
      {"content-type", "application/json"},
  };
  auto send = [&](const std::string& first_origin) {
    test::Headers headers = credentials;
    headers.emplace_back(std::string(kCredentialOriginHeader), first_origin);
    return fetch("POST", "/up/v1/x?alt=sse&key=AIzaSECRET99&n=1", headers, "{}");
  };

  EXPECT_EQ(send(a_origin).status, 200);
  auto got = b_.wait_received(1);
  EXPECT_FALSE(got[0].has("authorization"));
  EXPECT_FALSE(got[0].has("x-api-key"));
  EXPECT_FALSE(got[0].has(kCredentialOriginHeader)) << "the header itself is never forwarded";
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[0].target, "/v1/x?alt=sse&n=1");
  auto opened = sink_->opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].secret_headers.empty()) << "nothing was sent that a resend could reuse";
  EXPECT_EQ(opened[0].secret_url.find("AIzaSECRET99"), std::string::npos);

  EXPECT_EQ(send(b_origin).status, 200);
  got = b_.wait_received(2);
  EXPECT_EQ(got[1].header("authorization"), "Bearer sk-live-abcdefgh1234");
  EXPECT_EQ(got[1].header("x-api-key"), "sk-ant-abcdefgh5678");
  EXPECT_FALSE(got[1].has(kCredentialOriginHeader));
  EXPECT_EQ(got[1].target, "/v1/x?alt=sse&key=AIzaSECRET99&n=1");

  // Userinfo in an x-upstream-base pointing elsewhere stays behind too.
  const std::string with_user = "http://user:pa55word@127.0.0.1:" + std::to_string(b_.port());
  EXPECT_EQ(
      fetch("GET", "/v1/y",
            {{"x-upstream-base", with_user}, {std::string(kCredentialOriginHeader), a_origin}})
          .status,
      200);
  got = b_.wait_received(3);
  EXPECT_FALSE(got[2].has("authorization")) << got[2].header("authorization");
  EXPECT_TRUE(a_.received().empty());
}

TEST_P(FrontDoor, CredentialsInsideAnUpstreamBaseAreMaskedEverywhere) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(closed.local_endpoint().port());
  const std::string base = "http://user:SECRETPASS1@127.0.0.1:" + port + "/b?key=SECRETKEY99";
  closed.close();
  const ClientResponse r =
      fetch("GET", "/v1/models",
            {{"x-upstream-base", base}, {"x-amz-security-token", "FwoGZXIvYXdzEXAMPLE"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.find("SECRETPASS1"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("SECRETKEY99"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(std::string(kMaskMark)), std::string::npos) << r.body;

  const auto opened = sink_->opened();
  ASSERT_EQ(opened.size(), 1u);
  const RequestInfo& info = opened[0];
  EXPECT_EQ(info.upstream_url.find("SECRET"), std::string::npos) << info.upstream_url;
  const std::string mark(kMaskMark);
  // The path is appended to the base as it stands, after its query.
  EXPECT_EQ(info.upstream_url,
            "http://" + mark + "ASS1@127.0.0.1:" + port + "/b?key=" + mark + "dels");
  EXPECT_EQ(value_of(info.headers, "x-upstream-base"),
            "http://" + mark + "ASS1@127.0.0.1:" + port + "/b?key=" + mark + "EY99");
  EXPECT_EQ(value_of(info.headers, "x-amz-security-token"), std::string(kMaskMark) + "MPLE");
  EXPECT_EQ(value_of(info.secret_headers, "x-upstream-base"), base) << "kept for a resend";
  EXPECT_EQ(value_of(info.secret_headers, "x-amz-security-token"), "FwoGZXIvYXdzEXAMPLE");
}

TEST_P(FrontDoor, BodiesPastTheServerWideCapGet503AndNothingElseIsLost) {
  const std::string twelve_mib(12 * 1024 * 1024, 'x');
  auto gate = std::make_shared<Gate>();
  Script held = Script::text(200, "first");
  held.head_gate = gate;
  a_.push(held);
  // The first upload is held upstream: its body still counts.
  auto first = std::async(std::launch::async, [&] {
    return fetch("POST", "/up/v1/a", {{"Expect:", ""}}, twelve_mib);
  });
  a_.wait_received(1);

  const ClientResponse busy = fetch("POST", "/up/v1/b", {{"Expect:", ""}}, twelve_mib);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("retry-after"), "1");
  const std::string message = error_message(busy.body);
  EXPECT_EQ(message.find('\n'), std::string::npos);
  EXPECT_NE(message.find(std::to_string(kTestBodyCap)), std::string::npos) << message;
  const auto refusals = sink_->refusals();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].kind, RefusalKind::body_cap);
  EXPECT_EQ(refusals[0].status, 503);
  EXPECT_EQ(refusals[0].path, "/up/v1/b");

  gate->open();
  const ClientResponse done = first.get();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "first");
  // Once the first body has gone upstream, the room is there again.
  const ClientResponse later = fetch("POST", "/up/v1/c", {{"Expect:", ""}}, twelve_mib);
  EXPECT_EQ(later.status, 200);
  const auto got = a_.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body.size(), twelve_mib.size());
  EXPECT_EQ(got[1].target, "/v1/c");
}

INSTANTIATE_TEST_SUITE_P(Callers, FrontDoor,
                         testing::Values(HttpClient::Protocol::http1, HttpClient::Protocol::http2),
                         [](const auto& info) {
                           return info.param == HttpClient::Protocol::http1 ? "http1" : "h2c";
                         });

// ---------------------------------------------------------------------------
// What only a hand-made HTTP/2 head or HTTP/1.1 byte stream can carry.

class RawFrontDoor : public testing::Test {
 protected:
  void SetUp() override {
    ProxyConfig config;
    config.port = 0;
    config.routes = {Route("up", a_.base_url())};
    auto started = pool_.run(start(config, sink_));
    ASSERT_TRUE(started) << started.error().message;
    handle_.emplace(std::move(*started));
  }
  void TearDown() override {
    if (handle_) pool_.run(handle_->stop());
  }
  std::uint16_t port() const { return handle_->addr().port(); }

  // Sends bytes over HTTP/1.1 and reads until the proxy closes.
  std::string raw_http1(std::string_view bytes) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port()});
    timeval tv{20, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    asio::write(socket, asio::buffer(bytes));
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  test::IoPool pool_;
  Upstream a_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::optional<ProxyHandle> handle_;
};

TEST_F(RawFrontDoor, AnHttp2AuthorityThatDisagreesWithHostResetsTheStream) {
  const test::H2Answer r = test::h2_raw_request(port(), {{":method", "GET"},
                                                         {":scheme", "http"},
                                                         {":authority", "evil.example"},
                                                         {":path", "/up/v1/models"},
                                                         {"host", "127.0.0.1"}});
  EXPECT_TRUE(r.reset);
  EXPECT_EQ(r.reset_code, static_cast<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR));
  EXPECT_EQ(r.status, 0);
  const auto refusals = sink_->refusals();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].kind, RefusalKind::authority);
  EXPECT_EQ(refusals[0].status, 400);
  EXPECT_NE(refusals[0].reason.find("evil.example"), std::string::npos);

  // Agreeing, whatever the letter case, they are served.
  const test::H2Answer same = test::h2_raw_request(port(), {{":method", "GET"},
                                                            {":scheme", "http"},
                                                            {":authority", "LocalHost"},
                                                            {":path", "/up/v1/models"},
                                                            {"host", "localhost"}});
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(a_.received().size(), 1u) << "only the agreeing request was forwarded";
}

TEST_F(RawFrontDoor, AnHttp2AuthorityWithABadPortGets400) {
  for (const std::string authority : {"127.0.0.1:99999", "localhost:0"}) {
    SCOPED_TRACE(authority);
    const test::H2Answer r = test::h2_raw_request(
        port(),
        {{":method", "GET"}, {":scheme", "http"}, {":authority", authority}, {":path", "/up/x"}});
    EXPECT_EQ(r.status, 400);
  }
  EXPECT_TRUE(a_.received().empty());
}

TEST_F(RawFrontDoor, AnHttp2PathWithControlCharactersGoesNowhere) {
  for (const std::string path : {"/up/a\x01"
                                 "b",
                                 "/up/a\x7f"
                                 "b",
                                 "/up/a\x1b[2Jb"}) {
    SCOPED_TRACE(path);
    const test::H2Answer r = test::h2_raw_request(
        port(),
        {{":method", "GET"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}});
    // nghttp2 resets such a stream itself; the handler answers 400 to any
    // that gets through.
    EXPECT_TRUE(r.status == 400 || r.reset) << r.status;
  }
  EXPECT_TRUE(a_.received().empty()) << "no request line was built from such a path";
}

// A request body that is already complete.
class NoBody final : public RequestBody {
 public:
  boost::asio::awaitable<Result<std::string>> read_all(std::size_t) override {
    co_return std::string();
  }
  void release_buffered() override {}
};

// Both parsers refuse most control characters in a target before the
// handler runs; the handler's own check keeps any that reach it from ever
// becoming an upstream request line, whatever front end hands it over.
TEST(Handler, ATargetWithControlCharactersIsRefusedBeforeAnyRequestLine) {
  test::IoPool pool(1);
  Upstream upstream;
  auto sink = std::make_shared<CaptureSink>();
  const auto shared = std::shared_ptr<ServerContext>(new ServerContext{
      sink, RouteTable({Route("up", upstream.base_url())}), {}, {}, {}, BodyBudget(kTestBodyCap)});
  auto client = UpstreamClient::create(pool.io().get_executor(), ServerOptions{});
  ASSERT_TRUE(client) << client.error().message;
  const std::string targets[] = {"/up/a\r\nx-injected: 1", "/up/a\x01", "/up/a\x7f", "/up/a?q=\t"};
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    NoBody body;
    InboundRequest request;
    request.method = "GET";
    request.target = target;
    request.headers.append("host", "127.0.0.1");
    request.body = &body;
    const Response r = pool.run(handle(shared, *client, request));
    EXPECT_EQ(r.status, 400);
  }
  EXPECT_TRUE(upstream.received().empty());
  const auto refusals = sink->refusals();
  ASSERT_EQ(refusals.size(), std::size(targets));
  for (const auto& r : refusals)
    EXPECT_EQ(r.kind, RefusalKind::bad_request);
  EXPECT_TRUE(sink->opened().empty());
}

TEST_F(RawFrontDoor, RefusalsOfHttp1BodiesAndHeadsAreRecorded) {
  test::LogCapture log;
  const std::string too_large =
      raw_http1("POST /up/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 67108865\r\n\r\n");
  EXPECT_TRUE(too_large.starts_with("HTTP/1.1 413 ")) << too_large;
  const std::string malformed = raw_http1(
      "POST /up/y HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_TRUE(malformed.starts_with("HTTP/1.1 400 ")) << malformed;
  const std::string absolute = raw_http1(
      "GET http://user:SECRETPW1@127.0.0.1/nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Connection: close\r\n\r\n");
  EXPECT_TRUE(absolute.starts_with("HTTP/1.1 404 ")) << absolute;
  EXPECT_EQ(absolute.find("SECRETPW1"), std::string::npos) << absolute;
  const std::string no_host =
      raw_http1("DELETE /up/z HTTP/1.1\r\nX-Api-Key: sk-abcdefgh4321\r\n\r\n");
  EXPECT_TRUE(no_host.starts_with("HTTP/1.1 400 ")) << no_host;

  const auto refusals = sink_->refusals();
  ASSERT_EQ(refusals.size(), 4u);
  EXPECT_EQ(refusals[0].kind, RefusalKind::too_large);
  EXPECT_EQ(refusals[0].status, 413);
  EXPECT_EQ(refusals[0].path, "/up/x");
  EXPECT_EQ(refusals[1].kind, RefusalKind::bad_request);
  EXPECT_EQ(refusals[1].status, 400);
  EXPECT_EQ(refusals[2].kind, RefusalKind::no_route);
  EXPECT_EQ(refusals[2].path.find("SECRETPW1"), std::string::npos) << refusals[2].path;
  EXPECT_EQ(refusals[2].reason.find("SECRETPW1"), std::string::npos);
  EXPECT_EQ(refusals[3].kind, RefusalKind::bad_request);
  EXPECT_EQ(refusals[3].reason, "missing Host header");
  EXPECT_EQ(refusals[3].method, "DELETE");
  EXPECT_EQ(refusals[3].path, "/up/z");
  EXPECT_EQ(value_of(refusals[3].headers, "x-api-key"), std::string(kMaskMark) + "4321");
  EXPECT_TRUE(a_.received().empty());
  EXPECT_TRUE(sink_->opened().empty());
  // Each is logged with its reason, and the credentials stay out of the log.
  for (const auto& r : refusals) {
    EXPECT_TRUE(log.wait_for("refused " + r.method + " " + r.path + ": " +
                             std::to_string(r.status) + " " + r.reason))
        << r.reason;
  }
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("SECRETPW1"), std::string::npos) << line;
    EXPECT_EQ(line.find("abcdefgh4321"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vantora::proxy
