#pragma once

// The upstream client's path for cleartext HTTP/1.1: a request written and
// its response read on the worker's own loop, with Boost.Beast's parser and a
// pool of kept-alive connections per worker. TLS and HTTP/2 upstreams go
// through curl (client.cpp); this path spares a local or cleartext upstream
// curl's per-transfer buffers, polls and hand-over queue.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "proxy/client.hpp"

namespace vantora::proxy::plain {

// Where a cleartext request goes, read from its URL.
struct Origin {
  std::string host;  // as in the URL, without an IPv6 literal's brackets
  std::uint16_t port = 80;
  std::string authority;  // the Host header: the host, and the port unless it is 80
  std::string target;     // path and query; "/" when the URL has no path
};

// The origin of a plain `http://` URL; nothing for any other URL (TLS, or
// credentials in the URL), which curl serves.
std::optional<Origin> origin_of(std::string_view url);

// The request head as it goes upstream: the request line, Host, the
// request's headers in their order, then Accept (when the request has none)
// and the body's Content-Length.
std::string request_head(const UpstreamRequest& request, const Origin& origin);

// One upstream connection, with the bytes read from it and not yet parsed.
struct UpstreamConnection {
  explicit UpstreamConnection(const boost::asio::any_io_executor& ex) : socket(ex) {}
  boost::asio::ip::tcp::socket socket;
  boost::beast::flat_buffer buffer;
  std::string key;  // the origin's authority
  std::chrono::steady_clock::time_point idle_since;
};
using UpstreamConnectionPtr = std::unique_ptr<UpstreamConnection>;

// Idle connections kept for reuse, most recently used last. Used only on the
// worker's thread.
class Pool {
 public:
  // The most idle connections kept, over all upstreams.
  static constexpr std::size_t kIdleLimit = 256;
  // A connection idle for longer is closed rather than reused: an upstream
  // may well have dropped it by then.
  static constexpr std::chrono::seconds kIdleAge{118};

  explicit Pool(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}

  // The most recently used idle connection to `key` that is still open and
  // silent; null when there is none.
  UpstreamConnectionPtr take(std::string_view key);
  // Keeps a connection whose last response ended cleanly.
  void give_back(UpstreamConnectionPtr connection);

  boost::asio::any_io_executor executor;

 private:
  std::vector<UpstreamConnectionPtr> idle_;
};

// Sends the request on a kept or new connection and waits for the response
// head. A kept connection that turns out closed before any byte of the
// answer is replaced by a new one, once.
boost::asio::awaitable<Result<UpstreamResponse>> send(std::shared_ptr<Pool> pool, Origin origin,
                                                      UpstreamRequest request);

}  // namespace vantora::proxy::plain
