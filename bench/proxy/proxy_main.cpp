// Runs the proxy server until SIGINT or SIGTERM arrives, then stops it gracefully.
//
//   vantora_bench_proxy PORT [PREFIX=UPSTREAM]... [--threads N]
//
// Prints "listening on ADDRESS" once the server is up.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/server.hpp"

namespace asio = boost::asio;
using namespace vantora;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " PORT [PREFIX=UPSTREAM]... [--threads N]\n";
    return 2;
  }
  proxy::ProxyConfig config;
  config.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  int threads = 2;
  std::vector<proxy::Route> routes;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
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

  asio::io_context io;
  int status = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto started = co_await proxy::start(config, nullptr);
        if (!started) {
          std::cerr << "could not start: " << started.error().message << "\n";
          status = 1;
          io.stop();
          co_return;
        }
        proxy::ProxyHandle handle = std::move(*started);
        std::cout << "listening on " << handle.addr() << std::endl;
        asio::signal_set signals(io, SIGINT, SIGTERM);
        co_await signals.async_wait(asio::use_awaitable);
        co_await handle.stop();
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
