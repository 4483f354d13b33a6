// Starting, stopping and reconfiguring a running proxy server.

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include "proxy/client.hpp"
#include "proxy/server.hpp"
#include "support/http_client.hpp"
#include "support/io_pool.hpp"
#include "support/upstream.hpp"

namespace vantora::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test::ClientRequest;
using test::ClientResponse;
using test::Gate;
using test::HttpClient;
using test::Script;
using test::Upstream;

ProxyConfig config_for(const Upstream& upstream, std::uint16_t port = 0) {
  ProxyConfig config;
  config.port = port;
  config.routes = {Route("up", upstream.base_url())};
  return config;
}

std::string url(const ProxyHandle& h, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(h.addr().port()) + std::string(path);
}

// Connects to the port until the connection is refused. Each connection is
// half-closed at once, so it ends whatever the server did with it: one the
// server accepted is closed by it; one still in the listen queue is reset
// when the listener closes; and one whose handshake the closing listener
// dropped half-way, which the kernel leaves established with no peer and
// nothing to tell it so, is reset when the FIN reaches the closed port.
void wait_until_refused(std::uint16_t port) {
  asio::io_context io;
  for (;;) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec == asio::error::connection_reset) continue;
    if (ec) {
      EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
      return;
    }
    s.shutdown(tcp::socket::shutdown_send, ec);
    char c;
    asio::read(s, asio::buffer(&c, 1), ec);  // returns at the close or the reset
  }
}

class Lifecycle : public testing::TestWithParam<HttpClient::Protocol> {
 protected:
  test::IoPool pool_;
  Upstream upstream_;
};

TEST_P(Lifecycle, StopDuringAStreamWaitsForItsEndAndRefusesNewConnections) {
  auto started = pool_.run(start(config_for(upstream_), nullptr));
  ASSERT_TRUE(started) << started.error().message;
  ProxyHandle handle = std::move(*started);

  auto gate = std::make_shared<Gate>();
  Script script;
  script.headers = {{"content-type", "text/event-stream"}};
  script.chunks = {{"data: 1\n\n", nullptr}, {"data: 2\n\n", gate}};
  upstream_.push(script);

  test::Queue<std::string> chunks;
  ClientRequest request = ClientRequest::get(url(handle, "/up/stream"));
  request.on_chunk = [&](std::string_view c) {
    chunks.push(std::string(c));
    return true;
  };
  HttpClient client(GetParam());
  auto done = std::async(std::launch::async, [&] { return client.fetch(request); });
  EXPECT_EQ(chunks.pop(), "data: 1\n\n");

  const std::uint16_t port = handle.addr().port();
  auto stopped = pool_.spawn(handle.stop());
  wait_until_refused(port);
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "stop returned while a stream was in progress";

  gate->open();
  const ClientResponse r = done.get();
  EXPECT_EQ(r.result, 0) << r.error;
  EXPECT_EQ(r.body, "data: 1\n\ndata: 2\n\n");
  stopped.get();
}

TEST_P(Lifecycle, StopWithIdleKeepAliveConnectionsReturnsAtOnce) {
  auto started = pool_.run(start(config_for(upstream_), nullptr));
  ASSERT_TRUE(started) << started.error().message;
  ProxyHandle handle = std::move(*started);

  // The client keeps its connection open after the exchange.
  HttpClient client(GetParam());
  EXPECT_EQ(client.fetch(ClientRequest::get(url(handle, "/up/a"))).status, 200);
  // And a bare connection that never sent anything.
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect(handle.addr());

  pool_.run(handle.stop());
  char c;
  boost::system::error_code ec;
  asio::read(idle, asio::buffer(&c, 1), ec);
  // Closed: by the server, or by the listener's close while still queued.
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

TEST_P(Lifecycle, DroppingTheHandleLetsTheStreamInProgressFinish) {
  auto started = pool_.run(start(config_for(upstream_), nullptr));
  ASSERT_TRUE(started) << started.error().message;
  std::optional<ProxyHandle> handle(std::move(*started));

  auto gate = std::make_shared<Gate>();
  Script script;
  script.chunks = {{"first ", nullptr}, {"second", gate}};
  upstream_.push(script);
  test::Queue<std::string> chunks;
  ClientRequest request = ClientRequest::get(url(*handle, "/up/stream"));
  request.on_chunk = [&](std::string_view c) {
    chunks.push(std::string(c));
    return true;
  };
  HttpClient client(GetParam());
  auto done = std::async(std::launch::async, [&] { return client.fetch(request); });
  EXPECT_EQ(chunks.pop(), "first ");

  const std::uint16_t port = handle->addr().port();
  handle.reset();  // signals the stop, waits for nothing
  wait_until_refused(port);
  gate->open();
  const ClientResponse r = done.get();
  EXPECT_EQ(r.result, 0) << r.error;
  EXPECT_EQ(r.body, "first second");
}

INSTANTIATE_TEST_SUITE_P(Protocols, Lifecycle,
                         testing::Values(HttpClient::Protocol::http1, HttpClient::Protocol::http2),
                         [](const auto& info) {
                           return info.param == HttpClient::Protocol::http1 ? "http1" : "h2c";
                         });

class ProxyServer : public testing::Test {
 protected:
  test::IoPool pool_;
  Upstream upstream_;
  HttpClient client_;
};

TEST_F(ProxyServer, PortZeroReportsTheChosenPort) {
  auto started = pool_.run(start(config_for(upstream_), nullptr));
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_NE(started->addr().port(), 0);
  EXPECT_EQ(started->addr().address().to_string(), "127.0.0.1");
  EXPECT_EQ(client_.fetch(ClientRequest::get(url(*started, "/up/x"))).body, "ok");
  pool_.run(started->stop());
}

TEST_F(ProxyServer, StopThenStartOnTheSamePortServesAtOnce) {
  auto first = pool_.run(start(config_for(upstream_), nullptr));
  ASSERT_TRUE(first) << first.error().message;
  const std::uint16_t port = first->addr().port();
  EXPECT_EQ(client_.fetch(ClientRequest::get(url(*first, "/up/x"))).status, 200);
  pool_.run(first->stop());

  auto second = pool_.run(start(config_for(upstream_, port), nullptr));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->addr().port(), port);
  HttpClient fresh;
  EXPECT_EQ(fresh.fetch(ClientRequest::get(url(*second, "/up/y"))).body, "ok");
  pool_.run(second->stop());
}

TEST_F(ProxyServer, PortInUseFailsWithTheSystemsTextAndLeavesNothingBound) {
  asio::io_context io;
  std::optional<tcp::acceptor> other(std::in_place, io,
                                     tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = other->local_endpoint().port();

  auto failed = pool_.run(start(config_for(upstream_, port), nullptr));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, std::system_category().message(EADDRINUSE));

  other.reset();
  auto retried = pool_.run(start(config_for(upstream_, port), nullptr));
  ASSERT_TRUE(retried) << retried.error().message;
  pool_.run(retried->stop());
}

TEST_F(ProxyServer, UnresolvableBindFailsWithTheLookupsText) {
  ProxyConfig config = config_for(upstream_);
  config.bind = "no-such-host.invalid";
  auto failed = pool_.run(start(config, nullptr));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().message.empty());
}

TEST_F(ProxyServer, SetRoutesReplacesTheLiveTable) {
  auto started = pool_.run(start(config_for(upstream_), nullptr));
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(client_.fetch(ClientRequest::get(url(*started, "/up/x"))).status, 200);

  started->set_routes({Route("new", upstream_.base_url())});
  EXPECT_EQ(client_.fetch(ClientRequest::get(url(*started, "/up/x"))).status, 404);
  EXPECT_EQ(client_.fetch(ClientRequest::get(url(*started, "/new/x"))).status, 200);

  started->set_routes({});
  const ClientResponse r = client_.fetch(ClientRequest::get(url(*started, "/new/x")));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(boost::json::parse(r.body).at("error").at("message").as_string(),
            "No route for '/new/x'. Prefix the path with a route, or send an 'x-upstream-base' "
            "header. Routes: ");
  pool_.run(started->stop());
}

TEST_F(ProxyServer, TlsUpstreamsAreVerifiedAgainstTheBuiltInRootsOnly) {
  Upstream tls(Upstream::Options{.tls = true, .h2 = true});
  ProxyConfig config = config_for(tls);
  // No extra trust anchor: the test CA is not among the public roots.
  auto started = pool_.run(start(config, nullptr));
  ASSERT_TRUE(started) << started.error().message;
  const ClientResponse r = client_.fetch(ClientRequest::get(url(*started, "/up/v1/models")));
  EXPECT_EQ(r.status, 502);
  const std::string message(boost::json::parse(r.body).at("error").at("message").as_string());
  EXPECT_EQ(message.rfind("upstream request to " + tls.base_url() + "/v1/models failed: ", 0), 0u)
      << message;
  EXPECT_NE(message.find("certificate"), std::string::npos) << message;
  EXPECT_TRUE(tls.received().empty());
  pool_.run(started->stop());

  const std::string_view roots = builtin_roots();
  std::size_t certificates = 0;
  for (auto at = roots.find("BEGIN CERTIFICATE"); at != std::string_view::npos;
       at = roots.find("BEGIN CERTIFICATE", at + 1))
    ++certificates;
  EXPECT_GT(certificates, 100u);  // the Mozilla set
}

TEST_F(ProxyServer, ProxySettingsFromTheEnvironmentAreIgnored) {
  const std::string nowhere = "http://127.0.0.1:1";
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    setenv(name, nowhere.c_str(), 1);
  auto started = pool_.run(start(config_for(upstream_), nullptr));
  ASSERT_TRUE(started) << started.error().message;
  const ClientResponse r = client_.fetch(ClientRequest::get(url(*started, "/up/x")));
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    unsetenv(name);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "ok");
  pool_.run(started->stop());
}

}  // namespace
}  // namespace vantora::proxy
