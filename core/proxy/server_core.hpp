#pragma once

// Internals of the proxy server shared by its source files: the server core
// (workers, listener, registry of open connections, end of the server) and
// the two protocol sessions.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "proxy/server.hpp"
#include "proxy/worker.hpp"

namespace vantora::proxy {

struct ServerContext;
class ServerCore;
class UpstreamClient;

// The first bytes of an HTTP/2 connection with prior knowledge.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The most bytes of request head (request line and headers) accepted.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// One accepted connection. It lives on one worker: its socket's executor is
// the worker's loop, on which everything of the connection runs.
class CallerConnection : public std::enable_shared_from_this<CallerConnection> {
 public:
  CallerConnection(boost::asio::ip::tcp::socket socket, Worker& worker,
                   std::shared_ptr<ServerCore> core)
      : socket(std::move(socket)), worker(worker), core_(std::move(core)) {}
  ~CallerConnection();

  // Asks the connection to finish: idle, it closes at once; busy, it ends
  // the request in progress and then closes. Safe from any thread.
  void shutdown();

  boost::asio::ip::tcp::socket socket;
  // The worker the connection lives on; it outlives the connection.
  Worker& worker;
  // Worker-only: set once the server stops.
  bool stopping = false;
  // Worker-only: what the protocol session does when told to stop.
  std::function<void()> on_stop;
  // Worker-only: closes the connection if it is idle (a keep-alive wait, or
  // HTTP/2 with no stream open); set by the protocol session.
  std::function<void()> close_if_idle;
  // Worker-only: the connection's task is spawned bound to this signal.
  // HTTP/1.1 emits it (terminal) when the caller leaves while an exchange
  // waits for the upstream, which cancels that wait (see `handle`).
  boost::asio::cancellation_signal caller_gone;

  // Asks the connection to close if it is idle. Safe from any thread.
  void shed_if_idle();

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

// How often a stopper looks whether the server has ended.
inline constexpr std::chrono::milliseconds kEndPoll{5};

// The end of a server, awaited by whoever stops it. The server ends on a
// thread of its own, which never touches the waiter's executor: the waiter
// looks every kEndPoll on its own loop, so the server may end and be
// destroyed while that loop is being torn down.
class EndSignal {
 public:
  // Completes once `fire` has been called (at once if it has).
  boost::asio::awaitable<void> wait();
  // Safe from any thread.
  void fire();

 private:
  std::atomic<bool> fired_{false};
};

// A deadline on one of a connection's reads: when it passes, the socket's
// pending operations are cancelled, and expired() tells that apart from a
// stop or a closed connection. Strand-only, like the connection.
class Deadline {
 public:
  explicit Deadline(const std::shared_ptr<CallerConnection>& conn)
      : conn_(conn), timer_(conn->socket.get_executor()) {}
  ~Deadline() { disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void arm(std::chrono::steady_clock::duration after) {
    state_->expired = false;
    const std::uint64_t generation = ++state_->generation;
    timer_.expires_after(after);
    timer_.async_wait([state = state_, generation, weak = conn_](boost::system::error_code ec) {
      // A timer that fired just as it was disarmed finds a newer generation.
      if (ec || state->generation != generation) return;
      auto conn = weak.lock();
      if (!conn) return;
      state->expired = true;
      boost::system::error_code ignored;
      conn->socket.cancel(ignored);
    });
  }
  void disarm() {
    ++state_->generation;
    timer_.cancel();
  }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    std::uint64_t generation = 0;
    bool expired = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::weak_ptr<CallerConnection> conn_;
  boost::asio::steady_timer timer_;
};

// "30 s", or "250 ms" below a second.
std::string duration_text(std::chrono::milliseconds d);

// The server's state: its workers, the listener and the open connections.
//
// The listener runs on the first worker and hands each new connection to
// the worker with the fewest open ones, once; the connection stays there.
// When the server has stopped accepting and its last connection has closed,
// a thread of its own stops and joins the workers (which may have been the
// one to close that connection) and then reports the end.
class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  // `acceptor` is bound to the first worker's loop.
  ServerCore(std::vector<std::unique_ptr<Worker>> workers, boost::asio::ip::tcp::acceptor acceptor,
             std::shared_ptr<ServerContext> shared);

  // The handle of a server that has just been launched.
  static ProxyHandle make_handle(boost::asio::ip::tcp::endpoint addr,
                                 std::shared_ptr<ServerContext> shared,
                                 std::shared_ptr<ServerCore> core) {
    return ProxyHandle(std::move(addr), std::move(shared), std::move(core));
  }

  // Spawns the accept loop.
  void launch();
  // Begins the graceful stop; safe from any thread, any number of times.
  void signal_stop();
  // Completes when the accept loop has ended, the last connection closed
  // and every worker has stopped.
  boost::asio::awaitable<void> ended();

  void add(const std::shared_ptr<CallerConnection>& c);
  // Out of file descriptors: asks every idle connection to close.
  void shed_idle();
  std::size_t open_connections() {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }
  void remove(CallerConnection* c);

 private:
  boost::asio::awaitable<void> accept_loop();
  void finish_if_done();  // with mutex_ held
  // Stops and joins the workers, then reports the end. On a thread of its own.
  void retire();
  // The worker with the fewest open connections.
  Worker& least_busy();

  std::vector<std::unique_ptr<Worker>> workers_;            // emptied by retire()
  boost::asio::any_io_executor listener_executor_;          // the first worker's loop
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;  // reset by retire()
  std::shared_ptr<ServerContext> shared_;
  bool stopping_ = false;     // listener's worker only
  bool fd_pressure_ = false;  // listener only: accepting failed for want of descriptors

  std::mutex mutex_;
  std::unordered_map<CallerConnection*, std::weak_ptr<CallerConnection>> connections_;
  bool accepting_ = true;
  bool ended_ = false;  // set once; afterwards the workers are gone
  EndSignal end_;
};

// Serves one connection: tells HTTP/2 prior knowledge from HTTP/1.1 by the
// first bytes and runs the matching session.
boost::asio::awaitable<void> serve_connection(std::shared_ptr<CallerConnection> conn,
                                              std::shared_ptr<ServerContext> shared);
// The upstream client of the worker a connection lives on.
std::shared_ptr<UpstreamClient> client_of(const CallerConnection& conn);
boost::asio::awaitable<void> serve_http1(std::shared_ptr<CallerConnection> conn,
                                         std::shared_ptr<ServerContext> shared,
                                         boost::beast::flat_buffer buffer);
boost::asio::awaitable<void> serve_http2(std::shared_ptr<CallerConnection> conn,
                                         std::shared_ptr<ServerContext> shared,
                                         boost::beast::flat_buffer buffer);

}  // namespace vantora::proxy
