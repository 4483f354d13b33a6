#include "proxy/client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <curl/curl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "embedded.hpp"
#include "proxy/server.hpp"

namespace vantora::embedded {
extern const EmbeddedFile root_certificates[];
extern const std::size_t root_certificates_count;
}  // namespace vantora::embedded

namespace vantora::proxy {

namespace asio = boost::asio;
using boost::system::error_code;

std::string_view builtin_roots() {
  return embedded::root_certificates_count ? embedded::root_certificates[0].bytes()
                                           : std::string_view();
}

namespace {

// Body chunks (curl hands over at most 16 KiB at a time) waiting for the
// caller's connection. When the queue is full the transfer is paused, so a
// slow caller never grows a buffer.
constexpr std::size_t kQueuedChunks = 8;
// Idle upstream connections kept open for reuse (curl's default follows the
// number of transfers in flight, which closes connections between bursts).
constexpr long kIdleConnections = 256;
// Reset easy handles kept for reuse.
constexpr std::size_t kSpareHandles = 64;

// What the transfer hands to the request task: the head once, then chunks,
// then one `done`.
struct Message {
  enum class Kind { head, chunk, done };
  Kind kind = Kind::done;
  std::uint16_t status = 0;
  HeaderMap headers;
  std::string data;     // chunk bytes; for `done`, the error text when failed
  bool failed = false;  // `done` only
};

using Channel = asio::experimental::concurrent_channel<void(error_code, Message)>;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// One upstream request. Everything but `channel` and `needs_kick` is touched
// only on the client's strand (curl callbacks run there too).
struct Transfer {
  explicit Transfer(const asio::any_io_executor& ex) : channel(ex, kQueuedChunks) {}
  ~Transfer() {
    if (header_list) curl_slist_free_all(header_list);
  }

  CURL* easy = nullptr;  // null once detached from the multi handle
  curl_slist* header_list = nullptr;
  std::string body;  // request body; curl reads it from here
  char error_buffer[CURL_ERROR_SIZE] = {};
  Channel channel;
  // Set by the strand when the request task must call back after taking an
  // item: the transfer is paused, or the final message is waiting for room.
  std::atomic<bool> needs_kick{false};

  std::uint16_t status = 0;  // of the header block being read
  HeaderMap headers;
  bool head_sent = false;
  bool paused = false;
  std::optional<Message> pending_final;

  void send_head() {
    head_sent = true;
    Message m;
    m.kind = Message::Kind::head;
    m.status = status;
    m.headers = std::move(headers);
    // The head is the first message, so the queue has room.
    channel.try_send(error_code{}, std::move(m));
  }

  std::string error_text(CURLcode rc) const {
    if (error_buffer[0]) return error_buffer;
    return curl_easy_strerror(rc);
  }
};

struct UpstreamClient::Core : std::enable_shared_from_this<Core> {
  // A socket curl asked us to watch. The descriptor belongs to curl.
  struct Socket {
    Socket(const asio::any_io_executor& ex, curl_socket_t s) : sd(ex, s), fd(s) {}
    ~Socket() { sd.release(); }
    asio::posix::stream_descriptor sd;
    curl_socket_t fd;
    int what = 0;                      // CURL_POLL_IN / OUT / INOUT
    bool removed = false;              // closed by curl (or not a connection and dropped)
    bool waiting[2] = {false, false};  // a wait for reading / writing is armed
  };

  Core(asio::any_io_executor ex, std::string ca)
      : strand(asio::make_strand(ex)), timer(strand), ca_blob(std::move(ca)) {}

  ~Core() {
    timer.cancel();
    if (!multi) return;
    for (auto& [easy, t] : transfers) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      t->easy = nullptr;
    }
    transfers.clear();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
    for (auto& [fd, sock] : sockets) {
      sock->removed = true;
      sock->sd.release();
    }
    sockets.clear();
    curl_multi_cleanup(multi);
    for (CURL* e : spare)
      curl_easy_cleanup(e);
  }

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  bool timer_armed = false;  // a wait on `timer` is pending
  std::string ca_blob;       // built-in roots plus any extra anchors
  CURLM* multi = nullptr;
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::unordered_set<curl_socket_t> connection_sockets;  // opened by us for curl's connections
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
  std::mutex spare_mutex;
  std::vector<CURL*> spare;  // reset handles ready for the next request

  // Trampolines: curl calls these from inside curl_multi_* on the strand.
  static int on_socket(CURL*, curl_socket_t s, int what, void* self, void*) {
    static_cast<Core*>(self)->watch(s, what);
    return 0;
  }
  static int on_timer(CURLM*, long ms, void* self) {
    static_cast<Core*>(self)->set_timer(ms);
    return 0;
  }
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* addr) {
    return static_cast<Core*>(self)->open_socket(purpose, *addr);
  }
  static int on_close_socket(void* self, curl_socket_t s) {
    return static_cast<Core*>(self)->close_socket(s);
  }
  static size_t on_header(char* p, size_t size, size_t n, void* t) {
    return header_line(*static_cast<Transfer*>(t), std::string_view(p, size * n));
  }
  static size_t on_write(char* p, size_t size, size_t n, void* t) {
    return body_bytes(*static_cast<Transfer*>(t), p, size * n);
  }

  // curl's interest in a socket changed. A socket stays registered with the
  // reactor until curl closes it (see `close_socket`), so a pooled
  // connection costs no registration work on its next request.
  void watch(curl_socket_t s, int what) {
    if (what == CURL_POLL_REMOVE && !connection_sockets.contains(s)) {
      // Not a connection (the resolver's wake-up pair): curl closes it itself.
      if (auto it = sockets.find(s); it != sockets.end()) {
        it->second->removed = true;
        it->second->sd.release();
        sockets.erase(it);
      }
      return;
    }
    auto& sock = sockets[s];
    if (!sock) sock = std::make_shared<Socket>(strand, s);
    sock->what = what == CURL_POLL_REMOVE ? 0 : what;
    arm(sock, 0);
    arm(sock, 1);
  }

  curl_socket_t open_socket(curlsocktype purpose, const curl_sockaddr& addr) {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    const curl_socket_t s = ::socket(addr.family, addr.socktype | SOCK_CLOEXEC, addr.protocol);
    if (s != CURL_SOCKET_BAD) connection_sockets.insert(s);
    return s;
  }

  int close_socket(curl_socket_t s) {
    connection_sockets.erase(s);
    if (auto it = sockets.find(s); it != sockets.end()) {
      it->second->removed = true;
      it->second->sd.release();
      sockets.erase(it);
    }
    return ::close(s);
  }

  // Waits until the socket is ready in direction `dir` (0 read, 1 write),
  // if curl wants that direction and no wait is armed yet. The reactor only
  // reports edges, and curl may leave bytes unread, so a socket that is
  // ready already is handed to curl without waiting.
  void arm(const std::shared_ptr<Socket>& sock, int dir) {
    const int want = dir == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
    if (sock->removed || sock->waiting[dir] || !(sock->what & want)) return;
    sock->waiting[dir] = true;
    auto ready = [weak = weak_from_this(), sock, dir](error_code ec) {
      sock->waiting[dir] = false;
      auto self = weak.lock();
      if (!self || sock->removed || ec) return;
      if (!(sock->what & (dir == 0 ? CURL_POLL_IN : CURL_POLL_OUT))) return;  // not wanted now
      self->action(sock->fd, dir == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
      self->arm(sock, dir);
    };
    pollfd p{sock->fd, static_cast<short>(dir == 0 ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, 0) > 0) {
      asio::post(strand, [ready] { ready(error_code{}); });
    } else {
      sock->sd.async_wait(dir == 0 ? asio::posix::stream_descriptor::wait_read
                                   : asio::posix::stream_descriptor::wait_write,
                          asio::bind_executor(strand, ready));
    }
  }

  // curl's single timeout. Firing early is harmless (curl works out what is
  // due and asks again), so an armed timer that fires no later than needed
  // is kept: re-arming costs a system call.
  void set_timer(long ms) {
    if (ms < 0) return;  // nothing due; a pending expiry just wakes curl once
    if (ms == 0) {
      // Due at once (a new or resumed transfer): no need for the timer.
      asio::post(strand, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->action(CURL_SOCKET_TIMEOUT, 0);
      });
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (timer_armed && timer.expiry() <= deadline) return;
    timer_armed = true;
    timer.expires_at(deadline);
    timer.async_wait(asio::bind_executor(strand, [weak = weak_from_this()](error_code ec) {
      if (ec) return;  // replaced by an earlier expiry
      if (auto self = weak.lock()) {
        self->timer_armed = false;
        self->action(CURL_SOCKET_TIMEOUT, 0);
      }
    }));
  }

  void action(curl_socket_t s, int events) {
    int running = 0;
    curl_multi_socket_action(multi, s, events, &running);
    collect_done();
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      auto it = transfers.find(easy);
      if (it == transfers.end()) continue;
      auto t = it->second;
      Message final;
      final.kind = Message::Kind::done;
      if (rc != CURLE_OK) {
        final.failed = true;
        final.data = t->error_text(rc);
      } else if (!t->head_sent) {
        final.failed = true;
        final.data = "the upstream closed the connection before a response head";
      }
      detach(*t);
      deliver_final(*t, std::move(final));
    }
  }

  void detach(Transfer& t) {
    if (!t.easy) return;
    CURL* easy = t.easy;
    t.easy = nullptr;
    curl_multi_remove_handle(multi, easy);
    give_back(easy);
    transfers.erase(easy);
  }

  void deliver_final(Transfer& t, Message final) {
    Message copy = final;
    if (t.channel.try_send(error_code{}, std::move(copy))) return;
    t.pending_final = std::move(final);
    t.needs_kick = true;
    // The request task may have emptied the queue meanwhile.
    copy = *t.pending_final;
    if (t.channel.try_send(error_code{}, std::move(copy))) t.pending_final.reset();
  }

  static size_t header_line(Transfer& t, std::string_view raw) {
    const size_t consumed = raw.size();
    if (t.head_sent) return consumed;  // trailers are not passed on
    const std::string_view line = trim(raw);
    if (line.starts_with("HTTP/")) {
      // "HTTP/1.1 200 OK" or "HTTP/2 200": a new header block begins.
      t.headers = HeaderMap{};
      t.status = 0;
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        unsigned code = 0;
        std::from_chars(line.data() + sp + 1, line.data() + sp + 4, code);
        t.status = static_cast<std::uint16_t>(code);
      }
      return consumed;
    }
    if (line.empty()) {
      if (t.status >= 100 && t.status < 200) return consumed;  // an interim answer
      t.send_head();
      return consumed;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return consumed;
    t.headers.append(line.substr(0, colon), trim(line.substr(colon + 1)));
    return consumed;
  }

  static size_t body_bytes(Transfer& t, const char* p, size_t len) {
    if (!t.head_sent) t.send_head();
    if (len == 0) return 0;
    auto chunk = [&] {
      Message m;
      m.kind = Message::Kind::chunk;
      m.data.assign(p, len);
      return m;
    };
    if (t.channel.try_send(error_code{}, chunk())) return len;
    t.needs_kick = true;
    if (t.channel.try_send(error_code{}, chunk())) return len;  // emptied meanwhile
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes over again later
  }

  // The request task took an item: resume a paused transfer, or queue the
  // final message that found no room.
  void kick(const std::shared_ptr<Transfer>& t) {
    if (t->pending_final) {
      Message copy = *t->pending_final;
      if (t->channel.try_send(error_code{}, std::move(copy)))
        t->pending_final.reset();
      else
        t->needs_kick = true;
    }
    if (t->paused && t->easy) {
      t->paused = false;
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
      action(CURL_SOCKET_TIMEOUT, 0);
    }
  }

  void add(const std::shared_ptr<Transfer>& t) {
    if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
      Message final;
      final.failed = true;
      final.data = "could not start the upstream request";
      deliver_final(*t, std::move(final));
      return;
    }
    transfers.emplace(t->easy, t);
  }

  // Abandons the transfer (the caller went away or the body was dropped).
  void abandon(const std::shared_ptr<Transfer>& t) {
    // An unfinished transfer must end upstream too. Over HTTP/1.1 curl closes
    // the connection; over HTTP/2, libcurl 7.88 only queues the stream's
    // RST_STREAM, which goes out with the connection's next traffic. Not
    // keeping the connection makes the end visible at once (curl keeps a
    // connection that other streams still use, and their traffic carries
    // the reset).
    if (t->easy) curl_easy_setopt(t->easy, CURLOPT_FORBID_REUSE, 1L);
    detach(*t);
    t->channel.close();
  }

  // Easy handles are reused: creating one costs more than resetting it.
  CURL* take_easy() {
    {
      std::lock_guard lock(spare_mutex);
      if (!spare.empty()) {
        CURL* e = spare.back();
        spare.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* e) {
    curl_easy_reset(e);
    {
      std::lock_guard lock(spare_mutex);
      if (spare.size() < kSpareHandles) {
        spare.push_back(e);
        return;
      }
    }
    curl_easy_cleanup(e);
  }

  std::optional<std::string> prepare(Transfer& t, UpstreamRequest& req) {
    CURL* e = take_easy();
    if (!e) return "could not create an upstream request";
    t.easy = e;
    t.body = std::move(req.body);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    if (req.url.size() >= 6 && iequals(std::string_view(req.url).substr(0, 6), "https:")) {
      curl_blob roots{ca_blob.data(), ca_blob.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
      // Over TLS the handshake soon tells whether a connection multiplexes
      // (h2), so a new request may wait for that instead of opening another
      // connection. Never for cleartext: there curl would hold every other
      // request to that upstream until the first answer has ended.
      curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    }
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Core::on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Core::on_close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Core::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Core::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

    const std::string& m = req.method;
    if (m == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (t.body.empty() && m != "POST" && m != "PUT" && m != "PATCH") {
      if (m == "GET")
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      else
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
      if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    // Every value is sent as it came, duplicates included. curl's own Accept
    // (*/*) stays only when the request has none; its Expect and form
    // content type are never added.
    bool has_content_type = false;
    bool has_expect = false;
    req.headers.for_each([&](std::string_view name, std::string_view value) {
      if (name == "content-type") has_content_type = true;
      if (name == "expect") has_expect = true;
      std::string line(name);
      if (value.empty()) {
        line += ';';
      } else {
        line += ": ";
        line += value;
      }
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    });
    if (!has_expect) t.header_list = curl_slist_append(t.header_list, "Expect:");
    if (!has_content_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
    return std::nullopt;
  }
};

namespace {

// The upstream body as the request task sees it.
class UpstreamBody final : public BodyStream {
 public:
  UpstreamBody(std::shared_ptr<UpstreamClient::Core> core, std::shared_ptr<Transfer> t)
      : core_(std::move(core)), t_(std::move(t)) {}
  ~UpstreamBody() override {
    asio::post(core_->strand, [core = core_, t = t_] { core->abandon(t); });
  }

  asio::awaitable<BodyItem> next() override {
    auto [ec, m] = co_await t_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return took(ec, std::move(m));
  }

  std::optional<BodyItem> try_next() override {
    std::optional<BodyItem> item;
    t_->channel.try_receive(
        [&](error_code ec, Message m) { item.emplace(took(ec, std::move(m))); });
    return item;
  }

 private:
  BodyItem took(error_code ec, Message m) {
    if (t_->needs_kick.exchange(false))
      asio::post(core_->strand, [core = core_, t = t_] { core->kick(t); });
    if (ec) return BodyItem::failure(ec.message());
    switch (m.kind) {
      case Message::Kind::chunk:
        return BodyItem::chunk(std::move(m.data));
      case Message::Kind::done:
        return m.failed ? BodyItem::failure(std::move(m.data)) : BodyItem::finished();
      case Message::Kind::head:
        break;
    }
    return BodyItem::failure("unexpected response head");
  }

  std::shared_ptr<UpstreamClient::Core> core_;
  std::shared_ptr<Transfer> t_;
};

}  // namespace

Result<std::shared_ptr<UpstreamClient>> UpstreamClient::create(asio::any_io_executor executor,
                                                               const ClientOptions& options) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return Error{curl_easy_strerror(global)};
  if (builtin_roots().empty()) return Error{"no built-in root certificates"};

  std::string ca(builtin_roots());
  if (!options.extra_ca_pem.empty()) {
    ca += '\n';
    ca += options.extra_ca_pem;
  }
  auto core = std::make_shared<Core>(std::move(executor), std::move(ca));
  core->multi = curl_multi_init();
  if (!core->multi) return Error{"could not create the HTTP client"};
  curl_multi_setopt(core->multi, CURLMOPT_SOCKETFUNCTION, &Core::on_socket);
  curl_multi_setopt(core->multi, CURLMOPT_SOCKETDATA, core.get());
  curl_multi_setopt(core->multi, CURLMOPT_TIMERFUNCTION, &Core::on_timer);
  curl_multi_setopt(core->multi, CURLMOPT_TIMERDATA, core.get());
  curl_multi_setopt(core->multi, CURLMOPT_MAXCONNECTS, kIdleConnections);
  return std::shared_ptr<UpstreamClient>(new UpstreamClient(std::move(core)));
}

UpstreamClient::~UpstreamClient() = default;

asio::awaitable<Result<UpstreamResponse>> UpstreamClient::send(UpstreamRequest request) {
  auto core = core_;
  auto t = std::make_shared<Transfer>(core->strand.get_inner_executor());
  if (auto err = core->prepare(*t, request)) {
    if (t->easy) curl_easy_cleanup(t->easy);
    t->easy = nullptr;
    co_return Error{*err};
  }
  asio::post(core->strand, [core, t] { core->add(t); });

  // Abandons the transfer if this task ends before the head arrives.
  struct Guard {
    std::shared_ptr<Core> core;
    std::shared_ptr<Transfer> t;
    ~Guard() {
      if (t) asio::post(core->strand, [core = core, t = t] { core->abandon(t); });
    }
  } guard{core, t};

  auto [ec, m] = co_await t->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (t->needs_kick.exchange(false)) asio::post(core->strand, [core, t] { core->kick(t); });
  if (ec) co_return Error{ec.message()};
  if (m.kind != Message::Kind::head)
    co_return Error{m.failed ? m.data : std::string("no response head")};

  guard.t.reset();
  UpstreamResponse response;
  response.status = m.status;
  response.headers = std::move(m.headers);
  response.body = std::make_unique<UpstreamBody>(core, t);
  co_return response;
}

}  // namespace vantora::proxy
