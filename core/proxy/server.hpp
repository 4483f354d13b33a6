#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/config.hpp"
#include "proxy/observer.hpp"
#include "result.hpp"

namespace vantora::proxy {

struct ServerContext;
class ServerCore;
class StandIn;

// How long a caller may keep the proxy waiting before its connection (or
// exchange) is ended. The upstream side has only its connect timeout: models
// think for minutes, and a caller who leaves ends the exchange anyway.
inline constexpr std::chrono::seconds kHeadTimeout{30};       // a whole request head
inline constexpr std::chrono::seconds kKeepAliveTimeout{75};  // idle between requests
inline constexpr std::chrono::seconds kHttp2IdleTimeout{75};  // HTTP/2 with no stream open
inline constexpr std::chrono::seconds kBodyStallTimeout{60};  // a pause inside a request body
struct CallerTimeouts {
  // From the connection's start, or from the first byte of a later request,
  // until the end of the head; then answered 408 and closed.
  std::chrono::milliseconds head = kHeadTimeout;
  // An idle keep-alive connection is closed after this.
  std::chrono::milliseconds keep_alive = kKeepAliveTimeout;
  // A request body that pauses this long ends the exchange with an error.
  std::chrono::milliseconds body_stall = kBodyStallTimeout;
  // An HTTP/2 connection without streams is closed (GOAWAY) after this.
  std::chrono::milliseconds http2_idle = kHttp2IdleTimeout;
};

// Settings of a server's workers and their upstream clients beyond the
// fixed ones, and of its caller side.
struct ServerOptions {
  // Extra trust anchor(s), PEM, trusted besides the built-in public roots.
  // Empty in the application; tests use it for a local TLS upstream.
  std::string extra_ca_pem;
  // Workers to run; 0: as VANTORA_WORKERS says, else one per CPU.
  std::size_t workers = 0;
  // The product's limits in the application; tests shorten them.
  CallerTimeouts timeouts = {};
  // Request body bytes held at once across all connections; 0 means the
  // product's limit (kMaxBufferedBodies, 256 MiB). Tests lower it.
  std::size_t max_buffered_bodies = 0;
  // Answers requests in place of the upstream when set (a session served
  // again); requests it leaves alone go upstream as usual.
  std::shared_ptr<StandIn> stand_in = nullptr;
};

class ProxyHandle;

// Raises the process's soft limit on open files to its hard limit, so that
// many callers can be connected at once. Call once at start-up.
void raise_open_files_limit();

// Starts a proxy server: its workers (threads of their own, each with its
// own event loop and upstream client) and its listener. The awaiting
// coroutine's executor only sees `start` and `stop` complete. Fails before
// anything runs: a failed start leaves nothing bound and no worker running. `sink` (the
// exchange store, in the application) may be null, then nothing is recorded.
boost::asio::awaitable<Result<ProxyHandle>> start(ProxyConfig config,
                                                  std::shared_ptr<ExchangeSink> sink,
                                                  ServerOptions options);
// The same with default client options. An overload rather than a default
// argument: g++ 12 builds a defaulted class argument wrongly when the call
// sits inside a coroutine (its string ends up pointing into a dead temporary).
boost::asio::awaitable<Result<ProxyHandle>> start(ProxyConfig config,
                                                  std::shared_ptr<ExchangeSink> sink);

// Handle of a running proxy server. Move-only.
class ProxyHandle {
 public:
  ProxyHandle(ProxyHandle&&) noexcept;
  ProxyHandle& operator=(ProxyHandle&&) noexcept;
  ProxyHandle(const ProxyHandle&) = delete;
  ProxyHandle& operator=(const ProxyHandle&) = delete;
  // Signals the server to stop (as `stop` does) but waits for nothing: the
  // server drains its requests in progress on its own.
  ~ProxyHandle();

  // The address and port the listener actually bound.
  const boost::asio::ip::tcp::endpoint& addr() const { return addr_; }

  // Replaces the live route table as a whole; later requests resolve
  // against the new list, requests already resolved keep their upstream.
  void set_routes(std::vector<Route> routes);

  // Stops accepting, closes idle connections at once, lets every request in
  // progress finish (a streamed response runs to its end) and returns when
  // the last connection has closed. The handle is spent afterwards.
  boost::asio::awaitable<void> stop();

 private:
  friend class ServerCore;  // builds handles
  ProxyHandle(boost::asio::ip::tcp::endpoint addr, std::shared_ptr<ServerContext> shared,
              std::shared_ptr<ServerCore> core);

  boost::asio::ip::tcp::endpoint addr_;
  std::shared_ptr<ServerContext> shared_;
  std::shared_ptr<ServerCore> core_;  // null once stopped or moved from
};

}  // namespace vantora::proxy
