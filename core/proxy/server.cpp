/*
 * Runs the proxy's listener on the first worker's loop, places each accepted socket on the worker
 * with the fewest connections, registers it in a mutex-guarded map and spawns serve_connection,
 * which sniffs the first bytes to choose HTTP/2 prior knowledge or HTTP/1.1. A stop is posted to
 * the listener's loop: it closes the acceptor and asks every registered connection to shut down.
 * Once the accept loop has ended and the last connection has been removed, a detached thread stops
 * the workers, drops the acceptor and fires the EndSignal that ProxyHandle::stop polls. start
 * builds the workers and their clients, resolves the bind address and takes the first resolved
 * endpoint that opens, binds and listens.
 */
#include "proxy/server.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "proxy/client.hpp"
#include "proxy/handler.hpp"
#include "proxy/server_core.hpp"
#include "proxy/worker.hpp"

namespace vantora::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

void raise_open_files_limit() {
  rlimit limit{};
  // Nothing to do when the query fails or the soft limit already equals the hard one; a failed
  // raise only warns, and the old limit stays.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log::get("proxy").warn("could not raise the open files limit from {}", before);
  }
}

namespace {
// Keeps a descriptor out of the programs this process starts (the window's
// web processes among them): an inherited listener would keep its port bound,
// and an inherited connection would stay open, after this process closed
// them.
void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  // A failed F_GETFD leaves the descriptor as it is; OR-ing keeps any other descriptor flags.
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The end of a connection's task. Holds the connection, and with it the
// signal the task is bound to, until the task has ended. Errors escaping the
// task end that connection only.
struct ConnectionEnded {
  std::shared_ptr<CallerConnection> conn;
  // Used as the task's completion handler, so the copy of `conn` it holds lives exactly as long as
  // the task.
  void operator()(std::exception_ptr e) const {
    if (e) log::dropped("proxy", e, "a connection ended by an unexpected error");
  }
};

// The state the server's requests share, made from the configuration.
std::shared_ptr<ServerContext> make_server_context(ProxyConfig& config,
                                                   std::shared_ptr<ExchangeSink> sink,
                                                   const ServerOptions& options) {
  // Zero in the options selects the product's limit.
  const std::size_t body_cap =
      options.max_buffered_bodies ? options.max_buffered_bodies : kMaxBufferedBodies;
  return std::shared_ptr<ServerContext>(new ServerContext{
      std::move(sink), RouteTable(std::move(config.routes)), std::move(config.allowed_hosts),
      std::move(config.allowed_origins), options.timeouts, BodyBudget(body_cap), options.stand_in});
}

void log_listener_error(std::exception_ptr e) {
  if (e) log::dropped("proxy", e, "the listener ended by an unexpected error");
}
}  // namespace

std::string duration_text(std::chrono::milliseconds d) {
  // Only whole seconds print as seconds: 30000 gives "30 s", 1500 gives "1500 ms", 0 gives "0 ms".
  if (d.count() >= 1000 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

asio::awaitable<void> Signal::wait() {
  // A notify that came first left fired_ set, so no wait happens; otherwise the timer, set to
  // expire at the maximum time, waits until notify cancels it, and as_tuple keeps that abort from
  // throwing. fired_ is cleared so the next wait blocks again.
  if (!fired_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  fired_ = false;
}

CallerConnection::~CallerConnection() {
  // Balances the fetch_add in accept_loop; remove may end the server when this was the last
  // connection.
  worker.connections.fetch_sub(1, std::memory_order_relaxed);
  core_->remove(this);
}

void CallerConnection::shutdown() {
  // Posted to the connection's own loop because stopping and on_stop are worker-only; the stopping
  // check makes repeated shutdowns run on_stop once.
  asio::post(socket.get_executor(), [self = shared_from_this()] {
    if (self->stopping) return;
    self->stopping = true;
    if (self->on_stop) self->on_stop();
  });
}

std::shared_ptr<UpstreamClient> client_of(const CallerConnection& conn) {
  return conn.worker.client;
}

asio::awaitable<void> EndSignal::wait() {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  // Acquire pairs with the release in fire, so the waiter sees everything retire did; the end is
  // noticed at most about kEndPoll late.
  while (!fired_.load(std::memory_order_acquire)) {
    poll.expires_after(kEndPoll);
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void EndSignal::fire() {
  fired_.store(true, std::memory_order_release);
}

ServerCore::ServerCore(std::vector<std::unique_ptr<Worker>> workers, tcp::acceptor acceptor,
                       std::shared_ptr<ServerContext> shared)
    : workers_(std::move(workers)),
      listener_executor_(acceptor.get_executor()),
      acceptor_(std::move(acceptor)),
      shared_(std::move(shared)) {}

void ServerCore::launch() {
  asio::co_spawn(listener_executor_, accept_loop(), log_listener_error);
}

Worker& ServerCore::least_busy() {
  // Requires at least one worker. Ties keep the earlier worker: counts {2, 1, 1} pick the second.
  Worker* best = workers_.front().get();
  for (const auto& w : workers_) {
    if (w->connections.load(std::memory_order_relaxed) <
        best->connections.load(std::memory_order_relaxed))
      best = w.get();
  }
  return *best;
}

asio::awaitable<void> ServerCore::accept_loop() {
  // Keeps the core alive while the loop is suspended.
  auto self = shared_from_this();
  for (;;) {
    // The new connection is registered with its worker's loop straight away.
    Worker& worker = least_busy();
    // Accepting with the worker's executor puts the new socket on that worker's loop.
    auto [ec, socket] =
        co_await acceptor_->async_accept(worker.executor(), asio::as_tuple(asio::use_awaitable));
    // signal_stop closes the acceptor, which completes the pending accept; this check comes before
    // the error check so that completion ends the loop instead of being retried.
    if (stopping_ || !acceptor_->is_open()) break;
    if (ec) {
      // Out of descriptors: idle keep-alive connections go first, so that
      // callers with work get served. Accepting never stops for good.
      const bool out_of_fds = ec == asio::error::no_descriptors || ec.value() == ENFILE;
      // no_descriptors covers the per-process limit, ENFILE the system-wide one. The warning is
      // logged once per run of failures; the next successful accept clears fd_pressure_ and logs
      // the recovery.
      if (out_of_fds) {
        if (!fd_pressure_) {
          log::get("proxy").warn(
              "out of file descriptors with {} connections open: closing idle keep-alive "
              "connections",
              open_connections());
        }
        fd_pressure_ = true;
        shed_idle();
      }
      // Every accept error waits 50 ms before retrying, so an error that keeps repeating does not
      // spin the listener.
      asio::steady_timer pause(listener_executor_, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (fd_pressure_) {
      fd_pressure_ = false;
      log::get("proxy").info("accepting connections again after running out of file descriptors");
    }
    close_on_exec(socket.native_handle());
    // A failure to set no-delay is ignored; ec is not checked again.
    socket.set_option(tcp::no_delay(true), ec);
    // Counted before the connection exists so its destructor's decrement always balances, and the
    // next least_busy call already sees it.
    worker.connections.fetch_add(1, std::memory_order_relaxed);
    auto conn = std::make_shared<CallerConnection>(std::move(socket), worker, self);
    add(conn);
    // Cancellation comes from caller_gone, so emitting that signal cancels this task.
    asio::co_spawn(conn->socket.get_executor(), serve_connection(conn, shared_),
                   asio::bind_cancellation_slot(conn->caller_gone.slot(), ConnectionEnded{conn}));
  }
  std::lock_guard lock(mutex_);
  // If no connection is open, the server ends right here; otherwise the last remove ends it.
  accepting_ = false;
  finish_if_done();
}

void ServerCore::signal_stop() {
  std::lock_guard lock(mutex_);
  // After ended_ the workers are gone, so nothing may be posted to their loops.
  if (ended_) return;  // the workers are gone already
  asio::post(listener_executor_, [self = shared_from_this()] {
    if (self->stopping_) return;
    self->stopping_ = true;
    error_code ec;
    self->acceptor_->close(ec);
    // Strong references are gathered under the lock and used after it: dropping the last one
    // inside would run ~CallerConnection, whose remove locks mutex_ again. Connections already
    // being destroyed are skipped.
    std::vector<std::shared_ptr<CallerConnection>> open;
    {
      std::lock_guard lock(self->mutex_);
      for (auto& [ptr, weak] : self->connections_)
        if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    for (auto& c : open)
      c->shutdown();
  });
}

void CallerConnection::shed_if_idle() {
  asio::post(socket.get_executor(), [self = shared_from_this()] {
    // Before a protocol session sets close_if_idle, this does nothing.
    if (self->close_if_idle) self->close_if_idle();
  });
}

void ServerCore::shed_idle() {
  std::vector<std::shared_ptr<CallerConnection>> open;
  {
    std::lock_guard lock(mutex_);
    for (auto& [ptr, weak] : connections_)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open)
    c->shed_if_idle();
}

asio::awaitable<void> ServerCore::ended() {
  co_await end_.wait();
}

void ServerCore::add(const std::shared_ptr<CallerConnection>& c) {
  std::lock_guard lock(mutex_);
  // Keyed by raw pointer so the destructor can erase its entry without a live shared_ptr; the weak
  // value keeps the registry from holding connections open.
  connections_.emplace(c.get(), c);
}

void ServerCore::remove(CallerConnection* c) {
  std::lock_guard lock(mutex_);
  connections_.erase(c);
  finish_if_done();
}

void ServerCore::finish_if_done() {
  // ended_ ensures only one retire thread is ever started.
  if (accepting_ || !connections_.empty() || ended_) return;
  ended_ = true;
  // This runs on a worker, which cannot join itself.
  std::thread([self = shared_from_this()] { self->retire(); }).detach();
}

void ServerCore::retire() {
  // Each worker's thread ends once the handler it runs (perhaps the one
  // that closed the last connection) returns.
  for (auto& w : workers_)
    w->stop();
  acceptor_.reset();  // before the loop it belongs to
  workers_.clear();
  // Fired last, so a stop waiter resumes only after the workers are stopped and cleared.
  end_.fire();
}

asio::awaitable<void> serve_connection(std::shared_ptr<CallerConnection> conn,
                                       std::shared_ptr<ServerContext> shared) {
  // Until the protocol is known the connection is idle: a stop closes it.
  conn->on_stop = [c = conn.get()] {
    // Cancelling the pending read makes it fail, and the sniffing loop below returns.
    error_code ec;
    c->socket.cancel(ec);
  };
  // Moved into the session, so the bytes read while sniffing are not lost.
  boost::beast::flat_buffer buffer;
  // A caller that sends nothing is closed once the time for a head is up.
  Deadline deadline(conn);
  deadline.arm(shared->timeouts.head);
  for (;;) {
    if (conn->stopping) co_return;
    const auto data = buffer.data();
    const std::string_view seen(static_cast<const char*>(data.data()), data.size());
    // Only the bytes seen so far are compared: "GET" differs at once and goes to HTTP/1.1, while
    // "PRI * " still matches and more is read. An empty buffer gives n = 0, equal empty prefixes
    // and another read.
    const std::size_t n = std::min(seen.size(), kHttp2Preface.size());
    if (seen.substr(0, n) != kHttp2Preface.substr(0, n)) {
      // The head deadline and this on_stop are disarmed here; from now on the session manages
      // timeouts and stops.
      deadline.disarm();
      conn->on_stop = nullptr;
      co_await serve_http1(std::move(conn), std::move(shared), std::move(buffer));
      co_return;
    }
    if (n == kHttp2Preface.size()) {
      deadline.disarm();
      conn->on_stop = nullptr;
      co_await serve_http2(std::move(conn), std::move(shared), std::move(buffer));
      co_return;
    }
    // Reads at most 4096 more bytes; end of stream, a stop or the expired head deadline ends the
    // connection without an answer.
    auto [ec, got] = co_await conn->socket.async_read_some(buffer.prepare(4096),
                                                           asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    buffer.commit(got);
  }
}

ProxyHandle::ProxyHandle(tcp::endpoint addr, std::shared_ptr<ServerContext> shared,
                         std::shared_ptr<ServerCore> core)
    : addr_(std::move(addr)), shared_(std::move(shared)), core_(std::move(core)) {}

ProxyHandle::ProxyHandle(ProxyHandle&&) noexcept = default;

ProxyHandle& ProxyHandle::operator=(ProxyHandle&& other) noexcept {
  if (this != &other) {
    // The server this handle held is told to stop before the other handle's server replaces it;
    // the moved-from handle is left with null pointers.
    if (core_) core_->signal_stop();
    addr_ = other.addr_;
    shared_ = std::move(other.shared_);
    core_ = std::move(other.core_);
  }
  return *this;
}

ProxyHandle::~ProxyHandle() {
  if (core_) core_->signal_stop();
}

void ProxyHandle::set_routes(std::vector<Route> routes) {
  // A moved-from or stopped-by-move handle has no context, so this does nothing.
  if (shared_) shared_->routes.replace(std::move(routes));
}

asio::awaitable<void> ProxyHandle::stop() {
  // Taking core_ first makes a second stop, and the destructor, find nothing to do.
  auto core = std::move(core_);
  if (!core) co_return;
  core->signal_stop();
  co_await core->ended();
}

asio::awaitable<Result<ProxyHandle>> start(ProxyConfig config, std::shared_ptr<ExchangeSink> sink) {
  return start(std::move(config), std::move(sink), ServerOptions{});
}

asio::awaitable<Result<ProxyHandle>> start(ProxyConfig config, std::shared_ptr<ExchangeSink> sink,
                                           ServerOptions options) {
  auto ex = co_await asio::this_coro::executor;

  // Every worker gets its own client with its own connection pool.
  std::vector<std::unique_ptr<Worker>> workers;
  const std::size_t count = worker_count(options.workers);
  for (std::size_t i = 0; i < count; ++i) {
    auto worker = std::make_unique<Worker>(i);
    auto client = UpstreamClient::create(worker->executor(), options);
    // The first client that fails ends start with its error.
    if (!client) co_return client.error();
    worker->client = std::move(*client);
    workers.push_back(std::move(worker));
  }
  // Routes, hosts and origins move into the context; bind and port are not moved and are still
  // read below.
  auto shared = make_server_context(config, std::move(sink), options);

  tcp::resolver resolver(ex);
  error_code rec;
  // numeric_service: the port is passed as digits and no service name lookup happens.
  const tcp::resolver::results_type results = co_await resolver.async_resolve(
      config.bind, std::to_string(config.port), tcp::resolver::numeric_service,
      asio::redirect_error(asio::use_awaitable, rec));
  if (rec) co_return Error{rec.message()};
  if (results.empty()) co_return Error{"could not resolve to any address"};

  error_code last;
  // Each resolved address is tried in order; an open, bind or listen failure is remembered and the
  // next one tried, and if all fail, the last error is returned.
  for (const auto& entry : results) {
    const tcp::endpoint ep = entry.endpoint();
    // The listener runs on the first worker.
    tcp::acceptor acceptor(workers.front()->executor());
    error_code ec;
    if (acceptor.open(ep.protocol(), ec); ec) {
      last = ec;
      continue;
    }
    close_on_exec(acceptor.native_handle());
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (acceptor.bind(ep, ec); ec) {
      last = ec;
      continue;
    }
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
      last = ec;
      continue;
    }
    // The endpoint really bound; with port 0, this is where the port the system chose shows up.
    const tcp::endpoint bound = acceptor.local_endpoint(ec);
    if (ec) co_return Error{ec.message()};
    // The workers move into the core only here, once an endpoint listens.
    auto core = std::make_shared<ServerCore>(std::move(workers), std::move(acceptor), shared);
    core->launch();
    co_return ServerCore::make_handle(bound, std::move(shared), std::move(core));
  }
  co_return Error{last.message()};
}

}  // namespace vantora::proxy
