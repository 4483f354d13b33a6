// HTTP/2 with prior knowledge on the proxy's port (nghttp2). One session per
// connection; the session, its streams and every nghttp2 call live on the
// connection's strand.

#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include <nghttp2/nghttp2.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "log/log.hpp"
#include "proxy/handler.hpp"
#include "proxy/mask.hpp"
#include "proxy/server_core.hpp"

namespace vantora::proxy {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Streams a caller may open at once on one connection (announced as
// SETTINGS_MAX_CONCURRENT_STREAMS; nghttp2 refuses streams beyond it).
constexpr std::uint32_t kMaxStreams = 128;
// Rapid reset: RST_STREAM frames a caller may send in a burst, and how many
// more per second it earns back; past that the connection is ended with
// GOAWAY. Opening and resetting streams costs the caller nothing, and each
// reset stream may have made work here.
constexpr std::uint64_t kResetBurst = 1000;
constexpr std::uint64_t kResetsPerSecond = 33;
// Flow-control window offered to the caller for request bodies.
constexpr std::int32_t kWindow = 1 << 20;
// The longest wait for a caller to close after the last stream of a stopping
// connection (see the writer).
constexpr auto kLinger = std::chrono::seconds(1);
// Output gathered from the session before it is written to the socket.
constexpr std::size_t kWriteBatch = 64 * 1024;

// Errors escaping a task of a connection end that task only.
void log_task_error(std::exception_ptr e) {
  if (e) log::dropped("proxy", e, "an HTTP/2 connection's task ended by an unexpected error");
}

// RAII owners of nghttp2's handles.
struct SessionDeleter {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};
struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* c) const { nghttp2_session_callbacks_del(c); }
};
struct OptionDeleter {
  void operator()(nghttp2_option* o) const { nghttp2_option_del(o); }
};
using SessionPtr = std::unique_ptr<nghttp2_session, SessionDeleter>;
using CallbacksPtr = std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter>;
using OptionPtr = std::unique_ptr<nghttp2_option, OptionDeleter>;

struct H2Stream {
  H2Stream(std::int32_t id_, const asio::any_io_executor& ex, BodyBudget& budget)
      : id(id_), hold(budget), body_signal(ex), drained(ex) {}

  std::int32_t id;
  std::string method;
  std::string path;
  std::string authority;
  HeaderMap headers;

  std::string body;            // the request body so far, at most the limit
  bool body_done = false;      // the caller ended its side of the stream
  bool body_overflow = false;  // more than the limit arrived
  BodyHold hold;               // the body's bytes in the server's budget
  bool body_capped = false;    // the budget had no room: the body is not kept
  bool discard = false;        // the handler is done with the body: drop what still comes
  bool closed = false;         // nghttp2 closed the stream (ended or reset)
  Signal body_signal;          // body bytes, its end or the stream's close

  std::string pending;  // response bytes not yet taken by the session
  std::size_t offset = 0;
  bool eof = false;  // the response body has ended
  Signal drained;    // the session took every pending byte, or the stream closed

  // The stream's task is spawned bound to this signal: a stream that closes
  // (reset by the caller, or its connection gone) while its exchange still
  // needs the caller emits it, which cancels the exchange's wait.
  asio::cancellation_signal caller_gone;
  bool serving = false;  // the task runs and has not yet handed over the answer's end

  void cancel_if_serving() {
    if (!serving) return;
    serving = false;
    caller_gone.emit(asio::cancellation_type::terminal);
  }
};

// The end of a stream's task. Holds the stream, and with it the signal the
// task is bound to, until the task has ended.
struct StreamEnded {
  std::shared_ptr<H2Stream> st;
  void operator()(std::exception_ptr e) const {
    st->serving = false;
    if (e) log::dropped("proxy", e, "HTTP/2 stream {} ended by an error", st->id);
  }
};

class H2Body final : public RequestBody {
 public:
  H2Body(H2Stream& st, const BodyBudget& budget) : st_(st), budget_(budget) {}

  asio::awaitable<Result<std::string>> read_all(std::size_t limit) override {
    if (const std::string* length = st_.headers.find("content-length")) {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      if (ec == std::errc() && p == length->data() + length->size() && n > limit) {
        failure_ = BodyFailure::too_large;
        co_return Error{"length limit exceeded"};
      }
    }
    for (;;) {
      if (st_.body_overflow || st_.body.size() > limit) {
        failure_ = BodyFailure::too_large;
        co_return Error{"length limit exceeded"};
      }
      if (st_.body_capped) {
        failure_ = BodyFailure::over_cap;
        co_return Error{body_budget_full(budget_)};
      }
      if (st_.body_done) co_return std::move(st_.body);
      if (st_.closed) {
        failure_ = BodyFailure::gone;
        co_return Error{"the stream was reset by the caller"};
      }
      co_await st_.body_signal.wait();
    }
  }

  void release_buffered() override { st_.hold.release(); }

 private:
  H2Stream& st_;
  const BodyBudget& budget_;
};

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(std::shared_ptr<CallerConnection> conn, std::shared_ptr<ServerContext> shared)
      : conn_(std::move(conn)),
        shared_(std::move(shared)),
        client_(client_of(*conn_)),
        executor_(conn_->socket.get_executor()),
        write_signal_(executor_) {}

  asio::awaitable<void> run(boost::beast::flat_buffer initial);

 private:
  // nghttp2 trampolines.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* f, void* self) {
    return static_cast<H2Session*>(self)->begin_headers(f);
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name,
                       size_t namelen, const std::uint8_t* value, size_t valuelen, std::uint8_t,
                       void* self) {
    return static_cast<H2Session*>(self)->header(f, {reinterpret_cast<const char*>(name), namelen},
                                                 {reinterpret_cast<const char*>(value), valuelen});
  }
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* f, void* self) {
    return static_cast<H2Session*>(self)->frame_recv(f);
  }
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* d,
                           size_t len, void* self) {
    return static_cast<H2Session*>(self)->data_chunk(id, d, len);
  }
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* self) {
    return static_cast<H2Session*>(self)->stream_close(id);
  }
  static ssize_t on_read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void*) {
    return read_body(*static_cast<H2Stream*>(source->ptr), buf, length, flags);
  }

  H2Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  int begin_headers(const nghttp2_frame* f) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    streams_.emplace(f->hd.stream_id,
                     std::make_shared<H2Stream>(f->hd.stream_id, executor_, shared_->bodies));
    idle_timer_.cancel();  // restarts the idle watch
    return 0;
  }

  int header(const nghttp2_frame* f, std::string_view name, std::string_view value) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Stream* st = find(f->hd.stream_id);
    if (!st) return 0;
    if (name == ":method")
      st->method = value;
    else if (name == ":path")
      st->path = value;
    else if (name == ":authority")
      st->authority = value;
    else if (!name.starts_with(':'))
      st->headers.append(name, value);
    return 0;
  }

  int frame_recv(const nghttp2_frame* f) {
    H2Stream* st = find(f->hd.stream_id);
    if (!st) return 0;
    const bool end_stream = (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // The request head is complete: the handler may start, unless the
      // head is malformed: a host that disagrees with :authority.
      std::optional<std::string_view> other_host;
      if (!st->authority.empty()) {
        st->headers.for_each([&](std::string_view name, std::string_view value) {
          if (!other_host && name == "host" && !text::iequals(value, st->authority))
            other_host = value;
        });
      }
      if (other_host) {
        record_refusal(*shared_, RefusalKind::authority, 400,
                       "HTTP/2 :authority '" + redact_url(st->authority) + "' and host '" +
                           redact_url(*other_host) + "' disagree",
                       st->method, st->path, st->headers);
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, st->id,
                                  NGHTTP2_PROTOCOL_ERROR);
        st->discard = true;
        return 0;
      }
      if (!st->authority.empty() && !st->headers.contains("host"))
        st->headers.append("host", st->authority);
      new_streams_.push_back(streams_[st->id]);
    }
    if (end_stream && (f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA)) {
      st->body_done = true;
      st->body_signal.notify();
    }
    return 0;
  }

  int data_chunk(std::int32_t id, const std::uint8_t* data, size_t len) {
    H2Stream* st = find(id);
    if (!st) return 0;
    if (st->discard || st->body_capped) return 0;
    if (st->body.size() + len > kRequestBodyLimit) {
      st->body_overflow = true;
    } else if (!st->hold.grow(len)) {
      // No room left across the server: the body is dropped, the request
      // is answered 503.
      st->body_capped = true;
      st->body.clear();
      st->body.shrink_to_fit();
      st->hold.release();
    } else {
      st->body.append(reinterpret_cast<const char*>(data), len);
    }
    st->body_signal.notify();
    return 0;
  }

  int stream_close(std::int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    auto st = it->second;
    streams_.erase(it);
    if (streams_.empty()) idle_timer_.cancel();  // the idle time counts from now
    st->closed = true;
    st->hold.release();
    st->body_signal.notify();
    st->drained.notify();
    st->cancel_if_serving();  // the upstream request is abandoned at once
    return 0;
  }

  static ssize_t read_body(H2Stream& st, std::uint8_t* buf, size_t length, std::uint32_t* flags) {
    const std::size_t available = st.pending.size() - st.offset;
    if (available == 0) {
      if (st.eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(available, length);
    std::memcpy(buf, st.pending.data() + st.offset, n);
    st.offset += n;
    if (st.offset == st.pending.size()) {
      st.pending.clear();
      st.offset = 0;
      st.drained.notify();
    }
    return static_cast<ssize_t>(n);
  }

  void spawn_new_streams() {
    auto ready = std::move(new_streams_);
    new_streams_.clear();
    for (auto& st : ready) {
      // Reset already (HEADERS and RST_STREAM in one read): nothing to serve.
      if (st->closed) continue;
      st->serving = true;
      auto slot = st->caller_gone.slot();
      asio::co_spawn(executor_, serve_stream(shared_from_this(), st),
                     asio::bind_cancellation_slot(slot, StreamEnded{st}));
    }
  }

  void wake() { write_signal_.notify(); }

  // Ends everything of the connection: the caller is gone or the session failed.
  void fail() {
    dead_ = true;
    for (auto& [id, st] : streams_) {
      st->closed = true;
      st->hold.release();
      st->body_signal.notify();
      st->drained.notify();
      st->cancel_if_serving();
    }
    error_code ec;
    conn_->socket.cancel(ec);
    linger_timer_.cancel();
    idle_timer_.cancel();
    wake();
  }

  static asio::awaitable<void> serve_stream(std::shared_ptr<H2Session> self,
                                            std::shared_ptr<H2Stream> st);
  static asio::awaitable<void> writer(std::shared_ptr<H2Session> self);
  static asio::awaitable<void> idle_watch(std::shared_ptr<H2Session> self);

  std::shared_ptr<CallerConnection> conn_;
  std::shared_ptr<ServerContext> shared_;
  std::shared_ptr<UpstreamClient> client_;  // the upstream client of the connection's worker
  asio::any_io_executor executor_;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  std::vector<std::shared_ptr<H2Stream>> new_streams_;  // heads completed in this read
  std::vector<std::int32_t> resets_;  // streams to reset once their data is written
  Signal write_signal_;
  asio::steady_timer linger_timer_{executor_};
  asio::steady_timer idle_timer_{executor_};  // cancelled to restart the idle watch
  bool linger_ = false;                       // streams were running when the stop came
  bool dead_ = false;
  // Last, so that the session goes first, before anything it refers to.
  SessionPtr session_;
};

asio::awaitable<void> H2Session::serve_stream(std::shared_ptr<H2Session> self,
                                              std::shared_ptr<H2Stream> st) {
  // A caller that leaves cancels the exchange's wait (H2Stream::caller_gone);
  // the code below sees that as values, never as exceptions.
  co_await asio::this_coro::throw_if_cancelled(false);
  struct NoLongerServing {
    H2Stream& st;
    ~NoLongerServing() { st.serving = false; }
  } no_longer_serving{*st};
  H2Body reader(*st, self->shared_->bodies);
  InboundRequest request;
  request.method = st->method;
  request.target = st->path;
  request.headers = st->headers;
  request.body = &reader;
  Response response = co_await handle(self->shared_, self->client_, request);
  // A body the handler did not take (an early answer) is not kept.
  st->discard = true;
  st->body.clear();
  st->hold.release();
  if (st->closed || self->dead_) co_return;  // the caller reset the stream or left

  std::vector<nghttp2_nv> nv;
  const std::string status = std::to_string(response.status);
  nv.push_back(make_nv(":status", status));
  response.headers.for_each(
      [&](std::string_view name, std::string_view value) { nv.push_back(make_nv(name, value)); });
  const bool bodyless = st->method == "HEAD" || response.status == 204 || response.status == 304;
  nghttp2_data_provider provider{};
  provider.source.ptr = st.get();
  provider.read_callback = &H2Session::on_read_body;
  const bool with_body = response.body && !bodyless;
  if (nghttp2_submit_response(self->session_.get(), st->id, nv.data(), nv.size(),
                              with_body ? &provider : nullptr) != 0) {
    co_return;
  }
  self->wake();
  if (!with_body) {
    // The answer is complete without a body: its stream may end now.
    st->serving = false;
    // Nothing goes out, but the body still runs to its end.
    while (response.body) {
      BodyItem item = co_await response.body->next();
      if (item.kind != BodyItem::Kind::chunk) break;
    }
    co_return;
  }

  for (;;) {
    BodyItem item = co_await response.body->next();
    if (st->closed || self->dead_) co_return;  // dropping the body abandons the upstream
    switch (item.kind) {
      case BodyItem::Kind::chunk:
        if (item.data.empty()) continue;
        st->pending = std::move(item.data);
        st->offset = 0;
        nghttp2_session_resume_data(self->session_.get(), st->id);
        self->wake();
        // The next chunk is asked for only once the session took this one,
        // which a slow caller delays through flow control and the socket.
        while (!st->pending.empty() && !st->closed && !self->dead_)
          co_await st->drained.wait();
        if (st->closed || self->dead_) co_return;
        continue;
      case BodyItem::Kind::end:
        st->eof = true;
        st->serving = false;  // the stream ends once the session sends the end
        nghttp2_session_resume_data(self->session_.get(), st->id);
        self->wake();
        co_return;
      case BodyItem::Kind::error:
        // The upstream body failed: the caller's stream is cut short, once
        // what it was already given has gone out.
        self->resets_.push_back(st->id);
        self->wake();
        co_return;
    }
  }
}

asio::awaitable<void> H2Session::writer(std::shared_ptr<H2Session> self) {
  std::string out;
  while (!self->dead_) {
    out.clear();
    while (out.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(self->session_.get(), &data);
      if (n < 0) {
        self->fail();
        co_return;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(self->conn_->socket, asio::buffer(out), kAwait);
      if (ec) {
        self->fail();
        co_return;
      }
      continue;
    }
    if (!self->resets_.empty()) {
      for (std::int32_t id : self->resets_)
        nghttp2_submit_rst_stream(self->session_.get(), NGHTTP2_FLAG_NONE, id,
                                  NGHTTP2_INTERNAL_ERROR);
      self->resets_.clear();
      continue;
    }
    if (!nghttp2_session_want_read(self->session_.get()) &&
        !nghttp2_session_want_write(self->session_.get())) {
      // GOAWAY sent and every stream done: end the connection without
      // cutting off what the caller has not read yet. Closing with its
      // late frames (window updates) unread would reset the connection, so
      // after streams were still running at the stop, keep reading until the
      // caller closes, for a short while at most.
      error_code ec;
      self->conn_->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      if (self->linger_ && !ec && !self->dead_) {
        self->linger_timer_.expires_after(kLinger);
        co_await self->linger_timer_.async_wait(kAwait);  // the reader's end cancels it
      }
      break;
    }
    co_await self->write_signal_.wait();
  }
  self->fail();
}

// Closes the connection with GOAWAY once it has had no stream for the idle
// timeout. Each stream that begins, and the last one that ends, restart it.
asio::awaitable<void> H2Session::idle_watch(std::shared_ptr<H2Session> self) {
  while (!self->dead_) {
    self->idle_timer_.expires_after(self->shared_->timeouts.http2_idle);
    auto [ec] = co_await self->idle_timer_.async_wait(kAwait);
    if (self->dead_) break;
    if (ec || !self->streams_.empty()) continue;
    nghttp2_session_terminate_session(self->session_.get(), NGHTTP2_NO_ERROR);
    self->wake();
    break;
  }
}

asio::awaitable<void> H2Session::run(boost::beast::flat_buffer initial) {
  auto self = shared_from_this();
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) co_return;
  const CallbacksPtr owned_callbacks(raw_callbacks);
  nghttp2_session_callbacks* callbacks = owned_callbacks.get();
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &H2Session::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Session::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Session::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Session::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Session::on_stream_close);
  nghttp2_option* raw_option = nullptr;
  if (nghttp2_option_new(&raw_option) != 0) co_return;
  const OptionPtr option(raw_option);
  nghttp2_option_set_stream_reset_rate_limit(option.get(), kResetBurst, kResetsPerSecond);
  nghttp2_session* session = nullptr;
  if (nghttp2_session_server_new2(&session, callbacks, this, option.get()) != 0) co_return;
  session_.reset(session);

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kWindow)},
  };
  nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings));

  conn_->on_stop = [this] {
    linger_ = !streams_.empty();
    // No new streams; those in progress run to their end.
    nghttp2_submit_shutdown_notice(session_.get());
    nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_.get()), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    wake();
  };
  if (conn_->stopping) conn_->on_stop();
  conn_->close_if_idle = [this] {
    if (!streams_.empty() || dead_) return;
    nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR);
    wake();
  };

  asio::co_spawn(executor_, writer(self), log_task_error);
  asio::co_spawn(executor_, idle_watch(self), log_task_error);

  const auto first = initial.data();
  if (nghttp2_session_mem_recv(session_.get(), static_cast<const std::uint8_t*>(first.data()),
                               first.size()) < 0) {
    fail();
  }
  spawn_new_streams();
  wake();

  std::array<std::uint8_t, 16 * 1024> buf;
  while (!dead_) {
    auto [ec, n] = co_await conn_->socket.async_read_some(asio::buffer(buf), kAwait);
    if (ec || dead_) break;
    if (nghttp2_session_mem_recv(session_.get(), buf.data(), n) < 0) break;
    spawn_new_streams();
    wake();
  }
  fail();
  conn_->on_stop = nullptr;
  conn_->close_if_idle = nullptr;
}

}  // namespace

asio::awaitable<void> serve_http2(std::shared_ptr<CallerConnection> conn,
                                  std::shared_ptr<ServerContext> shared,
                                  boost::beast::flat_buffer buffer) {
  auto session = std::make_shared<H2Session>(std::move(conn), std::move(shared));
  co_await session->run(std::move(buffer));
}

}  // namespace vantora::proxy
