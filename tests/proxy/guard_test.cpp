// Requests the proxy refuses before anything goes upstream: a Host that is
// not this machine's address (DNS rebinding). Each case runs with the caller
// on HTTP/1.1 and on HTTP/2 with prior knowledge, with a real upstream and a
// real store, to show that nothing is forwarded and nothing recorded.

#include <optional>
#include <string>

#include <gtest/gtest.h>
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
    config.allowed_hosts = {"Vantora.Test"};
    auto started = pool_.run(start(config, store_));
    ASSERT_TRUE(started) << started.error().message;
    handle_.emplace(std::move(*started));
    port_ = std::to_string(handle_->addr().port());
  }
  void TearDown() override {
    if (handle_) pool_.run(handle_->stop());
  }

  ClientResponse fetch_with_host(const std::string& host) {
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
  const std::string refused[] = {
      "rebind.example",
      "rebind.example:" + port_,
      "localhost.rebind.example",
      "127.0.0.1.rebind.example",
      "evil.localhost",
      "127.1",
      "[::1",
      "127.0.0.1:x",
      "vantora.test.example",
  };
  for (const auto& host : refused) {
    SCOPED_TRACE(host);
    const ClientResponse r = fetch_with_host(host);
    EXPECT_EQ(r.status, 421);
    auto body = boost::json::parse(r.body);
    const std::string message(body.at("error").at("message").as_string());
    EXPECT_NE(message.find("'" + host + "' is not served"), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << "one line";
  }
  EXPECT_TRUE(upstream_.received().empty()) << "nothing was forwarded";
  EXPECT_TRUE(store_->list().empty()) << "nothing was recorded";
}

TEST_P(Guard, AddressesLocalhostAndAllowedNamesAreServed) {
  const std::string served[] = {
      "127.0.0.1:" + port_, "localhost:" + port_, "LocalHost",
      "127.0.0.1",          "[::1]:" + port_,     "[::1]",
      "192.0.2.7:80",       "vantora.test",       "VANTORA.TEST:" + port_,
  };
  for (const auto& host : served) {
    SCOPED_TRACE(host);
    upstream_.push(Script::text(200, "ok"));
    const ClientResponse r = fetch_with_host(host);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
  }
  EXPECT_EQ(upstream_.received().size(), std::size(served));
  EXPECT_EQ(store_->list().size(), std::size(served));
}

INSTANTIATE_TEST_SUITE_P(Callers, Guard,
                         testing::Values(HttpClient::Protocol::http1, HttpClient::Protocol::http2),
                         [](const auto& info) {
                           return info.param == HttpClient::Protocol::http1 ? "http1" : "h2c";
                         });

}  // namespace
}  // namespace vantora::proxy
