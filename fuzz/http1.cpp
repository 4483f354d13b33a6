// libFuzzer target: the HTTP/1.1 request path of a real proxy server on a
// local port. Bytes in, then the caller's end of sending; out comes an
// answer that starts with a status line, or a close. The only route points
// at a closed local port and x-upstream-base is renamed in the input, so no
// request can reach anything.
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "proxy/server.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A closed local port: connecting is refused at once.
std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// One proxy server for the whole run, on two threads.
struct Server {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::optional<vantora::proxy::ProxyHandle> handle;
  std::thread threads[2];

  Server() {
    for (auto& t : threads)
      t = std::thread([this] { io.run(); });
    vantora::proxy::ProxyConfig config;
    config.port = 0;
    config.routes = {{"up", "http://127.0.0.1:" + std::to_string(closed_port())}};
    vantora::proxy::ServerOptions options;
    options.timeouts.head = std::chrono::seconds(2);
    options.timeouts.keep_alive = std::chrono::seconds(2);
    options.timeouts.body_stall = std::chrono::seconds(2);
    // co_spawn's future needs a default-constructible result; a Result is not.
    std::optional<vantora::Result<vantora::proxy::ProxyHandle>> started;
    auto run = [&]() -> asio::awaitable<void> {
      started.emplace(co_await vantora::proxy::start(config, nullptr, options));
    };
    asio::co_spawn(io, run(), asio::use_future).get();
    if (!*started) std::abort();
    handle.emplace(std::move(**started));
  }
  // Run by exit() once libFuzzer is done: the server stops, its threads end.
  ~Server() {
    auto stop = [this]() -> asio::awaitable<void> { co_await handle->stop(); };
    asio::co_spawn(io, stop(), asio::use_future).get();
    handle.reset();
    work.reset();
    for (auto& t : threads)
      t.join();
  }
  std::uint16_t port() const { return handle->addr().port(); }
};

// Renames every x-upstream-base (any case) so that no input names an upstream.
void disarm_upstream_base(std::string& bytes) {
  static const std::string name = "x-upstream-base";
  std::string lower(bytes.size(), '\0');
  std::transform(bytes.begin(), bytes.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (auto at = lower.find(name); at != std::string::npos; at = lower.find(name, at + 1))
    bytes[at] = 'y';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server server;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  disarm_upstream_base(bytes);

  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), server.port()}, ec);
  if (ec) {
    // Not a finding of the proxy: this machine could not open a connection.
    std::fprintf(stderr, "http1 fuzz: cannot connect to the proxy: %s\n", ec.message().c_str());
    std::exit(1);
  }
  timeval tv{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  asio::write(socket, asio::buffer(bytes), ec);  // the proxy may close early
  socket.shutdown(tcp::socket::shutdown_send, ec);

  std::string answer;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) std::abort();  // never closed
    break;
  }
  // Ends the connection with a reset, so neither side keeps it in TIME_WAIT:
  // a connection per input would otherwise use up the ephemeral ports within
  // minutes.
  const linger reset{1, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  socket.close(ec);
  if (!answer.empty() && !answer.starts_with("HTTP/1.1 ") && !answer.starts_with("HTTP/1.0 ") &&
      !answer.starts_with(std::string_view("\0\0", 2)))  // an HTTP/2 preface gets frames back
    std::abort();
  return 0;
}
