// Runs the proxy server until SIGINT or SIGTERM arrives, then stops it gracefully.
//
//   vantora_bench_proxy PORT [PREFIX=UPSTREAM]... [--threads N] [--record [--no-drain]]
//
// Prints "listening on ADDRESS" once the server is up.
//
// Without --record the proxy has no store and records nothing. With --record
// it records into a store of the application's capacity (500 exchanges), and
// a subscriber drains the live events the way the application's event pump
// does: it receives continuously and, every 33 ms, writes the pending batch
// as one JSON array (which is then dropped); when it lags it goes on.
// --no-drain records without that subscriber, to tell the two costs apart.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/server.hpp"
#include "store/store.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace vantora;

namespace {

// What the drain did, printed at exit: a drain that falls behind loses
// events (and skips writing them), so the figures are only comparable when
// little or nothing was lost.
struct DrainStats {
  std::atomic<std::uint64_t> written{0};  // events written as JSON
  std::atomic<std::uint64_t> lost{0};     // events overwritten before they were read
  std::atomic<std::uint64_t> dropped{0};  // events received but dropped with a lagged batch
  std::atomic<std::uint64_t> lags{0};
};
DrainStats drain_stats;

// The drain's state, shared by its receiving and its ticking half; both run
// on one strand.
struct Drain {
  explicit Drain(const asio::any_io_executor& strand) : timer(strand) {}

  asio::steady_timer timer;
  std::vector<store::EventPtr> batch;  // pending, in arrival order
  bool closed = false;
  std::size_t json_bytes = 0;  // written so far; keeps the writing observable
};

// Returns false once the channel has closed.
bool take(Drain& drain, store::RecvResult& r) {
  if (auto* event = std::get_if<store::EventPtr>(&r)) {
    drain.batch.push_back(std::move(*event));
  } else if (auto* lag = std::get_if<store::Lagged>(&r)) {
    drain_stats.lags += 1;
    drain_stats.lost += lag->lost;
    drain_stats.dropped += drain.batch.size();
    drain.batch.clear();  // as the application does: drop and go on
  } else {
    drain.closed = true;
    drain.timer.cancel();
    return false;
  }
  return true;
}

asio::awaitable<void> receive(Drain& drain, store::Subscription& subscription) {
  for (;;) {
    store::RecvResult r = co_await subscription.recv();
    if (!take(drain, r)) co_return;
    // Whatever else is ready is taken without waiting again.
    while (auto more = subscription.try_recv()) {
      if (!take(drain, *more)) co_return;
    }
  }
}

asio::awaitable<void> tick(Drain& drain) {
  constexpr std::chrono::milliseconds period{33};
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    drain.timer.expires_at(next);
    co_await drain.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (drain.closed) co_return;
    if (!drain.batch.empty()) {
      std::vector<store::EventPtr> batch;
      batch.swap(drain.batch);
      drain.json_bytes += store::to_json(batch).size();
      drain_stats.written += batch.size();
    }
    next += period;
    if (auto now = std::chrono::steady_clock::now(); next <= now) next = now + period;
  }
}

// Ends when the subscription closes (or when the io_context stops).
asio::awaitable<void> drain_events(store::Subscription subscription) {
  const asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  Drain drain(strand);
  co_await (asio::co_spawn(strand, receive(drain, subscription), asio::use_awaitable) ||
            asio::co_spawn(strand, tick(drain), asio::use_awaitable));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0]
              << " PORT [PREFIX=UPSTREAM]... [--threads N] [--record [--no-drain]]\n";
    return 2;
  }
  proxy::ProxyConfig config;
  config.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  int threads = 2;
  bool record = false;
  bool drain = true;
  std::vector<proxy::Route> routes;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
      continue;
    }
    if (arg == "--record") {
      record = true;
      continue;
    }
    if (arg == "--no-drain") {
      drain = false;
      continue;
    }
    const auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::cerr << "bad route: " << arg << "\n";
      return 2;
    }
    routes.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
  }
  if (!routes.empty()) config.routes = routes;

  std::shared_ptr<store::Store> store;
  if (record) store = store::Store::create(store::kAppCapacity);

  asio::io_context io;
  int status = 0;
  if (store && drain) asio::co_spawn(io, drain_events(store->subscribe()), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto started = co_await proxy::start(config, store);
        if (!started) {
          std::cerr << "could not start: " << started.error().message << "\n";
          status = 1;
          io.stop();
          co_return;
        }
        proxy::ProxyHandle handle = std::move(*started);
        std::cout << "listening on " << handle.addr() << (store ? " (recording)" : "") << std::endl;
        asio::signal_set signals(io, SIGINT, SIGTERM);
        co_await signals.async_wait(asio::use_awaitable);
        co_await handle.stop();
        if (store && drain) {
          std::cout << "drain: " << drain_stats.written << " events written, " << drain_stats.lost
                    << " lost and " << drain_stats.dropped << " dropped in " << drain_stats.lags
                    << " lags" << std::endl;
        }
        if (store) {
          // What the store holds at the end, to check its caps.
          const auto summaries = store->list();
          std::size_t most_frames = 0;
          std::uint64_t events = 0;
          for (const auto& s : summaries) {
            events += s.timing.events;
            if (auto e = store->get(s.id)) most_frames = std::max(most_frames, e->frames.size());
          }
          std::cout << "store: " << summaries.size() << " exchanges kept, at most " << most_frames
                    << " frames in one, " << events << " events seen by those kept" << std::endl;
        }
        io.stop();
      },
      asio::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i)
    pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool)
    t.join();
  return status;
}
