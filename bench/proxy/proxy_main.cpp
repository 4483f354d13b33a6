// Runs the proxy server until SIGINT or SIGTERM arrives, then stops it gracefully.
//
//   vantora_bench_proxy PORT [PREFIX=UPSTREAM]... [--threads N] [--record [--no-drain]]
//
// Prints "listening on ADDRESS" once the server is up.
//
// Without --record the proxy has no store and records nothing. With --record
// it records into a store of the application's capacity (500 exchanges), and
// the application's own event pump drains the live events, writing each batch
// as one JSON array that is then dropped.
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
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/event_pump.hpp"
#include "proxy/server.hpp"
#include "store/store.hpp"

namespace asio = boost::asio;
using namespace vantora;

namespace {

// What the pump sent, printed at exit.
struct DrainStats {
  std::atomic<std::uint64_t> batches{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> resyncs{0};  // the pump fell behind and lost events
};
DrainStats drain_stats;

void count_sent(std::string_view event, std::string payload) {
  if (event == app::kResyncEvent) {
    drain_stats.resyncs += 1;
    return;
  }
  drain_stats.batches += 1;
  drain_stats.bytes += payload.size();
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
  if (store && drain) app::spawn_event_pump(io.get_executor(), *store, count_sent);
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
          std::cout << "drain: " << drain_stats.batches << " batches, " << drain_stats.bytes
                    << " bytes written, " << drain_stats.resyncs << " resyncs (events lost)"
                    << std::endl;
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
          constexpr store::State kStates[] = {store::State::pending,   store::State::streaming,
                                              store::State::done,      store::State::error,
                                              store::State::cancelled, store::State::refused};
          std::size_t states[std::size(kStates)] = {};
          for (const auto& s : summaries)
            ++states[static_cast<std::size_t>(s.state)];
          std::cout << "states of those kept:";
          for (auto st : kStates)
            std::cout << " " << store::state_name(st) << " "
                      << states[static_cast<std::size_t>(st)];
          std::cout << std::endl;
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
