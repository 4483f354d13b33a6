#include "app/state.hpp"
#include "log/log.hpp"

#include <utility>

namespace vantora::app {

std::string address_text(const boost::asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

boost::asio::awaitable<void> restart(std::shared_ptr<AppState> state) {
  {
    auto proxy = co_await state->proxy.lock();
    std::optional<proxy::ProxyHandle> old = std::exchange(*proxy, std::nullopt);
    state->set_live_routes({});
    // The lock stays held while the old server drains, however long.
    if (old) co_await old->stop();
  }

  proxy::ProxyConfig config;
  {
    auto guard = co_await state->config.lock();
    config = *guard;
  }

  const std::string bind = config.bind;
  const std::uint16_t port = config.port;
  // Arguments are named locals: g++ 12 mishandles temporaries (such as a
  // defaulted argument) inside a co_await expression.
  std::vector<proxy::Route> routes = config.routes;
  std::shared_ptr<store::Store> store = state->store;
  proxy::ClientOptions options;
  auto starting = proxy::start(std::move(config), std::move(store), std::move(options));
  auto started = co_await std::move(starting);

  if (started) {
    {
      auto proxy = co_await state->proxy.lock();
      // An overlapping restart may have stored a handle meanwhile: dropping
      // it signals that server to stop without waiting for it.
      proxy->reset();
      proxy->emplace(std::move(started).value());
      state->set_live_routes(std::move(routes));
    }
    auto error = co_await state->error.lock();
    error->reset();
  } else {
    std::string message =
        "Could not listen on " + bind + ":" + std::to_string(port) + ": " + started.error().message;
    log::get("app").error("{}", message);
    auto error = co_await state->error.lock();
    *error = std::move(message);
  }
}

}  // namespace vantora::app
