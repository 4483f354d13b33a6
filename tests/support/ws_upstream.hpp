#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/upstream.hpp"

namespace vantora::test {

// One step of a scripted WebSocket upstream connection, after its 101.
struct WsStep {
  enum class Kind {
    send,   // write `bytes` as they are (frames made with ws_frame)
    await,  // wait until `count` bytes in all have arrived since the 101
    reset,  // reset the connection (TCP RST)
    close,  // end the sending side (FIN), as a server does after the close handshake
  };
  Kind kind = Kind::send;
  std::string bytes;
  std::size_t count = 0;

  static WsStep send(std::string b) { return {Kind::send, std::move(b), 0}; }
  static WsStep await(std::size_t n) { return {Kind::await, {}, n}; }
  static WsStep reset() { return {Kind::reset, {}, 0}; }
  static WsStep close() { return {Kind::close, {}, 0}; }
};

// What the upstream answers to one upgrade request.
struct WsScript {
  unsigned status = 101;        // anything else: an ordinary answer with `body`
  std::string body{};           // the body of a refusal
  std::string extensions{};     // Sec-WebSocket-Extensions of the 101, when not empty
  std::vector<WsStep> steps{};  // then the connection is read until the peer closes
};

// What one connection brought.
struct WsConnection {
  std::string target;
  Headers headers;     // names lower-case, in order
  std::string bytes;   // every byte after the upgrade request, unchanged
  bool ended = false;  // the peer closed or reset (or the script reset)

  std::string header(std::string_view name) const;
};

// A real local upstream that answers WebSocket upgrades (RFC 6455 handshake)
// and then follows a script of raw bytes, plain or TLS with a test CA; each
// connection runs on its own thread, bound to 127.0.0.1 port 0.
class WsUpstream {
 public:
  explicit WsUpstream(bool tls = false);
  ~WsUpstream();
  WsUpstream(const WsUpstream&) = delete;
  WsUpstream& operator=(const WsUpstream&) = delete;

  std::uint16_t port() const;
  // http://127.0.0.1:port, or https://localhost:port with TLS.
  std::string base_url() const;
  const std::string& ca_pem() const;

  // Scripts for the connections to come, in order (an empty 101 script
  // when none is queued).
  void push(WsScript script);
  // Waits until connection `index` (0-based) has ended; nothing after `timeout`.
  std::optional<WsConnection> wait_ended(
      std::size_t index, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until connection `index` has received `count` bytes after its head.
  std::optional<WsConnection> wait_bytes(
      std::size_t index, std::size_t count,
      std::chrono::milliseconds timeout = std::chrono::seconds(20));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Sec-WebSocket-Accept for a Sec-WebSocket-Key (RFC 6455 4.2.2).
std::string ws_accept_key(std::string_view key);

}  // namespace vantora::test
