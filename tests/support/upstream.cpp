#include "support/upstream.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <thread>

#include <nghttp2/nghttp2.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/test_ca.hpp"

namespace vantora::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
using TlsStream = ssl::stream<tcp::socket>;
}  // namespace

// Waiters are taken out under the lock but called after it is released, so a waiter that calls
// back into the Gate cannot deadlock.
void Gate::open() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mutex_);
    open_ = true;
    waiters.swap(waiters_);
  }
  for (auto& w : waiters)
    w();
}

bool Gate::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

// If the gate is already open, wake runs at once on the caller's thread; otherwise it runs later
// on whichever thread calls open.
void Gate::on_open(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (!open_) {
      waiters_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

Script Script::text(unsigned status, std::string body, std::string content_type) {
  Script s;
  s.status = status;
  s.headers.emplace_back("content-type", std::move(content_type));
  s.chunks.push_back({std::move(body), nullptr});
  return s;
}

std::string Received::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return {};
}

bool Received::has(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return true;
  return false;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The timer never expires on its own; the waiter cancels it through a post onto this coroutine's
// executor, because open may run on the test's thread. Checking is_open after registering covers
// an open that happened in between. Since the server's io_context runs on one thread, the posted
// cancel can only run after this coroutine has suspended in async_wait, so no wake-up is lost.
asio::awaitable<void> wait_gate(std::shared_ptr<Gate> gate) {
  if (!gate) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  gate->on_open([ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); });
  if (!gate->is_open()) co_await timer->async_wait(kAwait);
}

// Completes when the peer closes or resets its end of a plain connection.
// A peer that sends more instead (a pipelined request) is there: then it
// waits until cancelled.
asio::awaitable<void> peer_closes(tcp::socket& socket) {
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kAwait);
    if (ec) co_return;
    char byte;
    // MSG_PEEK leaves the byte for the HTTP parser; a return of 0 means an orderly close, and an
    // error other than would-block or EINTR means a reset.
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
    // Incoming data means the peer is still there, so this branch never completes and the gate
    // side of the race decides.
    if (n > 0) {
      asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
      co_await forever.async_wait(kAwait);
      co_return;
    }
  }
}

// Waits for the gate to open; false when the peer closed its end first, so
// that a held-back answer notices a proxy that abandoned its request.
asio::awaitable<bool> wait_gate_or_close(std::shared_ptr<Gate> gate, tcp::socket& socket) {
  if (!gate || gate->is_open()) co_return true;
  using namespace asio::experimental::awaitable_operators;
  // The || operator cancels whichever side loses; index 0 means the gate opened before the peer
  // closed.
  const auto first = co_await (wait_gate(gate) || peer_closes(socket));
  co_return first.index() == 0;
}

// One waiter's wake-up on the upstream's single thread.
class Wake {
 public:
  explicit Wake(const asio::any_io_executor& ex) : timer_(ex) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  // A notify that comes before wait is remembered in fired_, so the next wait returns at once, and
  // several notifies before one wait count as one.
  void notify() {
    fired_ = true;
    timer_.cancel();
  }
  // fired_ is cleared on the way out, whether the wait ended by a cancel or returned at once, so
  // the Wake can be used again.
  asio::awaitable<void> wait() {
    if (!fired_) co_await timer_.async_wait(kAwait);
    fired_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool fired_ = false;
};

}  // namespace

// State shared by the server thread and the test thread. io runs only on thread. mutex guards
// scripts, received, outcomes and body_sent, and arrived is notified after each change so the
// test's waits check again.
struct Upstream::Impl {
  explicit Impl(Options o) : options(o), acceptor(io), tls(ssl::context::tls_server) {}

  Options options;
  asio::io_context io;
  tcp::acceptor acceptor;
  ssl::context tls;
  TestCa ca;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::deque<Script> scripts;
  std::vector<Received> received;
  std::vector<Outcome> outcomes;
  // Total body bytes written across all responses, added chunk by chunk after each chunk has gone
  // out.
  std::uint64_t body_sent = 0;

  void sent(std::size_t n) {
    {
      std::lock_guard lock(mutex);
      body_sent += n;
    }
    arrived.notify_all();
  }

  void ended(Outcome o) {
    {
      std::lock_guard lock(mutex);
      outcomes.push_back(o);
    }
    arrived.notify_all();
  }

  void record(Received r) {
    {
      std::lock_guard lock(mutex);
      received.push_back(std::move(r));
    }
    arrived.notify_all();
  }

  // An empty queue answers 200 with body "ok", so tests only push scripts for requests that need a
  // different answer.
  Script next_script() {
    std::lock_guard lock(mutex);
    if (scripts.empty()) return Script::text(200, "ok");
    Script s = std::move(scripts.front());
    scripts.pop_front();
    return s;
  }

  // The loop ends when accept fails, which happens once the destructor closes the acceptor; a
  // failure to set no_delay is ignored, and each connection is served detached.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // Plain connections always speak HTTP/1.1; TLS connections switch to HTTP/2 only when ALPN
  // selected h2. A failed handshake drops the connection without recording anything.
  asio::awaitable<void> serve(tcp::socket socket) {
    if (!options.tls) {
      auto reset = [&socket] {
        error_code ec;
        // Linger with a zero timeout makes close send a TCP reset instead of an orderly FIN, which
        // is how a script's reset reaches the proxy.
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
      };
      co_await serve_h1(socket, reset);
      co_return;
    }
    TlsStream stream(std::move(socket), tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kAwait);
    if (ec) co_return;
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &alpn, &alpn_len);
    // When no protocol was selected, alpn stays null with length 0, which compares unequal to h2,
    // so the connection falls through to HTTP/1.1.
    if (std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) == "h2") {
      co_await serve_h2(stream);
      co_return;
    }
    auto reset = [&stream] {
      error_code ignored;
      stream.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
      stream.lowest_layer().close(ignored);
    };
    co_await serve_h1(stream, reset);
  }

  // Serves requests one after another on a connection until a read or write fails, the script
  // resets the connection, or the request did not ask for keep-alive. buffer lives across loop
  // passes, so bytes read past one request are kept for the next.
  template <class Stream, class Reset>
  asio::awaitable<void> serve_h1(Stream& stream, Reset reset) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Headers up to 1 MiB and a body of any size are accepted, so large requests from the proxy
      // are still recorded.
      parser.header_limit(1 << 20);
      parser.body_limit(boost::none);
      if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kAwait); ec)
        co_return;
      // Reading the header first lets the server send 100 Continue before the body, for a client
      // that waits on Expect: 100-continue.
      if (auto it = parser.get().find(http::field::expect);
          it != parser.get().end() && beast::iequals(it->value(), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), kAwait); ec)
          co_return;
      }
      if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAwait); ec) co_return;
      const auto& req = parser.get();
      Received r;
      r.protocol = "HTTP/1.1";
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req)
        r.headers.emplace_back(lower(f.name_string()), f.value());
      r.body = req.body();
      // keep_alive follows the request's HTTP version and Connection header, and is taken before r
      // is moved away.
      const bool keep_alive = parser.keep_alive();
      const bool head_request = req.method() == http::verb::head;  // answered without a body
      // The request is recorded before its script is taken, so wait_received sees it even while
      // its answer is held behind a gate.
      record(std::move(r));

      Script s = next_script();
      // A peer that closes while the head is held counts as aborted, and nothing is written.
      if (!co_await wait_gate_or_close(s.head_gate, beast::get_lowest_layer(stream))) {
        ended(Outcome::aborted);
        co_return;
      }
      http::response<http::empty_body> res;
      res.version(11);
      res.result(s.status);
      for (const auto& [n, v] : s.headers)
        res.insert(n, v);
      // total is the sum of all chunk sizes, for example chunks "ab" and "cde" give Content-Length
      // 5; without content_length the answer is chunked instead.
      std::size_t total = 0;
      for (const auto& c : s.chunks)
        total += c.data.size();
      if (s.content_length)
        res.content_length(total);
      else
        res.chunked(true);
      res.keep_alive(keep_alive);
      // With empty_body the serializer writes only the head; the body chunks are written by hand
      // below, so each can wait for its own gate.
      http::response_serializer<http::empty_body> serializer(res);
      if (auto [ec, n] = co_await http::async_write_header(stream, serializer, kAwait); ec)
        co_return;
      for (const auto& c : s.chunks) {
        // A HEAD answer keeps its Content-Length or chunked header but sends no body bytes.
        if (head_request) break;
        if (!co_await wait_gate_or_close(c.gate, beast::get_lowest_layer(stream))) {
          ended(Outcome::aborted);
          co_return;
        }
        error_code ec;
        if (s.content_length)
          std::tie(ec, std::ignore) =
              co_await asio::async_write(stream, asio::buffer(c.data), kAwait);
        else if (!c.data.empty())
          std::tie(ec, std::ignore) =
              co_await asio::async_write(stream, http::make_chunk(asio::buffer(c.data)), kAwait);
        if (ec) {
          ended(Outcome::aborted);
          co_return;
        }
        sent(c.data.size());
      }
      // A scripted reset comes after the body chunks and before the terminating chunk, and it
      // records no outcome.
      if (s.reset) {
        reset();
        co_return;
      }
      if (!s.content_length && !head_request) {
        if (auto [ec, n] = co_await asio::async_write(stream, http::make_chunk_last(), kAwait);
            ec) {
          ended(Outcome::aborted);
          co_return;
        }
      }
      ended(Outcome::completed);
      if (!keep_alive) co_return;
    }
  }

  // HTTP/2 over TLS: a small nghttp2 server session answering with scripts.
  struct H2 {
    // Per-stream state shared by the nghttp2 callbacks and the stream's respond task. pending and
    // offset hold the single chunk being sent, and drained is notified when on_read has consumed
    // it or the stream has closed. The stream is held by shared_ptr, so respond keeps it alive
    // after on_close erases it from streams.
    struct Stream {
      Stream(std::int32_t id_, const asio::any_io_executor& ex) : id(id_), drained(ex) {}
      std::int32_t id;
      Received request;
      bool closed = false;
      std::string pending;
      std::size_t offset = 0;
      bool eof = false;
      Wake drained;
    };

    H2(Impl& up_, TlsStream& stream_)
        : up(up_),
          stream(stream_),
          wake(stream_.get_executor()),
          finished(stream_.get_executor()) {}
    ~H2() {
      if (session) nghttp2_session_del(session);
    }

    Impl& up;
    TlsStream& stream;
    nghttp2_session* session = nullptr;
    // Streams known to the session by id, added at their request HEADERS and removed when closed.
    std::map<std::int32_t, std::shared_ptr<Stream>> streams;
    // Streams whose request has ended and that wait for a respond task; on_frame fills this list
    // during mem_recv, and spawn_ready empties it right after.
    std::vector<std::shared_ptr<Stream>> ready;
    Wake wake;      // the writer's
    Wake finished;  // a task ended
    // Set once reading or writing has stopped; respond and writer check it before they touch the
    // session again.
    bool dead = false;
    // Counts the running respond tasks and the writer, so run can wait for all of them before the
    // session is deleted.
    int live_tasks = 0;

    Stream* find(std::int32_t id) {
      auto it = streams.find(id);
      return it == streams.end() ? nullptr : it->second.get();
    }

    static int on_begin(nghttp2_session*, const nghttp2_frame* f, void* p) {
      auto* self = static_cast<H2*>(p);
      // Only a request header block opens a Stream; a trailer block arrives in another category
      // and is matched to the existing stream by id.
      if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
        auto st = std::make_shared<Stream>(f->hd.stream_id, self->stream.get_executor());
        st->request.protocol = "HTTP/2";
        self->streams.emplace(f->hd.stream_id, st);
      }
      return 0;
    }
    static int on_header(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* n, size_t nl,
                         const std::uint8_t* v, size_t vl, std::uint8_t, void* p) {
      auto* self = static_cast<H2*>(p);
      Stream* st = self->find(f->hd.stream_id);
      if (!st) return 0;
      std::string name(reinterpret_cast<const char*>(n), nl);
      std::string value(reinterpret_cast<const char*>(v), vl);
      // :authority is recorded as host, so tests read the same header name on either protocol;
      // other pseudo-headers such as :scheme are dropped.
      if (name == ":method")
        st->request.method = value;
      else if (name == ":path")
        st->request.target = value;
      else if (name == ":authority")
        st->request.headers.emplace_back("host", value);
      else if (!name.starts_with(':'))
        st->request.headers.emplace_back(std::move(name), std::move(value));
      return 0;
    }
    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* d,
                       size_t len, void* p) {
      if (Stream* st = static_cast<H2*>(p)->find(id))
        st->request.body.append(reinterpret_cast<const char*>(d), len);
      return 0;
    }
    static int on_frame(nghttp2_session*, const nghttp2_frame* f, void* p) {
      auto* self = static_cast<H2*>(p);
      auto it = self->streams.find(f->hd.stream_id);
      if (it == self->streams.end()) return 0;
      // A request is complete when its HEADERS or DATA frame carries END_STREAM, so a body-less
      // GET is ready on its HEADERS frame alone.
      if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
          (f->hd.flags & NGHTTP2_FLAG_END_STREAM))
        self->ready.push_back(it->second);
      return 0;
    }
    // Wakes a respond task waiting on drained so it notices closed, then forgets the stream, which
    // respond's shared_ptr keeps alive.
    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* p) {
      auto* self = static_cast<H2*>(p);
      auto it = self->streams.find(id);
      if (it == self->streams.end()) return 0;
      it->second->closed = true;
      it->second->drained.notify();
      self->streams.erase(it);
      return 0;
    }
    // Copies as much of the pending chunk as fits in length. With nothing pending it defers the
    // stream until respond calls nghttp2_session_resume_data, or signals end of data once respond
    // has set eof. For example, a 40000-byte chunk read with length 16384 goes out as 16384, 16384
    // and 7232 bytes, and the last read clears pending and notifies drained.
    static ssize_t on_read(nghttp2_session*, std::int32_t, std::uint8_t* buf, size_t length,
                           std::uint32_t* flags, nghttp2_data_source* src, void*) {
      auto* st = static_cast<Stream*>(src->ptr);
      const std::size_t available = st->pending.size() - st->offset;
      if (available == 0) {
        if (st->eof) {
          *flags |= NGHTTP2_DATA_FLAG_EOF;
          return 0;
        }
        return NGHTTP2_ERR_DEFERRED;
      }
      const std::size_t n = std::min(available, length);
      std::memcpy(buf, st->pending.data() + st->offset, n);
      st->offset += n;
      if (st->offset == st->pending.size()) {
        st->pending.clear();
        st->offset = 0;
        st->drained.notify();
      }
      return static_cast<ssize_t>(n);
    }

    // Answers one stream, counting itself in live_tasks for its whole run. It records the request,
    // waits for the head gate and submits the response head with on_read as body provider. It then
    // hands the chunks to on_read one at a time, waking the writer and waiting until each one
    // drains. A scripted reset sends RST_STREAM with INTERNAL_ERROR and records no outcome, and a
    // stream closed mid-body counts as aborted.
    asio::awaitable<void> respond(std::shared_ptr<Stream> st) {
      ++live_tasks;
      up.record(st->request);
      Script s = up.next_script();
      co_await wait_gate(s.head_gate);
      if (!st->closed && !dead) {
        std::vector<std::string> names, values;
        std::vector<nghttp2_nv> nv;
        const std::string status = std::to_string(s.status);
        // Entries point into status and lowered without copying, so both must outlive the submit
        // call below.
        auto add = [&](std::string_view n, std::string_view v) {
          nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(),
                        v.size(), NGHTTP2_NV_FLAG_NONE});
        };
        add(":status", status);
        // HTTP/2 requires lower-case field names, so script headers are lowered here, while
        // HTTP/1.1 sends them as written.
        std::vector<std::pair<std::string, std::string>> lowered;
        for (const auto& [n, v] : s.headers)
          lowered.emplace_back(lower(n), v);
        for (const auto& [n, v] : lowered)
          add(n, v);
        nghttp2_data_provider provider{};
        provider.source.ptr = st.get();
        provider.read_callback = &H2::on_read;
        const bool head_request = st->request.method == "HEAD";  // answered without a body
        // A null provider makes the HEADERS frame end the stream, which answers HEAD without a
        // body.
        nghttp2_submit_response(session, st->id, nv.data(), nv.size(),
                                head_request ? nullptr : &provider);
        wake.notify();
        for (const auto& c : s.chunks) {
          if (head_request) break;
          co_await wait_gate(c.gate);
          if (st->closed || dead) break;
          st->pending = c.data;
          st->offset = 0;
          nghttp2_session_resume_data(session, st->id);
          wake.notify();
          // The wait loops because drained is also notified by on_close and by run's shutdown; a
          // chunk counts as sent only if pending emptied before the stream closed.
          while (!st->pending.empty() && !st->closed && !dead)
            co_await st->drained.wait();
          if (st->pending.empty()) up.sent(c.data.size());
        }
        if (head_request) {
          up.ended(Outcome::completed);
        } else if (!st->closed && !dead) {
          if (s.reset)
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
          else
            up.ended(Outcome::completed);
          // Setting eof and resuming the stream lets on_read end it with an empty final DATA
          // frame.
          st->eof = true;
          nghttp2_session_resume_data(session, st->id);
          wake.notify();
        } else {
          up.ended(Outcome::aborted);
        }
      }
      // These notifies let the writer check again whether the session still wants I/O, and let
      // run's shutdown loop see live_tasks fall.
      --live_tasks;
      wake.notify();
      finished.notify();
    }

    // Starts one detached respond task for each completed request, on the connection's executor.
    void spawn_ready() {
      auto list = std::move(ready);
      ready.clear();
      for (auto& st : list)
        asio::co_spawn(stream.get_executor(), respond(st), asio::detached);
    }

    // The only coroutine that writes to the TLS stream. It gathers all of nghttp2's pending output
    // into one buffer, writes it, and repeats until nothing is pending, then sleeps on wake. It
    // stops on a write error, or when the session wants neither reading nor writing, and then
    // marks the connection dead and cancels the socket so run's pending read returns.
    asio::awaitable<void> writer() {
      ++live_tasks;
      std::string out;
      while (!dead) {
        out.clear();
        for (;;) {
          const std::uint8_t* data = nullptr;
          const ssize_t n = nghttp2_session_mem_send(session, &data);
          if (n <= 0) break;
          out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (!out.empty()) {
          if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), kAwait); ec)
            break;
          continue;
        }
        if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) break;
        co_await wake.wait();
      }
      dead = true;
      error_code ec;
      stream.lowest_layer().cancel(ec);
      --live_tasks;
      finished.notify();
    }

    // Creates the server session with this H2 as user data, queues SETTINGS allowing 100
    // concurrent streams, and starts the writer. It then reads from the TLS stream into nghttp2,
    // which runs the callbacks above synchronously. After each read it starts respond tasks for
    // completed requests and wakes the writer, since the session may now have frames to send.
    asio::awaitable<void> run() {
      nghttp2_session_callbacks* cb = nullptr;
      nghttp2_session_callbacks_new(&cb);
      nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &H2::on_begin);
      nghttp2_session_callbacks_set_on_header_callback(cb, &H2::on_header);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2::on_data);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2::on_frame);
      nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2::on_close);
      nghttp2_session_server_new(&session, cb, this);
      nghttp2_session_callbacks_del(cb);
      nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
      nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);

      asio::co_spawn(stream.get_executor(), writer(), asio::detached);
      std::array<std::uint8_t, 16384> buf;
      while (!dead) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), kAwait);
        if (ec) break;
        if (nghttp2_session_mem_recv(session, buf.data(), n) < 0) break;
        spawn_ready();
        wake.notify();
      }
      // Every remaining stream's drained is notified, so respond tasks waiting on on_read see dead
      // and leave.
      dead = true;
      for (auto& [id, st] : streams)
        st->drained.notify();
      error_code ec;
      stream.lowest_layer().cancel(ec);
      // Let the stream tasks and the writer leave before the session goes.
      wake.notify();
      // Each task notifies finished as it exits, so this loop re-checks live_tasks until all have
      // left and ~H2 can delete the session; a respond task still waiting on a gate keeps it
      // waiting until that gate opens.
      while (live_tasks > 0)
        co_await finished.wait();
    }
  };

  // H2 lives on the heap for the whole run, because the session's callbacks hold its address.
  asio::awaitable<void> serve_h2(TlsStream& stream) {
    auto h2 = std::make_unique<H2>(*this, stream);
    co_await h2->run();
  }
};

Upstream::Upstream() : Upstream(Options{}) {}

// With TLS, each Upstream makes a fresh test CA and installs its server certificate and key; the
// ALPN callback gets a pointer to options.h2 inside Impl, which lives as long as the TLS context.
Upstream::Upstream(Options options) : impl_(std::make_unique<Impl>(options)) {
  Impl& im = *impl_;
  if (options.tls) {
    im.ca = make_test_ca();
    im.tls.use_certificate_chain(asio::buffer(im.ca.cert_pem));
    im.tls.use_private_key(asio::buffer(im.ca.key_pem), ssl::context::pem);
    // When options.h2 is set, h2 is chosen if the client offers it; otherwise http/1.1 is chosen
    // if offered. A client offering neither gets no ALPN answer, and serve then falls back to
    // HTTP/1.1.
    SSL_CTX_set_alpn_select_cb(
        im.tls.native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned int inlen, void* arg) -> int {
          const bool h2 = *static_cast<bool*>(arg);
          static const unsigned char kH2[] = "\x02h2";
          static const unsigned char kHttp11[] = "\x08http/1.1";
          unsigned char* sel = nullptr;
          if (h2 &&
              SSL_select_next_proto(&sel, outlen, kH2, 3, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
            *out = sel;
            return SSL_TLSEXT_ERR_OK;
          }
          if (SSL_select_next_proto(&sel, outlen, kHttp11, 9, in, inlen) ==
              OPENSSL_NPN_NEGOTIATED) {
            *out = sel;
            return SSL_TLSEXT_ERR_OK;
          }
          return SSL_TLSEXT_ERR_NOACK;
        },
        &im.options.h2);
  }
  // Port 0 lets the OS pick a free port, which port() reads back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  im.acceptor.open(ep.protocol());
  im.acceptor.bind(ep);
  im.acceptor.listen();
  asio::co_spawn(im.io, im.accept_loop(), asio::detached);
  // The io_context runs on this single thread, so the coroutines and callbacks share H2 and Wake
  // state without locks.
  im.thread = std::thread([&im] { im.io.run(); });
}

// Closing the acceptor and stopping io are posted so they run on the server thread; stop abandons
// any connections still being served, and join waits for run to return.
Upstream::~Upstream() {
  asio::post(impl_->io, [im = impl_.get()] {
    error_code ec;
    im->acceptor.close(ec);
    im->io.stop();
  });
  impl_->thread.join();
}

std::uint16_t Upstream::port() const {
  return impl_->acceptor.local_endpoint().port();
}

// TLS URLs use localhost so the host name matches the test certificate's SAN.
std::string Upstream::base_url() const {
  return (impl_->options.tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port());
}

// ca_pem is filled only when options.tls is set.
const std::string& Upstream::ca_pem() const {
  return impl_->ca.ca_pem;
}

// Scripts are used in the order requests arrive, across all connections and both protocols.
void Upstream::push(Script script) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.push_back(std::move(script));
}

std::vector<Received> Upstream::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::uint64_t Upstream::body_bytes_sent() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->body_sent;
}

// Returns the total once no body bytes have been sent for a whole quiet interval; each change
// restarts the interval. For example, with quiet at 100 ms and chunks 50 ms apart, it returns 100
// ms after the last chunk.
std::uint64_t Upstream::wait_until_quiet(std::chrono::milliseconds quiet) const {
  std::unique_lock lock(impl_->mutex);
  for (;;) {
    const std::uint64_t before = impl_->body_sent;
    if (!impl_->arrived.wait_for(lock, quiet, [&] { return impl_->body_sent != before; })) {
      return impl_->body_sent;
    }
  }
}

std::vector<Upstream::Outcome> Upstream::wait_outcomes(std::size_t count) const {
  std::unique_lock lock(impl_->mutex);
  // Waits with no time limit and returns every outcome so far, possibly more than count.
  impl_->arrived.wait(lock, [&] { return impl_->outcomes.size() >= count; });
  return impl_->outcomes;
}

std::optional<std::vector<Upstream::Outcome>> Upstream::wait_outcomes(
    std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Gives nullopt when fewer than count outcomes have arrived within timeout.
  if (!impl_->arrived.wait_for(lock, timeout, [&] { return impl_->outcomes.size() >= count; }))
    return std::nullopt;
  return impl_->outcomes;
}

std::vector<Upstream::Outcome> Upstream::outcomes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->outcomes;
}

// Waits with no time limit for at least count recorded requests and returns all of them.
std::vector<Received> Upstream::wait_received(std::size_t count) const {
  std::unique_lock lock(impl_->mutex);
  impl_->arrived.wait(lock, [&] { return impl_->received.size() >= count; });
  return impl_->received;
}

}  // namespace vantora::test
