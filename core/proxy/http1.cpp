// HTTP/1.1 side of the proxy server (Boost.Beast).

#include <chrono>
#include <cstdio>
#include <optional>
#include <span>

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/container/small_vector.hpp>

#include "proxy/handler.hpp"
#include "proxy/server_core.hpp"

namespace vantora::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Bytes of an unread request body discarded after an early answer, so that
// the caller can read that answer before the connection closes.
constexpr std::size_t kLingerLimit = 64 * 1024 * 1024;
// The most body bytes gathered for one write to the caller. Without a cap an
// upstream that stays ahead of the proxy would keep the loop gathering: the
// caller would get nothing, and a caller that left would never be noticed.
constexpr std::size_t kWriteBatch = 64 * 1024;

using HeadParser = http::request_parser<http::empty_body>;

// Whether a parse error means the caller sent something malformed (as
// opposed to closing, resetting or being cut off).
bool is_malformed(const error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more && ec != http::error::short_read;
}

// Notices a caller that leaves while its exchange is served: its end of the
// connection closes (or is reset) while the proxy waits for the upstream.
// Armed once the request has been read whole, disarmed once the answer has
// been written; when the caller is gone it emits the connection's
// `caller_gone` signal, which cancels the exchange's wait. Strand-only.
//
// A caller that has already sent more (a pipelined next request) is taken
// to be there: its bytes stay unread for the next round, and this exchange
// is not watched further. A caller that only shuts down its sending side
// counts as gone, as most servers take it.
class CallerWatch {
 public:
  explicit CallerWatch(const std::shared_ptr<CallerConnection>& conn)
      : conn_(conn), state_(std::make_shared<State>()) {}
  ~CallerWatch() { disarm(); }
  CallerWatch(const CallerWatch&) = delete;
  CallerWatch& operator=(const CallerWatch&) = delete;

  void arm() {
    if (auto conn = conn_.lock()) wait(conn, state_, ++state_->generation);
  }
  void disarm() {
    ++state_->generation;
    state_->stop.emit(asio::cancellation_type::terminal);
  }
  bool gone() const { return state_->gone; }

 private:
  struct State {
    std::uint64_t generation = 0;  // a wait of an older generation is stale
    bool gone = false;
    asio::cancellation_signal stop;  // cancels the pending wait
  };

  static void wait(const std::shared_ptr<CallerConnection>& conn, std::shared_ptr<State> state,
                   std::uint64_t generation) {
    auto on_ready = [weak = std::weak_ptr<CallerConnection>(conn), state,
                     generation](const error_code& ec) {
      if (ec || state->generation != generation) return;
      auto conn = weak.lock();
      if (!conn) return;
      char byte;
      const ssize_t n = ::recv(conn->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;  // more from the caller: it is there
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        wait(conn, state, generation);
        return;
      }
      state->gone = true;
      conn->caller_gone.emit(asio::cancellation_type::terminal);
    };
    conn->socket.async_wait(tcp::socket::wait_read,
                            asio::bind_cancellation_slot(state->stop.slot(), std::move(on_ready)));
  }

  std::weak_ptr<CallerConnection> conn_;
  std::shared_ptr<State> state_;
};

// The request body, read from the connection when the handler asks.
class Http1Body final : public RequestBody {
 public:
  enum class State { unread, complete, failed };

  Http1Body(Deadline& deadline, std::chrono::milliseconds stall, tcp::socket& socket,
            beast::flat_buffer& buffer, HeadParser& head, bool expects_100, CallerWatch& watch,
            BodyBudget& budget)
      : budget_(budget),
        hold_(budget),
        watch_(watch),
        deadline_(deadline),
        stall_(stall),
        socket_(socket),
        buffer_(buffer),
        head_(head),
        expects_100_(expects_100) {}

  asio::awaitable<Result<std::string>> read_all(std::size_t limit) override {
    state_ = State::failed;
    if (head_.is_done()) {
      state_ = State::complete;
      watch_.arm();
      co_return std::string();
    }
    if (auto length = head_.content_length(); length && *length > limit) {
      failure_ = BodyFailure::too_large;
      co_return Error{"length limit exceeded"};
    }
    // A declared length is held at once: the body's room is made for it
    // before the first byte arrives.
    if (auto length = head_.content_length(); length && !hold_.grow(*length)) {
      failure_ = BodyFailure::over_cap;
      co_return over_cap_error();
    }
    if (expects_100_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kAwait);
      if (ec) {
        failure_ = BodyFailure::gone;
        co_return Error{ec.message()};
      }
      continue_sent_ = true;
    }
    http::request_parser<http::string_body> parser(std::move(head_));
    parser.body_limit(limit);
    // Read piece by piece, so that each pause of the caller is timed.
    while (!parser.is_done()) {
      deadline_.arm(stall_);
      auto [ec, n] = co_await http::async_read_some(socket_, buffer_, parser, kAwait);
      deadline_.disarm();
      if (deadline_.expired()) {
        failure_ = BodyFailure::stalled;
        co_return Error{"no byte of the request body arrived for " + duration_text(stall_)};
      }
      if (ec == http::error::body_limit) {
        failure_ = BodyFailure::too_large;
        co_return Error{"length limit exceeded"};
      }
      if (ec) {
        failure_ = is_malformed(ec) ? BodyFailure::malformed : BodyFailure::gone;
        co_return Error{ec.message()};
      }
      const std::size_t size = parser.get().body().size();
      if (size > hold_.bytes() && !hold_.grow(size - hold_.bytes())) {
        failure_ = BodyFailure::over_cap;
        co_return over_cap_error();
      }
    }
    state_ = State::complete;
    // The request is read whole: from now on the caller's end is watched.
    watch_.arm();
    co_return std::move(parser.get().body());
  }

  void release_buffered() override { hold_.release(); }

  State state() const { return state_; }
  bool continue_sent() const { return continue_sent_; }

 private:
  Error over_cap_error() const { return Error{body_budget_full(budget_)}; }

  BodyBudget& budget_;
  BodyHold hold_;
  CallerWatch& watch_;
  Deadline& deadline_;
  std::chrono::milliseconds stall_;
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  HeadParser& head_;
  bool expects_100_;
  bool continue_sent_ = false;
  State state_ = State::unread;
};

// The answer to a request head that cannot be served, and its one-line reason.
struct HeadRefusal {
  std::uint16_t status;
  std::string reason;
};

// The refusal for a head the parser rejected; nothing when the caller simply
// closed or the read was cut off.
std::optional<HeadRefusal> refusal_for(const error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
    return HeadRefusal{431, "request head larger than " + std::to_string(kHeaderLimit) + " bytes"};
  if (!is_malformed(ec)) return std::nullopt;
  if (ec == http::error::bad_method || ec == http::error::bad_target ||
      ec == http::error::bad_version)
    return HeadRefusal{400, "malformed request line (" + ec.message() + ")"};
  if (ec == http::error::bad_field)
    return HeadRefusal{400, "malformed header line: a header needs a name, a colon and a value"};
  if (ec == http::error::bad_content_length || ec == http::error::multiple_content_length)
    return HeadRefusal{400, "invalid or conflicting Content-Length"};
  if (ec == http::error::bad_transfer_encoding)
    return HeadRefusal{400, "conflicting framing: Transfer-Encoding with Content-Length, or twice"};
  return HeadRefusal{400, "malformed request head (" + ec.message() + ")"};
}

// A head the parser took but that cannot be served safely.
std::optional<HeadRefusal> check_head(const http::request_parser<http::empty_body>& head) {
  const auto& req = head.get();
  const auto hosts = req.count(http::field::host);
  if (req.version() >= 11 && hosts == 0) return HeadRefusal{400, "missing Host header"};
  if (hosts > 1) return HeadRefusal{400, "more than one Host header"};
  if (req.count(http::field::transfer_encoding) > 0 && !head.chunked())
    return HeadRefusal{400, "unsupported Transfer-Encoding: only chunked is accepted"};
  return std::nullopt;
}

bool has_no_body(std::uint16_t status) {
  return status < 200 || status == 204 || status == 304;
}

// The status line and headers of a response, ready to be written.
std::string head_text(const Response& response, unsigned version, bool chunked, bool reusable) {
  // One allocation: room for the status line, every header and the framing
  // headers added below.
  std::size_t size = 64;
  response.headers.for_each([&](std::string_view name, std::string_view value) {
    size += name.size() + value.size() + 4;
  });
  std::string out;
  out.reserve(size + 64);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(response.status));
  if (!reason.starts_with('<')) out += reason;  // "<unknown-status>": no reason phrase
  out += "\r\n";
  response.headers.for_each([&](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  });
  if (chunked) out += "transfer-encoding: chunked\r\n";
  if (!reusable && !response.headers.contains("connection")) out += "connection: close\r\n";
  out += "\r\n";
  return out;
}

// Output gathered for one write: owned pieces, and the buffers over them made
// just before the write (a piece's bytes may move while pieces are added). A
// usual write holds a handful of pieces and allocates nothing of its own.
class Gather {
 public:
  void add(std::string piece) {
    if (piece.empty()) return;
    bytes_ += piece.size();
    pieces_.push_back(std::move(piece));
  }
  std::size_t bytes() const { return bytes_; }
  bool empty() const { return pieces_.empty(); }
  // Valid until the next add or clear.
  std::span<const asio::const_buffer> buffers() {
    buffers_.clear();
    for (const auto& p : pieces_)
      buffers_.emplace_back(p.data(), p.size());
    return buffers_;
  }
  void clear() {
    buffers_.clear();
    pieces_.clear();
    bytes_ = 0;
  }

 private:
  boost::container::small_vector<std::string, 8> pieces_;
  boost::container::small_vector<asio::const_buffer, 8> buffers_;
  std::size_t bytes_ = 0;
};

// Writes the response; false when the connection cannot be reused (the
// caller went away, or the body failed and the response was cut short).
// The head goes out with whatever body is ready at once, and each later
// write takes every chunk that has arrived by then, each chunk framed
// unchanged: a small answer costs one write.
asio::awaitable<bool> write_response(tcp::socket& socket, Response& response, bool head_request,
                                     unsigned version) {
  const bool bodyless = head_request || has_no_body(response.status);
  const bool chunked = version != 10 && !bodyless;
  // An HTTP/1.0 caller gets the body delimited by the end of the connection.
  const bool reusable = version != 10;

  enum class State { open, ended, failed };
  State state = State::open;
  Gather out;
  out.add(head_text(response, version, chunked, reusable));
  auto take = [&](BodyItem& item) {
    switch (item.kind) {
      case BodyItem::Kind::chunk:
        if (bodyless || item.data.empty()) return;
        if (chunked) {
          char size[24];
          const int n = std::snprintf(size, sizeof size, "%zx\r\n", item.data.size());
          out.add(std::string(size, static_cast<std::size_t>(n)));
          out.add(std::move(item.data));
          out.add("\r\n");
        } else {
          out.add(std::move(item.data));
        }
        return;
      case BodyItem::Kind::end:
        if (chunked) out.add("0\r\n\r\n");
        state = State::ended;
        return;
      case BodyItem::Kind::error:
        // The upstream body failed: the caller sees the body cut short.
        state = State::failed;
        return;
    }
  };
  if (!response.body) {
    BodyItem end = BodyItem::finished();
    take(end);
  }
  for (;;) {
    while (state == State::open && out.bytes() < kWriteBatch) {
      std::optional<BodyItem> ready = response.body->try_next();
      if (!ready) break;
      take(*ready);
    }
    if (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(socket, out.buffers(), kAwait);
      if (ec) co_return false;  // the caller went away: the body is dropped
      out.clear();
    }
    if (state == State::ended) co_return reusable;
    if (state == State::failed) co_return false;
    BodyItem item = co_await response.body->next();
    take(item);
  }
}

// Closes after an early answer without cutting it off: stop sending, then
// discard what the caller still sends, up to a limit.
asio::awaitable<void> linger_close(CallerConnection& conn, Deadline& deadline,
                                   std::chrono::milliseconds at_most, beast::flat_buffer& buffer) {
  error_code ec;
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  conn.on_stop = [c = &conn] {
    error_code ignored;
    c->socket.cancel(ignored);
  };
  std::size_t discarded = 0;
  deadline.arm(at_most);
  while (discarded < kLingerLimit && !conn.stopping) {
    buffer.consume(buffer.size());
    auto [rec, n] = co_await conn.socket.async_read_some(buffer.prepare(64 * 1024), kAwait);
    if (rec) break;
    discarded += n;
  }
  deadline.disarm();
  conn.on_stop = nullptr;
}

// Answers a request that cannot be served, then closes.
asio::awaitable<void> refuse(CallerConnection& conn, Deadline& deadline,
                             std::chrono::milliseconds linger, beast::flat_buffer& buffer,
                             const HeadRefusal& refusal) {
  Response response = error_response(refusal.status, refusal.reason);
  response.headers.set("connection", "close");
  if (co_await write_response(conn.socket, response, false, 11))
    co_await linger_close(conn, deadline, linger, buffer);
}

}  // namespace

asio::awaitable<void> serve_http1(std::shared_ptr<CallerConnection> conn,
                                  std::shared_ptr<ServerContext> shared,
                                  beast::flat_buffer buffer) {
  tcp::socket& socket = conn->socket;
  const std::shared_ptr<UpstreamClient> client = client_of(*conn);
  // A caller that leaves cancels the exchange's wait (CallerWatch); the
  // code below sees that as values, never as exceptions.
  co_await asio::this_coro::throw_if_cancelled(false);
  bool idle = true;
  conn->on_stop = [&socket, &idle] {
    if (!idle) return;  // the request in progress finishes first
    error_code ec;
    socket.cancel(ec);
  };
  // Out of descriptors, a connection waiting for its next request goes.
  bool waiting = false;
  conn->close_if_idle = [&socket, &waiting] {
    if (!waiting) return;
    error_code ec;
    socket.cancel(ec);
  };
  struct Reset {
    CallerConnection& c;
    ~Reset() {
      c.on_stop = nullptr;
      c.close_if_idle = nullptr;
    }
  } reset{*conn};

  const CallerTimeouts& timeouts = shared->timeouts;
  Deadline deadline(conn);
  for (bool first = true;; first = false) {
    if (conn->stopping) break;
    idle = true;
    if (!first && buffer.size() == 0) {
      // Keep-alive: the next request may take its time to begin, up to a limit.
      deadline.arm(timeouts.keep_alive);
      waiting = true;
      auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), kAwait);
      waiting = false;
      deadline.disarm();
      if (ec) break;  // closed, stopped, or idle too long: closed quietly
      buffer.commit(n);
    }
    HeadParser head;
    head.header_limit(kHeaderLimit);
    head.body_limit(boost::none);  // the handler applies its own limit
    deadline.arm(timeouts.head);
    auto [ec, n] = co_await http::async_read_header(socket, buffer, head, kAwait);
    deadline.disarm();
    if (ec) {
      std::optional<HeadRefusal> refusal = refusal_for(ec);
      if (deadline.expired())
        refusal =
            HeadRefusal{408, "request head not received within " + duration_text(timeouts.head)};
      if (refusal) {
        idle = false;
        co_await refuse(*conn, deadline, timeouts.head, buffer, *refusal);
      }
      break;
    }
    if (std::optional<HeadRefusal> refusal = check_head(head)) {
      idle = false;
      // The head was read: the refusal is recorded with what it said.
      HeaderMap headers;
      for (const auto& field : head.get())
        headers.append(field.name_string(), field.value());
      record_refusal(*shared, RefusalKind::bad_request, refusal->status, refusal->reason,
                     head.get().method_string(), head.get().target(), headers);
      co_await refuse(*conn, deadline, timeouts.head, buffer, *refusal);
      break;
    }
    idle = false;

    const auto& req = head.get();
    const bool keep_alive = head.keep_alive();
    const unsigned version = req.version();
    bool expects_100 = false;
    if (auto it = req.find(http::field::expect); it != req.end())
      expects_100 = version == 11 && beast::iequals(it->value(), "100-continue");

    InboundRequest inbound;
    inbound.method = std::string(req.method_string());
    inbound.target = std::string(req.target());
    for (const auto& field : req)
      inbound.headers.append(field.name_string(), field.value());
    const bool head_request = req.method() == http::verb::head;

    // An answered CONNECT ends the connection: whatever follows it would be
    // tunnel bytes, never a request to serve.
    const bool connect = req.method() == http::verb::connect;
    CallerWatch watch(conn);
    Http1Body body(deadline, timeouts.body_stall, socket, buffer, head, expects_100, watch,
                   shared->bodies);
    inbound.body = &body;
    Response response = co_await handle(shared, client, inbound);
    if (watch.gone()) break;  // nobody to answer; the exchange ended as cancelled
    if (response.upgraded) {
      // Switched (101): the head goes back, then the connection is relayed
      // until either side ends; a server stop ends it too.
      watch.disarm();
      if (!co_await write_response(socket, response, false, version)) break;
      std::string rest(static_cast<const char*>(buffer.data().data()), buffer.size());
      buffer.consume(buffer.size());
      idle = true;
      co_await response.upgraded->run(socket, std::move(rest));
      break;
    }

    // A body that was not read leaves the connection unusable, unless the
    // request had none or the caller still waits for a 100 Continue.
    bool reusable = keep_alive && !connect;
    bool linger = connect;
    if (body.state() == Http1Body::State::failed) {
      reusable = false;
      linger = true;
    } else if (body.state() == Http1Body::State::unread && !head.is_done()) {
      reusable = false;
      linger = !expects_100;
    }
    if (!reusable || conn->stopping) response.headers.set("connection", "close");

    const bool written = co_await write_response(socket, response, head_request, version);
    watch.disarm();
    response.body.reset();
    if (!written) break;
    if (!reusable) {
      if (linger) co_await linger_close(*conn, deadline, timeouts.head, buffer);
      break;
    }
  }
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace vantora::proxy
