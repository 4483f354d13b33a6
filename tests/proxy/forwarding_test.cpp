// The forwarding suite: every case runs with the caller on HTTP/1.1 and on
// HTTP/2 with prior knowledge, against a plain HTTP/1.1 upstream and a TLS
// upstream (test CA) that negotiates h2 or http/1.1 by ALPN.

#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include "proxy/handler.hpp"
#include "proxy/server.hpp"
#include "support/http_client.hpp"
#include "support/io_pool.hpp"
#include "support/upstream.hpp"

namespace vantora::proxy {
namespace {

using test::ClientRequest;
using test::ClientResponse;
using test::Gate;
using test::HttpClient;
using test::Script;
using test::Upstream;

struct Setup {
  const char* name;
  HttpClient::Protocol caller;
  bool tls;
  bool h2_upstream;
};

void PrintTo(const Setup& setup, std::ostream* os) {
  *os << setup.name;
}

// The proxy's own error body; the messages checked here hold nothing JSON
// escapes.
std::string error_json(std::string_view message) {
  return R"({"error":{"message":")" + std::string(message) + R"(","type":"vantora"}})";
}

// A port on which nothing listens.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

class Forwarding : public testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    upstream_ = std::make_unique<Upstream>(
        Upstream::Options{.tls = GetParam().tls, .h2 = GetParam().h2_upstream});
    ProxyConfig config;
    config.port = 0;
    config.routes = {Route("up", upstream_->base_url()), Route("/other/", "http://192.0.2.1/x")};
    auto started = pool_.run(start(config, nullptr, ServerOptions{upstream_->ca_pem()}));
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

  // The upstream's protocol as these settings make it.
  std::string upstream_protocol() const {
    return GetParam().tls && GetParam().h2_upstream ? "HTTP/2" : "HTTP/1.1";
  }

  test::IoPool pool_;
  std::unique_ptr<Upstream> upstream_;
  std::optional<ProxyHandle> handle_;
  std::string base_;
  HttpClient client_{GetParam().caller};
};

TEST_P(Forwarding, ServerSentEventsArriveEventByEvent) {
  const std::vector<std::string> events = {
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n", "data: [DONE]\n\n"};
  Script script;
  script.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
  std::vector<std::shared_ptr<Gate>> gates;
  for (std::size_t i = 0; i < events.size(); ++i) {
    gates.push_back(i == 0 ? nullptr : std::make_shared<Gate>());
    script.chunks.push_back({events[i], gates.back()});
  }
  upstream_->push(script);

  test::Queue<std::string> chunks;
  ClientRequest request;
  request.method = "POST";
  request.url = "/up/v1/chat/completions";
  request.headers = {{"content-type", "application/json"}};
  request.body = R"({"model":"m","stream":true})";
  request.on_chunk = [&](std::string_view c) {
    chunks.push(std::string(c));
    return true;
  };
  auto done = std::async(std::launch::async, [&] { return fetch(request); });

  // Each event reaches the caller while the upstream still holds the next.
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (gates[i]) gates[i]->open();
    std::string seen;
    while (seen.size() < events[i].size())
      seen += chunks.pop();
    EXPECT_EQ(seen, events[i]);
  }
  const ClientResponse r = done.get();
  EXPECT_EQ(r.result, 0) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_FALSE(r.has("content-length"));
  const auto got = upstream_->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].protocol, upstream_protocol());
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1/chat/completions");
  EXPECT_EQ(got[0].body, R"({"model":"m","stream":true})");
}

TEST_P(Forwarding, ConcurrentRequestsDoNotWaitForEachOther) {
  // The first answer is held back before its head, while the client's first
  // upstream connection is still new.
  auto gate = std::make_shared<Gate>();
  Script slow = Script::text(200, "slow");
  slow.head_gate = gate;
  upstream_->push(slow);
  auto first = std::async(std::launch::async,
                          [&] { return fetch(ClientRequest::post("/up/v1/chat", "{}")); });
  upstream_->wait_received(1);

  // A second request to the same upstream is answered meanwhile.
  auto second = std::async(std::launch::async, [&] {
    HttpClient other(GetParam().caller);
    return other.fetch(ClientRequest::get(base_ + "/up/v1/models"));
  });
  // Only a guard against hanging the suite: the answer comes at once.
  const bool answered = second.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  gate->open();
  ASSERT_TRUE(answered) << "the second request waited for the first answer";
  EXPECT_EQ(second.get().body, "ok");
  EXPECT_EQ(first.get().body, "slow");
}

TEST_P(Forwarding, CallerLeavingMidStreamAbandonsTheUpstreamRequest) {
  auto gate = std::make_shared<Gate>();
  Script script;
  script.headers = {{"content-type", "text/event-stream"}};
  script.chunks.push_back({"data: first\n\n", nullptr});
  // After the caller has gone, far more than any socket buffers hold: only
  // an abandoned upstream request stops the upstream before its end.
  const std::string event = "data: " + std::string(16 * 1024, 'x') + "\n\n";
  for (int i = 0; i < 4096; ++i)
    script.chunks.push_back({event, i == 0 ? gate : nullptr});
  upstream_->push(script);

  test::Queue<std::string> chunks;
  ClientRequest request = ClientRequest::post("/up/v1/chat", "{}");
  request.on_chunk = [&](std::string_view c) {
    chunks.push(std::string(c));
    return false;  // leave after the first chunk
  };
  {
    // The client closes its connection as it goes (its destructor).
    HttpClient leaving(GetParam().caller);
    request.url = base_ + request.url;
    EXPECT_NE(leaving.fetch(request).result, 0);
  }
  EXPECT_EQ(chunks.pop(), "data: first\n\n");
  gate->open();
  EXPECT_EQ(upstream_->wait_outcomes(1).at(0), Upstream::Outcome::aborted);
}

TEST_P(Forwarding, GetWithoutBodyIsForwardedAndAnsweredByteForByte) {
  const std::string answer = R"({"object":"list","data":[{"id":"gpt-x","object":"model"}]})";
  Script script = Script::text(200, answer, "application/json");
  script.content_length = true;
  upstream_->push(script);

  const ClientResponse r = fetch(ClientRequest::get("/up/v1/models?limit=5&after="));
  EXPECT_EQ(r.result, 0) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, answer);
  EXPECT_FALSE(r.has("content-length"));
  if (GetParam().caller == HttpClient::Protocol::http1) {
    EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  }

  const auto got = upstream_->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/v1/models?limit=5&after=");
  EXPECT_EQ(got[0].body, "");
  EXPECT_FALSE(got[0].has("content-length"));
  EXPECT_FALSE(got[0].has("transfer-encoding"));
  EXPECT_EQ(got[0].header("accept"), "*/*");  // added: the caller sent none
  EXPECT_EQ(got[0].header("accept-encoding"), "identity");
}

// The path goes upstream as the caller sent it: dot segments are not
// resolved on the way (the upstream decides what they mean).
TEST_P(Forwarding, DotSegmentsInThePathReachTheUpstreamUnchanged) {
  upstream_->push(Script::text(200, "{}", "application/json"));
  const ClientResponse r = fetch(ClientRequest::get("/up/x/../../etc/passwd"));
  EXPECT_EQ(r.result, 0) << r.error;
  EXPECT_EQ(r.status, 200);
  const auto got = upstream_->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/x/../../etc/passwd");
}

// A body of `chunks` mebibytes, each filled with its own letter, and a check
// that a received body is that one, whole and in order.
constexpr std::size_t kMiB = 1 << 20;

Script lettered_body(std::size_t chunks) {
  Script script;
  script.headers = {{"content-type", "application/octet-stream"}};
  for (std::size_t i = 0; i < chunks; ++i)
    script.chunks.push_back({std::string(kMiB, static_cast<char>('a' + i % 26)), nullptr});
  return script;
}

bool is_lettered_body(std::string_view body, std::size_t chunks) {
  if (body.size() != chunks * kMiB) return false;
  for (std::size_t at = 0; at < body.size(); at += 4096)
    if (body[at] != static_cast<char>('a' + at / kMiB % 26)) return false;
  return true;
}

// A caller that stops reading holds the upstream back: the proxy pauses the
// upstream transfer instead of buffering the body, and the whole body still
// arrives once the caller reads again. Here the caller is a plain HTTP/1.1
// socket that reads nothing for a while.
TEST_P(Forwarding, ACallerThatStopsReadingHoldsTheUpstreamBack) {
  if (GetParam().caller != HttpClient::Protocol::http1) {
    GTEST_SKIP() << "the caller here is a plain HTTP/1.1 socket";
  }
  constexpr std::size_t kChunks = 64;
  upstream_->push(lettered_body(kChunks));

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket caller(io);
  caller.connect({boost::asio::ip::make_address("127.0.0.1"), handle_->addr().port()});
  const std::string request =
      "GET /up/v1/big HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n";
  boost::asio::write(caller, boost::asio::buffer(request));

  // Nothing is read: once the socket buffers on the way are full, the
  // upstream can send no more.
  const std::uint64_t held = upstream_->wait_until_quiet(std::chrono::milliseconds(300));
  EXPECT_LT(held, kChunks * kMiB / 2) << "the proxy kept reading from the upstream";

  std::string received;
  boost::system::error_code ec;
  boost::asio::read(caller, boost::asio::dynamic_buffer(received), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  EXPECT_EQ(upstream_->wait_outcomes(1), std::vector{Upstream::Outcome::completed});
  // De-chunked, the body is every byte in order.
  const auto head_end = received.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  std::string body;
  for (std::size_t at = head_end + 4;;) {
    const auto line_end = received.find("\r\n", at);
    ASSERT_NE(line_end, std::string::npos);
    const std::size_t size = std::stoul(received.substr(at, line_end - at), nullptr, 16);
    if (size == 0) break;
    body.append(received, line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  EXPECT_TRUE(is_lettered_body(body, kChunks));
}

// The same over HTTP/2: a caller whose client stops taking data holds the
// upstream back through the stream's flow control and the socket.
TEST_P(Forwarding, AnHttp2CallerThatStopsReadingHoldsTheUpstreamBack) {
  if (GetParam().caller != HttpClient::Protocol::http2) GTEST_SKIP() << "HTTP/2 callers only";
  constexpr std::size_t kChunks = 64;
  upstream_->push(lettered_body(kChunks));

  // The client's thread blocks in its first chunk until `resume` opens.
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  std::string body;
  ClientRequest request = ClientRequest::get(base_ + "/up/v1/big");
  request.on_chunk = [&](std::string_view c) {
    body.append(c);
    resumed.wait();
    return true;
  };
  auto done = std::async(std::launch::async, [&] { return client_.fetch(request); });

  const std::uint64_t held = upstream_->wait_until_quiet(std::chrono::milliseconds(300));
  EXPECT_LT(held, kChunks * kMiB / 2) << "the proxy kept reading from the upstream";
  resume.set_value();
  const ClientResponse r = done.get();
  EXPECT_EQ(r.result, 0) << r.error;
  EXPECT_EQ(upstream_->wait_outcomes(1), std::vector{Upstream::Outcome::completed});
  EXPECT_TRUE(is_lettered_body(body, kChunks));
}

// Requests one after another reuse the upstream client's handles: nothing of
// one request's method or body carries over to the next.
TEST_P(Forwarding, MethodsAndBodiesDoNotCarryOverBetweenRequests) {
  struct Step {
    const char* method;
    std::optional<std::string> body;
  };
  // Each method follows one that sets curl's options differently: a body
  // after a HEAD, a plain GET after a custom method, a HEAD after a body.
  const Step steps[] = {{"POST", "{\"a\":1}"},    {"HEAD", std::nullopt},    {"PUT", "put body"},
                        {"DELETE", std::nullopt}, {"GET", std::nullopt},     {"PATCH", "p"},
                        {"HEAD", std::nullopt},   {"OPTIONS", std::nullopt}, {"GET", std::nullopt}};
  for (const Step& step : steps) {
    upstream_->push(Script::text(200, "ok"));
    ClientRequest request = ClientRequest::get("/up/v1/thing");
    request.method = step.method;
    request.body = step.body;
    request.url = base_ + request.url;
    // A client per request: curl 7.88 cannot reuse an h2c connection for a
    // second request (it fails with a framing error, against any server).
    HttpClient client(GetParam().caller);
    const ClientResponse r = client.fetch(request);
    EXPECT_EQ(r.result, 0) << step.method << ": " << r.error;
    EXPECT_EQ(r.status, 200) << step.method;
    EXPECT_EQ(r.body, std::string_view(step.method) == "HEAD" ? "" : "ok") << step.method;
  }
  const auto got = upstream_->received();
  ASSERT_EQ(got.size(), std::size(steps));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, steps[i].method) << i;
    EXPECT_EQ(got[i].body, steps[i].body.value_or("")) << i;
    if (!steps[i].body) {
      EXPECT_FALSE(got[i].has("content-length")) << i;
    }
  }
}

TEST_P(Forwarding, HopByHopHeadersAreDroppedAndTheRestKeptInOrder) {
  Script script;
  script.status = 201;
  script.headers = {{"content-type", "application/json"},
                    {"x-resp", "a"},
                    {"set-cookie", "s=1; Path=/"},
                    {"x-resp", "b"},
                    {"content-encoding", "gzip"}};
  if (upstream_protocol() == "HTTP/1.1") script.headers.push_back({"keep-alive", "timeout=5"});
  script.chunks.push_back({std::string("\x1f\x8b\x08\x00raw", 7), nullptr});
  upstream_->push(script);

  ClientRequest request;
  request.method = "POST";
  request.url = "/up/v1/messages";
  request.headers = {{"Authorization", "Bearer sk-test-0123456789abcdef"},
                     {"x-api-key", "key-abcdefghijkl"},
                     {"accept", "application/json"},
                     {"accept-encoding", "gzip, br"},
                     {"x-dup", "1"},
                     {"proxy-authorization", "Basic Zm9vOmJhcg=="},
                     {"x-dup", "2"},
                     {"content-type", "application/json"}};
  if (GetParam().caller == HttpClient::Protocol::http1) {
    request.headers.push_back({"te", "trailers"});
    request.headers.push_back({"connection", "keep-alive"});
    request.headers.push_back({"keep-alive", "timeout=5"});
  }
  request.body = "{}";
  const ClientResponse r = fetch(request);
  EXPECT_EQ(r.result, 0) << r.error;
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, std::string("\x1f\x8b\x08\x00raw", 7));  // not decompressed

  const auto got = upstream_->received();
  ASSERT_EQ(got.size(), 1u);
  const auto& up = got[0];
  EXPECT_EQ(up.header("authorization"), "Bearer sk-test-0123456789abcdef");
  EXPECT_EQ(up.header("x-api-key"), "key-abcdefghijkl");
  EXPECT_EQ(up.header("accept"), "application/json");
  EXPECT_EQ(up.header("accept-encoding"), "identity");
  for (const char* dropped : {"te", "connection", "keep-alive", "proxy-authorization"})
    EXPECT_FALSE(up.has(dropped)) << dropped;
  std::vector<std::string> dups;
  std::vector<std::string> order;
  for (const auto& [n, v] : up.headers) {
    if (n == "x-dup") dups.push_back(v);
    if (n == "authorization" || n == "x-api-key" || n == "x-dup") order.push_back(n);
  }
  EXPECT_EQ(dups, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(order, (std::vector<std::string>{"authorization", "x-api-key", "x-dup", "x-dup"}));

  std::vector<std::string> resp;
  for (const auto& [n, v] : r.headers)
    if (n == "x-resp") resp.push_back(v);
  EXPECT_EQ(resp, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.header("set-cookie"), "s=1; Path=/");
  EXPECT_EQ(r.header("content-encoding"), "gzip");
  EXPECT_FALSE(r.has("keep-alive"));
  EXPECT_FALSE(r.has("content-length"));
}

TEST_P(Forwarding, BodyOfSixtyFourMebibytesPassesAndOneByteMoreIs413) {
  std::string body(kRequestBodyLimit, 'a');
  body.front() = '{';
  body.back() = '}';
  upstream_->push(Script::text(200, "ok"));
  ClientRequest request = ClientRequest::post("/up/v1/files", "");
  request.body = body;
  ClientResponse r = fetch(request);
  EXPECT_EQ(r.result, 0) << r.error;
  EXPECT_EQ(r.status, 200);
  auto got = upstream_->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].body == body) << "upstream got " << got[0].body.size() << " bytes";

  // One byte more: answered 413 whether the caller waits for a 100 Continue
  // (curl's default for large bodies) or sends the whole body at once.
  body.push_back('!');
  request.body = body;
  request.url = base_ + "/up/v1/files";
  for (bool expect_continue : {true, false}) {
    request.headers.clear();
    if (!expect_continue) request.headers.push_back({"Expect:", ""});
    HttpClient fresh(GetParam().caller);  // curl 7.88 cannot reuse this h2c connection
    r = fresh.fetch(request);
    EXPECT_EQ(r.status, 413) << r.error << (expect_continue ? " (100-continue)" : "");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, error_json("could not read request body: length limit exceeded"));
  }
  EXPECT_EQ(upstream_->received().size(), 1u);  // nothing more went upstream
}

TEST_P(Forwarding, UnknownPrefixGives404ListingTheRoutes) {
  const ClientResponse r = fetch(ClientRequest::post("/nope/v1/chat?x=1", "{}"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, error_json("No route for '/nope/v1/chat'. Prefix the path with a route, or "
                               "send an 'x-upstream-base' header. Routes: /up -> " +
                               upstream_->base_url() + ", //other/ -> http://192.0.2.1/x"));
  EXPECT_TRUE(upstream_->received().empty());
}

TEST_P(Forwarding, UnreachableUpstreamBaseGives502WithTheMaskedUrl) {
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
  ClientRequest request = ClientRequest::get("/v1/models?key=sk-secret-9876&alt=sse");
  request.headers = {{"x-upstream-base", base}};
  const ClientResponse r = fetch(request);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.header("content-type"), "application/json");
  const auto error = boost::json::parse(r.body).at("error");
  EXPECT_EQ(error.at("type").as_string(), "vantora");
  const std::string message(error.at("message").as_string());
  const std::string expected = "upstream request to " + base +
                               "/v1/models?key=\u2022\u2022\u2022\u20229876&alt=sse failed: ";
  EXPECT_EQ(message.substr(0, expected.size()), expected);
  EXPECT_GT(message.size(), expected.size());  // the client's error text follows
  EXPECT_EQ(r.body.find("sk-secret"), std::string::npos);
}

TEST_P(Forwarding, UpstreamErrorStatusPassesThrough) {
  Script script = Script::text(500, R"({"error":{"message":"overloaded"}})", "application/json");
  script.headers.push_back({"x-request-id", "req-1"});
  upstream_->push(script);
  const ClientResponse r = fetch(ClientRequest::post("/up/v1/chat", "{}"));
  EXPECT_EQ(r.result, 0) << r.error;
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":{"message":"overloaded"}})");
  EXPECT_EQ(r.header("x-request-id"), "req-1");
}

TEST_P(Forwarding, UpstreamResetMidStreamCutsTheCallersBodyShort) {
  Script script;
  script.headers = {{"content-type", "text/event-stream"}};
  auto cut = std::make_shared<Gate>();
  script.chunks = {{"data: {\"a\":1}\n\n", nullptr}, {"", cut}};
  script.reset = true;
  upstream_->push(script);
  test::Queue<std::string> chunks;
  ClientRequest request = ClientRequest::post("/up/v1/chat", "{}");
  request.on_chunk = [&](std::string_view c) {
    chunks.push(std::string(c));
    return true;
  };
  auto done = std::async(std::launch::async, [&] { return fetch(request); });
  EXPECT_EQ(chunks.pop(), "data: {\"a\":1}\n\n");
  cut->open();  // the upstream resets its connection (its stream over HTTP/2)
  const ClientResponse r = done.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.result, 0) << "the caller must see an incomplete body";
  EXPECT_EQ(r.body, "data: {\"a\":1}\n\n");
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, Forwarding,
    testing::Values(Setup{"http1_to_plain", HttpClient::Protocol::http1, false, false},
                    Setup{"h2c_to_plain", HttpClient::Protocol::http2, false, false},
                    Setup{"http1_to_tls_h2", HttpClient::Protocol::http1, true, true},
                    Setup{"h2c_to_tls_h2", HttpClient::Protocol::http2, true, true},
                    Setup{"h2c_to_tls_http1", HttpClient::Protocol::http2, true, false}),
    [](const testing::TestParamInfo<Setup>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantora::proxy
