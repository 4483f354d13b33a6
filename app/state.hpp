#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/config_file.hpp"
#include "app/event_pump.hpp"
#include "proxy/config.hpp"
#include "proxy/server.hpp"
#include "store/store.hpp"

namespace vantora::app {

// A configuration file start-up could not use, and whether the user has
// dismissed the notice about it. Dismissing hides the notice only: the file
// is still set aside by the next save.
struct ConfigNotice {
  UnusableConfig file;
  bool dismissed = false;
};

struct OpenedSession;

// The most a reply handed to the window may hold: the page parses each one
// whole. get_exchange pages its frames to stay within it; other replies
// that would exceed it are refused.
inline constexpr std::size_t kMaxBridgeReply = std::size_t{32} << 20;

// The one application state every command works on. Created once at
// start-up and shared until the process ends.
//
// The proxy handle, configuration, last start error, configuration notice
// and prices are touched only on `strand`: every command that reads or
// changes them runs there (run_async and the command functions make the
// hop themselves). No lock is held across a suspension, so a restart that
// waits for the old server to drain keeps no other command waiting; the
// state then reads as not running.
struct AppState {
  AppState(const boost::asio::any_io_executor& ex, std::shared_ptr<store::Store> store_,
           proxy::ProxyConfig config_, std::filesystem::path config_path_,
           std::optional<UnusableConfig> unusable_config = std::nullopt,
           std::optional<PriceTable> prices_ = std::nullopt)
      : store(std::move(store_)),
        strand(boost::asio::make_strand(ex)),
        config(std::move(config_)),
        config_notice(unusable_config ? std::optional<ConfigNotice>(
                                            ConfigNotice{std::move(*unusable_config), false})
                                      : std::nullopt),
        prices(std::move(prices_)),
        restarted(std::make_shared<boost::asio::steady_timer>(
            strand, boost::asio::steady_timer::time_point::max())),
        config_path(std::move(config_path_)) {}

  // The one exchange store of the process, shared with every proxy server
  // started and with the event pump.
  const std::shared_ptr<store::Store> store;
  // Where the state below is read and changed.
  const boost::asio::strand<boost::asio::any_io_executor> strand;
  // The running proxy server; empty while none runs (also while a restart
  // waits for the old server to drain and the new one to start).
  std::optional<proxy::ProxyHandle> proxy;
  // The current configuration: last loaded or changed, the one saved, the one
  // the next start uses.
  proxy::ProxyConfig config;
  // Message of the last failed start; empty after any successful start.
  std::optional<std::string> error;
  // Set at start-up when the configuration file could not be used.
  std::optional<ConfigNotice> config_notice;
  // The user's price table, saved in the configuration file beside the
  // configuration; empty while the shipped defaults apply.
  std::optional<PriceTable> prices;
  // The window's layout as the page last saved it (see window_from_json);
  // empty until the page saves one.
  std::optional<boost::json::object> window;
  // Restarts asked for and done; while one runs, later ones are folded into
  // its next round and wait for `restarted`, which fires after each round.
  std::uint64_t restarts_asked = 0;
  std::uint64_t restarts_done = 0;
  bool restarting = false;
  std::shared_ptr<boost::asio::steady_timer> restarted;
  // Where the configuration file lives; fixed after start-up.
  const std::filesystem::path config_path;
  // The bound on replies to the window (kMaxBridgeReply; tests set less
  // before any command runs).
  std::size_t max_bridge_reply = kMaxBridgeReply;
  // The exchange the page shows in full, shared with the event pump.
  const std::shared_ptr<FollowedExchange> followed = std::make_shared<FollowedExchange>();

  // The "otlp" member of the configuration file as loaded or last saved;
  // absent when it has none. On the strand.
  std::optional<otlp::Settings> otlp;

  // The trace exporter in use (null while export is off), and why the last
  // start failed ("" when it did not). Replaced whole; readers keep the one
  // they took.
  std::shared_ptr<otlp::Exporter> exporter() const {
    std::lock_guard lock(export_mu_);
    return exporter_;
  }
  std::string export_error() const {
    std::lock_guard lock(export_mu_);
    return export_error_;
  }
  void set_exporter(std::shared_ptr<otlp::Exporter> e, std::string error) {
    std::lock_guard lock(export_mu_);
    exporter_ = std::move(e);
    export_error_ = std::move(error);
  }

  // The saved session opened next to the live capture, if any. Replaced
  // whole; readers keep the one they took.
  std::shared_ptr<const OpenedSession> opened() const {
    std::lock_guard lock(session_mu_);
    return session_;
  }
  void set_opened(std::shared_ptr<const OpenedSession> s) {
    std::lock_guard lock(session_mu_);
    session_ = std::move(s);
  }

  // The route table the running proxy routes by: the one it started with
  // or was last handed. Written while `proxy` is held; empty while none runs.
  std::vector<proxy::Route> live_routes() const {
    std::lock_guard lock(routes_mu_);
    return live_routes_;
  }
  void set_live_routes(std::vector<proxy::Route> routes) {
    std::lock_guard lock(routes_mu_);
    live_routes_ = std::move(routes);
  }

 private:
  mutable std::mutex export_mu_;
  std::shared_ptr<otlp::Exporter> exporter_;
  std::string export_error_;
  mutable std::mutex session_mu_;
  std::shared_ptr<const OpenedSession> session_;
  mutable std::mutex routes_mu_;
  std::vector<proxy::Route> live_routes_;
};

// "127.0.0.1:8787", or "[::1]:8787" for IPv6.
std::string address_text(const boost::asio::ip::tcp::endpoint& ep);

// Stops the running proxy (waiting until every request in progress, streamed
// responses included, has finished), then starts one from the current
// configuration. A failed start leaves no proxy running and its message in
// `error`; a successful one empties `error`. Restarts asked for while one
// runs are done as one more round after it; each call returns once a round
// that began after it was asked for has ended. Runs on the state's strand.
boost::asio::awaitable<void> restart(std::shared_ptr<AppState> state);

namespace detail {
// A task's answer in an optional, which co_spawn can build empty.
template <class T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}
}  // namespace detail

// Runs `task` on the state's strand and waits for its answer.
template <class T>
boost::asio::awaitable<T> on_strand(const AppState& state, boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await boost::asio::co_spawn(state.strand, std::move(task), boost::asio::use_awaitable);
  } else {
    std::optional<T> answer = co_await boost::asio::co_spawn(
        state.strand, detail::boxed(std::move(task)), boost::asio::use_awaitable);
    co_return std::move(*answer);
  }
}

}  // namespace vantora::app
