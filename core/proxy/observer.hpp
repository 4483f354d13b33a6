#pragma once

// What the proxy tells whoever watches its exchanges. The proxy knows only
// these two interfaces; the recording side implements them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "proxy/mask.hpp"

namespace vantora::proxy {

// What the request handler knows about an inbound request once its body has
// been read.
struct RequestInfo {
  std::string method;                // HTTP method as text
  std::string path;                  // request path as received, without the query
  std::string upstream_url;          // the forwarded-to URL, secrets already masked
  text::HeaderPairs headers;         // every inbound header in order, secrets already masked
  std::string body;                  // the complete request body
  std::optional<std::string> route;  // matched prefix; absent for x-upstream-base
  // What masking hid, kept only in memory so the request can be resent:
  // (name, value) of each masked header in order, and the forwarded-to URL
  // unmasked. Never recorded for display.
  text::HeaderPairs secret_headers;
  std::string secret_url;
};

// How an exchange ended.
struct Outcome {
  struct Completed {};  // the response body ended normally
  struct Failed {       // the upstream request or the response body failed
    std::string message;
  };
  struct Cancelled {};  // abandoned before the end (the client went away)

  std::variant<Completed, Failed, Cancelled> value;

  static Outcome completed() { return {Completed{}}; }
  static Outcome failed(std::string message) { return {Failed{std::move(message)}}; }
  static Outcome cancelled() { return {Cancelled{}}; }
};

// One message of a WebSocket connection, as its passive frame reader saw it.
struct WebSocketMessage {
  bool from_client = false;                  // caller to upstream; else upstream to caller
  std::chrono::steady_clock::time_point at;  // when its last byte was relayed
  std::uint8_t opcode = 1;                   // RFC 6455 opcode: 1 text, 2 binary, 8 close...
  std::uint64_t size = 0;                    // payload bytes (inflated), even when cut
  bool cut = false;                          // `data` holds only the first bytes
  bool compressed = false;                   // sent with permessage-deflate
  std::string data;                          // payload (unmasked, inflated), maybe cut
  std::optional<std::uint16_t> close_code;   // close messages with a status code
};

// Watches one exchange. Called on the thread that serves the exchange, in
// this order: on_headers at most once, on_chunk for every body chunk just
// before the caller's connection gets it, finish at most once. An observer
// destroyed before finish treats the exchange as cancelled.
class ExchangeObserver {
 public:
  virtual ~ExchangeObserver() = default;
  // The upstream's response head; `headers` are already masked.
  virtual void on_headers(std::uint16_t status, text::HeaderPairs headers) = 0;
  // One response body chunk, unchanged.
  virtual void on_chunk(std::string_view chunk) = 0;
  // The end of the exchange; only the first call counts.
  virtual void finish(Outcome outcome) = 0;
  // One message of an upgraded (WebSocket) exchange, after on_headers(101).
  virtual void on_message(WebSocketMessage message) { (void)message; }
  // The message reader of one direction stopped on bad framing (one line);
  // the relay goes on regardless.
  virtual void on_framing_error(bool from_client, std::string_view what) {
    (void)from_client;
    (void)what;
  }
};

// Why the proxy answered a request itself instead of forwarding it.
enum class RefusalKind : std::uint8_t {
  no_route,     // 404: no route prefix and no x-upstream-base
  host,         // 421: Host or :authority names something not served
  origin,       // 403: a web page of a foreign origin sent it
  too_large,    // 413: the request body is over the per-request limit
  bad_request,  // 400: malformed request (bad body framing, control characters in the path,
                //      more than one x-upstream-base, a Host port outside 1-65535)
  authority,    // 400: HTTP/2 :authority and host disagree
  body_cap,     // 503: the bodies buffered across all connections are at their cap
};

// A request the proxy refused by itself. Recorded so that the user sees why a
// client got no answer from its provider; repeated refusals of one kind, path
// and origin are folded into one record with a count.
struct Refusal {
  RefusalKind kind = RefusalKind::bad_request;
  std::uint16_t status = 400;         // the status the caller was answered with
  std::string reason;                 // one line, secrets already masked
  std::string method;                 // HTTP method as text
  std::string path;                   // path as received, without the query; secrets masked
  std::optional<std::string> origin;  // the request's Origin header, when it had one
  text::HeaderPairs headers;          // every inbound header in order, secrets already masked
};

// Opens an observer for each exchange the proxy forwards. Shared by every
// worker of a server: `open` may be called from several threads at once.
class ExchangeSink {
 public:
  virtual ~ExchangeSink() = default;
  // The exchange `info` starts now; `started` is its start instant.
  virtual std::unique_ptr<ExchangeObserver> open(RequestInfo info,
                                                 std::chrono::steady_clock::time_point started) = 0;
  // The proxy answered a request itself (see Refusal). May be called from
  // several threads at once; must not block on I/O. A sink that keeps no
  // record of refusals ignores them.
  virtual void refuse(Refusal) {}
};

}  // namespace vantora::proxy
