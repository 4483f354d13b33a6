#pragma once

// A WebSocket caller speaking raw bytes to the proxy: the upgrade request,
// then whatever frames a test writes (see ws_wire.hpp), read back as bytes.
// Blocking, with a read timeout so that a test never waits for ever.

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace vantora::test {

namespace asio = boost::asio;
using asio::ip::tcp;

// A caller speaking raw bytes: the upgrade request, then frames.
struct WsCaller {
  asio::io_context io;
  tcp::socket socket{io};
  std::string head;     // the answer's head
  std::string pending;  // bytes read past it

  WsCaller(std::uint16_t port, const std::string& target, const std::string& extra_headers = "") {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // A read never waits for ever, whatever the proxy does.
    timeval tv{20, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string request = "GET " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                                extra_headers + "\r\n";
    asio::write(socket, asio::buffer(request));
    while (pending.find("\r\n\r\n") == std::string::npos) {
      if (!read_more()) return;
    }
    const auto end = pending.find("\r\n\r\n") + 4;
    head = pending.substr(0, end);
    pending.erase(0, end);
  }
  bool read_more() {
    char buf[65536];
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(buf), ec);
    if (ec) return false;
    pending.append(buf, n);
    return true;
  }
  // Reads until `n` bytes after the head have arrived (fewer if the proxy closes).
  std::string read(std::size_t n) {
    while (pending.size() < n && read_more()) {
    }
    return pending.substr(0, std::min(n, pending.size()));
  }
  // Reads until the proxy closes; true when it did (not a timeout).
  bool read_to_end() {
    for (;;) {
      char buf[65536];
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(buf), ec);
      if (ec) return ec == asio::error::eof || ec == asio::error::connection_reset;
      pending.append(buf, n);
    }
  }
  void send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }
};

}  // namespace vantora::test
