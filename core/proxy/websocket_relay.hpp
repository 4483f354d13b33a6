#pragma once

// Forwarding of WebSocket upgrades: the upgrade request goes to the upstream
// as ws:// or wss://, its answer comes back, and after a 101 the bytes are
// relayed both ways unchanged while a passive frame reader on each direction
// records the messages.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "proxy/handler.hpp"

namespace vantora::proxy {

// A connection with no byte in either direction for this long is closed.
inline constexpr std::chrono::seconds kWebSocketIdleTimeout{300};
// The body of a non-101 answer to an upgrade, read whole before it goes back.
inline constexpr std::size_t kUpgradeRefusalBodyLimit = 16u << 20;

// Whether a request asks for a WebSocket upgrade: GET with "Upgrade:
// websocket" and "upgrade" among the Connection tokens.
bool is_websocket_upgrade(const InboundRequest& request);

// What forwarding an upgrade needs besides the request.
struct UpgradeRequest {
  std::string url;               // http(s):// URL of the upstream, unmasked
  HeaderMap headers;             // the headers to send (credentials already decided)
  std::string_view trusted_pem;  // roots a wss:// upstream's certificate must chain to
  std::unique_ptr<ExchangeObserver> recorder;  // may be null
};

// Sends the upgrade upstream and returns its answer: a 101 carries an
// UpgradedConnection that relays the connection once the caller has the head;
// any other answer is an ordinary response, recorded as usual. A failure to
// reach the upstream is a 502 recorded as failed.
boost::asio::awaitable<Response> forward_upgrade(UpgradeRequest request);

}  // namespace vantora::proxy
