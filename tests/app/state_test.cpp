// AppState's pieces: the address text and restart.

#include "app/state.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/commands.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/io_pool.hpp"
#include "support/upstream.hpp"

namespace vantora::app {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// IPv6 addresses are put in brackets so the port's colon cannot be mixed up with the address's own
// colons. Port 0 and port 65535 are written as they are.
TEST(AddressText, IPv4AndBracketedIPv6) {
  struct Case {
    const char* address;
    std::uint16_t port;
    const char* text;
  };
  const Case cases[] = {
      {"127.0.0.1", 8787, "127.0.0.1:8787"},
      {"0.0.0.0", 0, "0.0.0.0:0"},
      {"::1", 8787, "[::1]:8787"},
      {"fe80::1", 65535, "[fe80::1]:65535"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_text(tcp::endpoint(asio::ip::make_address(c.address), c.port)), c.text);
  }
}

// Polls `done` until it holds, for at most 30 s.
bool wait_until(const std::function<bool()>& done) {
  // The 30 s limit makes a stuck condition fail the ASSERT that wraps the call instead of hanging
  // the test. The condition is polled every 5 ms.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(Restart, CommandsAreAnsweredWhileTheOldServerDrains) {
  test::IoPool pool(2);
  test::TempDir dir;
  test::Upstream upstream;
  // The gate holds back the upstream's response head until `gate->open()`. Until then the proxied
  // request stays in flight and the old server cannot finish draining.
  auto gate = std::make_shared<test::Gate>();
  test::Script held = test::Script::text(200, "late");
  held.head_gate = gate;
  upstream.push(held);
  proxy::ProxyConfig config;
  config.port = 0;
  config.routes = {proxy::Route("up", upstream.base_url())};
  auto state = std::make_shared<AppState>(pool.io().get_executor(),
                                          store::Store::create(store::kAppCapacity), config,
                                          dir / "config.json");
  // The first restart starts a server on port 0. `before.address` then carries the port actually
  // bound, which the URL below is built from.
  pool.run(restart(state));
  const Status before = pool.run(get_status(*state));
  ASSERT_TRUE(before.running);
  const std::string url = "http://" + *before.address + "/up/slow";

  // A request the upstream holds back keeps the old server draining.
  auto in_flight = std::async(std::launch::async, [&] {
    test::HttpClient client;
    return client.fetch(test::ClientRequest::get(url));
  });
  // One record in the store means the held request has reached the proxy. Only then can the
  // restart begin against a server that is still busy.
  ASSERT_TRUE(wait_until([&] { return state->store->list().size() == 1; }));
  // `set_port` runs as a spawned task because it cannot finish while the held request drains. The
  // test thread goes on meanwhile, and the returned future is checked later.
  auto restarted = pool.spawn([](std::shared_ptr<AppState> s) -> asio::awaitable<void> {
    auto r = co_await set_port(s, 0);
    EXPECT_TRUE(r.ok());
  }(state));

  // Meanwhile every command that reads or changes the state is answered.
  ASSERT_TRUE(wait_until([&] { return !pool.run(get_status(*state)).running; }));
  std::vector<proxy::Route> routes = {proxy::Route("other", upstream.base_url())};
  auto changed = pool.run(set_routes(state, routes));
  ASSERT_TRUE(changed.ok()) << changed.error().message;
  // A zero-length wait returning timeout proves the restart is still pending after `set_routes`
  // has been answered.
  EXPECT_EQ(restarted.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Opening the gate lets the upstream answer "late". That ends the drain, so the restart can
  // complete and start the new server.
  gate->open();
  EXPECT_EQ(in_flight.get().body, "late");
  restarted.get();
  const Status after = pool.run(get_status(*state));
  EXPECT_TRUE(after.running);
  // The routes set during the restart are the ones the new server routes by.
  EXPECT_EQ(state->live_routes(), routes);
}

struct FailedStart {
  const char* name;
  std::string bind;
  bool hold_port;  // the port is taken by another listener
  std::string message;
};

TEST(Restart, AFailedStartKeepsOneMessageAndLeavesNoProxy) {
  test::IoPool pool(2);
  asio::io_context io;
  // `holder` stays bound for the whole loop, so the "port taken" case can ask for its port and be
  // refused.
  tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t held = holder.local_endpoint().port();
  const FailedStart cases[] = {
      {"port taken", "127.0.0.1", true,
       "Could not listen on 127.0.0.1:" + std::to_string(held) + ": Address already in use"},
      {"address not local", "192.0.2.1", false,
       "Could not listen on 192.0.2.1:0: Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    proxy::ProxyConfig config;
    config.port = 0;
    auto state = std::make_shared<AppState>(pool.io().get_executor(),
                                            store::Store::create(store::kAppCapacity), config,
                                            dir / "config.json");
    // A proxy is started first, so the failing restart must also take the running one down.
    // `status.address` being empty checks that.
    pool.run(restart(state));  // a running proxy first
    ASSERT_TRUE(pool.run(get_status(*state)).running);

    // The config is changed on the state's strand, and `.get()` waits for it. The write is thus
    // ordered with the strand's other work before the next restart reads it.
    asio::post(state->strand, asio::use_future([&] {
                 state->config.bind = c.bind;
                 state->config.port = c.hold_port ? held : 0;
               }))
        .get();
    pool.run(restart(state));
    // A second failing restart must leave exactly the message expected for one failure, not two
    // messages joined.
    pool.run(restart(state));  // the message is replaced, never appended to
    Status status = pool.run(get_status(*state));
    EXPECT_FALSE(status.running);
    EXPECT_FALSE(status.address);
    ASSERT_TRUE(status.error);
    EXPECT_EQ(*status.error, c.message);
  }
}

TEST(Restart, OverlappingRestartsLeaveOneRunningProxy) {
  test::IoPool pool(2);
  test::TempDir dir;
  proxy::ProxyConfig config;
  config.port = 0;
  auto state = std::make_shared<AppState>(pool.io().get_executor(),
                                          store::Store::create(store::kAppCapacity), config,
                                          dir / "config.json");
  std::vector<std::future<void>> restarts;
  // Four restarts are spawned before any is awaited, so they can overlap on the pool's two
  // threads. The end state must still be a running proxy with no error.
  for (int i = 0; i < 4; ++i)
    restarts.push_back(pool.spawn(restart(state)));
  for (auto& f : restarts)
    f.get();
  Status status = pool.run(get_status(*state));
  EXPECT_TRUE(status.running);
  EXPECT_FALSE(status.error);
}

}  // namespace
}  // namespace vantora::app
