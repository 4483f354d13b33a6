#pragma once

// Internals of the proxy server shared by its source files: the server core
// (listener, registry of open connections, end of the server task) and the
// two protocol sessions.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "proxy/server.hpp"

namespace vantora::proxy {

struct Shared;
class ServerCore;

// The first bytes of an HTTP/2 connection with prior knowledge.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The most bytes of request head (request line and headers) accepted.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// One accepted connection. Its socket's executor is a strand on which
// everything of the connection runs.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerCore> core)
      : socket(std::move(socket)), core_(std::move(core)) {}
  ~Connection();

  // Asks the connection to finish: idle, it closes at once; busy, it ends
  // the request in progress and then closes. Safe from any thread.
  void shutdown();

  boost::asio::ip::tcp::socket socket;
  // Strand-only: set once the server stops.
  bool stopping = false;
  // Strand-only: what the protocol session does when told to stop.
  std::function<void()> on_stop;

 private:
  std::shared_ptr<ServerCore> core_;
};

// A wake-up for one waiter on a strand: `notify` before `wait` is not lost.
class Signal {
 public:
  explicit Signal(const boost::asio::any_io_executor& ex) : timer_(ex) {
    timer_.expires_at(boost::asio::steady_timer::time_point::max());
  }
  void notify() {
    fired_ = true;
    timer_.cancel();
  }
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::steady_timer timer_;
  bool fired_ = false;
};

// The server task's state: the listener and the open connections.
class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  ServerCore(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<Shared> shared);

  // The handle of a server that has just been launched.
  static ProxyHandle make_handle(boost::asio::ip::tcp::endpoint addr,
                                 std::shared_ptr<Shared> shared, std::shared_ptr<ServerCore> core) {
    return ProxyHandle(std::move(addr), std::move(shared), std::move(core));
  }

  // Spawns the accept loop.
  void launch();
  // Begins the graceful stop; safe from any thread, any number of times.
  void signal_stop();
  // Completes when the accept loop has ended and the last connection closed.
  boost::asio::awaitable<void> ended();

  void add(const std::shared_ptr<Connection>& c);
  void remove(Connection* c);

 private:
  boost::asio::awaitable<void> accept_loop();
  void finish_if_done();  // with mutex_ held

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<Shared> shared_;
  bool stopping_ = false;  // strand only

  std::mutex mutex_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections_;
  bool accepting_ = true;
  bool ended_ = false;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ended_channel_;
};

// Serves one connection: tells HTTP/2 prior knowledge from HTTP/1.1 by the
// first bytes and runs the matching session.
boost::asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn,
                                              std::shared_ptr<Shared> shared);
boost::asio::awaitable<void> serve_http1(std::shared_ptr<Connection> conn,
                                         std::shared_ptr<Shared> shared,
                                         boost::beast::flat_buffer buffer);
boost::asio::awaitable<void> serve_http2(std::shared_ptr<Connection> conn,
                                         std::shared_ptr<Shared> shared,
                                         boost::beast::flat_buffer buffer);

}  // namespace vantora::proxy
