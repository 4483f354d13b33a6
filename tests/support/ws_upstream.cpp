/*
 * A scripted WebSocket upstream for tests. One thread accepts loopback connections and gives each
 * its own thread, which reads the upgrade request, records its target and lower-cased headers, and
 * takes the next queued script. A non-101 script gets a plain answer; a 101 script gets the
 * handshake, then its steps run in order, and every later byte from the peer is recorded. Scripts,
 * connection records and live sockets share one mutex, and each change notifies the condition
 * variable that wait_ended and wait_bytes wait on. Destruction sets stopping, wakes accept with a
 * connection of its own, and shuts down live sockets so that blocked reads return before the
 * threads are joined.
 */
#include "support/ws_upstream.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "support/test_ca.hpp"

namespace vantora::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

// Base64 of the SHA-1 of key plus the fixed GUID. The 20-byte digest encodes to 4*((20+2)/3) = 28
// characters, plus one for the terminating NUL that EVP_EncodeBlock writes, so n is 28.
std::string ws_accept_key(std::string_view key) {
  const std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Exact comparison: serve stores names lower-cased, so callers must pass a lower-case name. Gives
// the first match, or "" when absent.
std::string WsConnection::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return {};
}

struct WsUpstream::Impl {
  bool tls;
  TestCa ca;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  ssl::context ctx{ssl::context::tls_server};
  std::thread accept_thread;
  std::vector<std::thread> threads;

  mutable std::mutex mutex;
  std::condition_variable changed;
  // Taken from the front when a request head arrives, so scripts pair with requests in arrival
  // order rather than accept order.
  std::deque<WsScript> scripts;
  std::vector<WsConnection> connections;
  bool stopping = false;
  std::vector<tcp::socket*> live;  // shut down on destruction, waking blocked reads

  template <class Stream>
  void serve(Stream& stream, tcp::socket& raw, std::size_t index) {
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) return;
    WsScript script;
    {
      std::lock_guard lock(mutex);
      // The accept thread may grow connections at any time, so every access by index happens under
      // the mutex.
      connections[index].target = std::string(parser.get().target());
      for (const auto& f : parser.get()) {
        std::string name(f.name_string());
        for (auto& c : name)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        connections[index].headers.emplace_back(name, std::string(f.value()));
      }
      if (!scripts.empty()) {
        script = std::move(scripts.front());
        scripts.pop_front();
      }
    }
    changed.notify_all();
    // Any status other than 101 ends the connection after one answer carrying the script's body.
    if (script.status != 101) {
      http::response<http::string_body> res{static_cast<http::status>(script.status), 11};
      res.set(http::field::content_type, "application/json");
      res.body() = script.body;
      res.prepare_payload();
      http::write(stream, res, ec);
      return;
    }
    std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
        ws_accept_key(parser.get()[http::field::sec_websocket_key]) + "\r\n";
    if (!script.extensions.empty())
      head += "Sec-WebSocket-Extensions: " + script.extensions + "\r\n";
    head += "\r\n";
    asio::write(stream, asio::buffer(head), ec);
    if (ec) return;

    // Bytes after the head that came with it.
    auto take = [&](std::string_view bytes) {
      {
        std::lock_guard lock(mutex);
        connections[index].bytes.append(bytes);
      }
      changed.notify_all();
    };
    // The header read may have buffered frame bytes that arrived with the request; they are
    // recorded before any step runs.
    take(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
    char buf[65536];
    auto received = [&] {
      std::lock_guard lock(mutex);
      return connections[index].bytes.size();
    };
    for (const auto& step : script.steps) {
      if (step.kind == WsStep::Kind::send) {
        asio::write(stream, asio::buffer(step.bytes), ec);
        if (ec) return;
      } else if (step.kind == WsStep::Kind::await) {
        // The count is cumulative for the connection, not per step: with 6 bytes already recorded,
        // an await of 10 reads until at least 10 are held.
        while (received() < step.count) {
          const std::size_t n = stream.read_some(asio::buffer(buf), ec);
          if (ec) return;
          take(std::string_view(buf, n));
        }
      } else if (step.kind == WsStep::Kind::close) {
        // Half-close only: the steps go on, and later reads are still recorded.
        raw.shutdown(tcp::socket::shutdown_send, ec);
      } else {
        // Linger of zero makes close send a reset instead of an orderly close.
        raw.set_option(asio::socket_base::linger(true, 0), ec);
        raw.close(ec);
        return;
      }
    }
    // After the steps, bytes are recorded until the peer closes or the destructor shuts the socket
    // down.
    for (;;) {
      const std::size_t n = stream.read_some(asio::buffer(buf), ec);
      if (ec) return;
      take(std::string_view(buf, n));
    }
  }

  void run(tcp::socket socket, std::size_t index) {
    {
      std::lock_guard lock(mutex);
      // Registered in live, so the destructor can wake a blocked read here.
      if (stopping) return;
      live.push_back(&socket);
    }
    if (tls) {
      // The TLS stream wraps a reference, so the raw socket stays reachable for shutdown,
      // half-close and reset.
      ssl::stream<tcp::socket&> stream(socket, ctx);
      error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) serve(stream, socket, index);
    } else {
      serve(socket, socket, index);
    }
    {
      std::lock_guard lock(mutex);
      // Set however serve returned, including a failed TLS handshake.
      connections[index].ended = true;
      std::erase(live, &socket);
    }
    changed.notify_all();
  }
};

WsUpstream::WsUpstream(bool tls) : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  im.tls = tls;
  if (tls) {
    im.ca = make_test_ca();
    im.ctx.use_certificate_chain(asio::buffer(im.ca.cert_pem));
    im.ctx.use_private_key(asio::buffer(im.ca.key_pem), ssl::context::pem);
  }
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  im.acceptor.open(at.protocol());
  im.acceptor.bind(at);
  im.acceptor.listen();
  // Captures im by reference; Impl sits behind a unique_ptr, so its address stays fixed while the
  // thread runs.
  im.accept_thread = std::thread([&im] {
    for (;;) {
      error_code ec;
      tcp::socket socket(im.io);
      im.acceptor.accept(socket, ec);
      // Stopping is checked after accept returns, so the destructor's own wake-up connection is
      // dropped here. Threads are appended under this lock and joined only after this thread ends.
      std::lock_guard lock(im.mutex);
      if (im.stopping) return;
      if (ec) continue;
      const std::size_t index = im.connections.size();
      im.connections.emplace_back();
      im.threads.emplace_back(
          [&im, s = std::move(socket), index]() mutable { im.run(std::move(s), index); });
    }
  });
}

WsUpstream::~WsUpstream() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mutex);
    im.stopping = true;
  }
  // Wake the accept loop with one last connection of our own.
  error_code ec;
  // Connects to the acceptor's address so the blocking accept returns and sees stopping.
  tcp::socket poke(im.io);
  poke.connect(im.acceptor.local_endpoint(), ec);
  im.accept_thread.join();
  {
    std::lock_guard lock(im.mutex);
    // Shutting down the descriptor makes read_some in each connection thread fail, so those
    // threads can be joined.
    for (tcp::socket* s : im.live)
      ::shutdown(s->native_handle(), SHUT_RDWR);
  }
  for (auto& t : im.threads)
    t.join();
}

std::uint16_t WsUpstream::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string WsUpstream::base_url() const {
  return (impl_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port());
}

const std::string& WsUpstream::ca_pem() const {
  return impl_->ca.ca_pem;
}

void WsUpstream::push(WsScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.push_back(std::move(script));
}

std::optional<WsConnection> WsUpstream::wait_ended(std::size_t index,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // Wakes on every notify and rechecks the predicate, so it also waits for a connection record
  // that does not exist yet.
  const bool ok = impl_->changed.wait_for(lock, timeout, [&] {
    return impl_->connections.size() > index && impl_->connections[index].ended;
  });
  if (!ok) return std::nullopt;
  return impl_->connections[index];
}

std::optional<WsConnection> WsUpstream::wait_bytes(std::size_t index, std::size_t count,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  const bool ok = impl_->changed.wait_for(lock, timeout, [&] {
    return impl_->connections.size() > index && impl_->connections[index].bytes.size() >= count;
  });
  if (!ok) return std::nullopt;
  // Returns a copy of the record taken under the lock.
  return impl_->connections[index];
}

}  // namespace vantora::test
