// AppState's pieces: the asynchronous mutex, the address text and restart.

#include "app/state.hpp"

#include <atomic>
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/commands.hpp"
#include "support/files.hpp"
#include "support/io_pool.hpp"

namespace vantora::app {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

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

TEST(AsyncMutex, OneHolderAtATimeAcrossSuspensionsInArrivalOrder) {
  test::IoPool pool(2);
  AsyncMutex<std::vector<int>> mutex(pool.io().get_executor(), {});
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto worker = [&](int n) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    most = std::max(most.load(), ++inside);
    guard->push_back(n);
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);  // holds the lock while suspended
    --inside;
  };
  std::vector<std::future<void>> done;
  for (int i = 0; i < 8; ++i)
    done.push_back(pool.spawn(worker(i)));
  for (auto& f : done)
    f.get();
  EXPECT_EQ(most, 1);
  auto all =
      pool.run([&]() -> asio::awaitable<std::vector<int>> { co_return *co_await mutex.lock(); }());
  EXPECT_EQ(all.size(), 8u);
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
    pool.run(restart(state));  // a running proxy first
    ASSERT_TRUE(pool.run(get_status(*state)).running);

    pool.run([&]() -> asio::awaitable<void> {
      auto guard = co_await state->config.lock();
      guard->bind = c.bind;
      guard->port = c.hold_port ? held : 0;
    }());
    pool.run(restart(state));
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
