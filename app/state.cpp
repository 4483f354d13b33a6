#include "app/state.hpp"
#include "log/log.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>

namespace vantora::app {

std::string address_text(const boost::asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

namespace {

namespace asio = boost::asio;

// One round: the old server drains, then one starts from the configuration
// as it is now. On the strand; nothing is held while either is awaited.
asio::awaitable<void> restart_round(AppState& state) {
  if (std::optional<proxy::ProxyHandle> old = std::exchange(state.proxy, std::nullopt)) {
    state.set_live_routes({});
    co_await old->stop();
  }
  proxy::ProxyConfig config = state.config;
  const std::string bind = config.bind;
  const std::uint16_t port = config.port;
  // Arguments are named locals: g++ 12 mishandles temporaries (such as a
  // defaulted argument) inside a co_await expression.
  std::vector<proxy::Route> routes = config.routes;
  std::shared_ptr<store::Store> store = state.store;
  proxy::ServerOptions options;
  auto starting = proxy::start(std::move(config), std::move(store), std::move(options));
  auto started = co_await std::move(starting);
  if (!started) {
    std::string message =
        "Could not listen on " + bind + ":" + std::to_string(port) + ": " + started.error().message;
    log::get("app").error("{}", message);
    state.error = std::move(message);
    co_return;
  }
  state.proxy.emplace(std::move(started).value());
  // Routes set while the server started were not handed to it.
  if (state.config.routes != routes) {
    routes = state.config.routes;
    state.proxy->set_routes(routes);
  }
  state.set_live_routes(std::move(routes));
  state.error.reset();
}

asio::awaitable<void> restart_on_strand(std::shared_ptr<AppState> state) {
  const std::uint64_t ticket = ++state->restarts_asked;
  if (state->restarting) {
    // The restart running now does another round for this one.
    while (state->restarts_done < ticket) {
      std::shared_ptr<asio::steady_timer> restarted = state->restarted;
      co_await restarted->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return;
  }
  state->restarting = true;
  while (state->restarts_done < state->restarts_asked) {
    const std::uint64_t round = state->restarts_asked;
    co_await restart_round(*state);
    state->restarts_done = round;
    // Wakes the restarts waiting for this round; later waiters get a new timer.
    auto fired = std::exchange(
        state->restarted,
        std::make_shared<asio::steady_timer>(state->strand, asio::steady_timer::time_point::max()));
    fired->cancel();
  }
  state->restarting = false;
}

}  // namespace

asio::awaitable<void> restart(std::shared_ptr<AppState> state) {
  const AppState& on = *state;
  co_await on_strand(on, restart_on_strand(std::move(state)));
}

}  // namespace vantora::app
