// Cleartext HTTP/1.1 upstream requests on the worker's loop: connecting,
// writing the request, and reading the response with Beast's parser. The
// response body is read only when the caller's side asks for the next piece,
// so a slow caller holds the upstream back through TCP itself.

#include "proxy/client_plain.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace vantora::proxy::plain {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The most bytes read from an upstream at a time, and so the largest piece of
// body handed on at once.
constexpr std::size_t kReadSize = 64 * 1024;
// The largest response head taken.
constexpr std::uint32_t kResponseHeadLimit = 256 * 1024;

bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// A response as Beast's parser reads it: the head's fields in their order
// (trailers are not passed on), and the body's bytes gathered until they are
// taken.
class ResponseParser final : public http::basic_parser<false> {
 public:
  explicit ResponseParser(bool head_request) {
    header_limit(kResponseHeadLimit);
    body_limit(boost::none);
    // A HEAD request's answer has no body, whatever its length says.
    if (head_request) skip(true);
    eager(true);
  }

  std::uint16_t status = 0;
  HeaderMap headers;
  std::string body;  // bytes parsed and not yet taken
  // Why the body failed, when it did in the bytes read with the head; handed
  // on after the bytes before the fault.
  std::optional<std::string> failure;

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       error_code& ec) override {
    ec = http::error::bad_version;
  }
  void on_response_impl(int code, beast::string_view, int, error_code&) override {
    status = static_cast<std::uint16_t>(code);
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    if (!head_done_) headers.append(std::string_view(name), std::string_view(value));
  }
  void on_header_impl(error_code&) override { head_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view bytes, error_code&) override {
    body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes, error_code&) override {
    body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_finish_impl(error_code&) override {}

  bool head_done_ = false;
};

// Feeds the connection's unparsed bytes to the parser; false (with the
// reason) when they are malformed.
bool parse(UpstreamConnection& c, ResponseParser& parser, std::string& why) {
  while (c.buffer.size() > 0 && !parser.is_done()) {
    error_code ec;
    const std::size_t used = parser.put(c.buffer.data(), ec);
    if (ec && ec != http::error::need_more) {
      // The bytes stay: a head the parser refused is read again leniently.
      why = "malformed upstream response (" + ec.message() + ")";
      return false;
    }
    c.buffer.consume(used);
    if (ec) return true;  // more bytes needed
    if (used == 0) return true;
  }
  // A finished interim head (100 Continue...) ends its parser; the next
  // head may follow in the bytes left.
  return true;
}

// The head at the start of `bytes`, read as curl reads heads; nothing
// without a complete head that starts with a final status line.
std::optional<std::pair<std::uint16_t, HeaderMap>> lenient_head(std::string_view bytes) {
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::uint16_t status = 0;
  HeaderMap headers;
  std::string_view rest = bytes.substr(0, end + 2);
  for (bool first = true; !rest.empty(); first = false) {
    const std::string_view line = rest.substr(0, rest.find('\n') + 1);
    rest.remove_prefix(line.empty() ? rest.size() : line.size());
    if (read_head_line(line, status, headers) != HeadLine::status && first) return std::nullopt;
  }
  if (status < 200) return std::nullopt;
  return std::pair{status, std::move(headers)};
}

// The response body, read from the connection as the caller's side asks.
class PlainBody final : public BodyStream {
 public:
  PlainBody(std::shared_ptr<Pool> pool, UpstreamConnectionPtr connection,
            std::unique_ptr<ResponseParser> parser)
      : pool_(std::move(pool)), conn_(std::move(connection)), parser_(std::move(parser)) {}

  std::optional<BodyItem> try_next() override {
    if (!parser_->body.empty()) return BodyItem::chunk(std::exchange(parser_->body, {}));
    if (ended_) return BodyItem::finished();
    if (parser_->failure) {
      ended_ = true;
      conn_.reset();
      return BodyItem::failure(std::move(*parser_->failure));
    }
    if (!parser_->is_done()) return std::nullopt;
    ended_ = true;
    // The connection serves another request only after a clean, complete
    // answer that asked for nothing else and left nothing unread.
    if (conn_ && parser_->keep_alive() && conn_->buffer.size() == 0)
      pool_->give_back(std::move(conn_));
    conn_.reset();
    return BodyItem::finished();
  }

  asio::awaitable<BodyItem> next() override {
    for (;;) {
      if (std::optional<BodyItem> item = try_next()) co_return std::move(*item);
      if (!conn_) co_return BodyItem::failure("the upstream connection is gone");
      auto [ec, n] =
          co_await conn_->socket.async_read_some(conn_->buffer.prepare(kReadSize), kAwait);
      if (ec == asio::error::eof) {
        error_code pec;
        parser_->put_eof(pec);
        if (pec) {
          conn_.reset();
          co_return BodyItem::failure("the upstream closed the connection before the body ended");
        }
        continue;
      }
      if (ec) {
        conn_.reset();
        co_return BodyItem::failure("reading the upstream body failed: " + ec.message());
      }
      conn_->buffer.commit(n);
      std::string why;
      if (!parse(*conn_, *parser_, why)) {
        // The bytes before the fault still go out, then the failure.
        parser_->failure = std::move(why);
        conn_.reset();
      }
    }
  }

 private:
  std::shared_ptr<Pool> pool_;
  UpstreamConnectionPtr conn_;  // null once the answer ended or failed; closed with it unless kept
  std::unique_ptr<ResponseParser> parser_;
  bool ended_ = false;
};

// A new connection to the origin, within the connect time limit.
asio::awaitable<Result<UpstreamConnectionPtr>> connect(const asio::any_io_executor& ex,
                                                       const Origin& origin) {
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  const asio::ip::address literal = asio::ip::make_address(origin.host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, origin.port);
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(origin.host, std::to_string(origin.port),
                                                          tcp::resolver::numeric_service, kAwait);
    if (rec) co_return Error{"could not resolve host " + origin.host + ": " + rec.message()};
    for (const auto& r : results)
      endpoints.push_back(r.endpoint());
  }

  auto conn = std::make_unique<UpstreamConnection>(ex);
  conn->key = origin.authority;
  // The limit covers every address tried. Its handler may run after the
  // connection was made (or given up): `done` tells it to leave the socket be.
  struct Watch {
    tcp::socket* socket;
    bool done = false;
    bool expired = false;
  };
  auto watch = std::make_shared<Watch>(Watch{&conn->socket});
  asio::steady_timer timer(ex, std::chrono::milliseconds(kConnectTimeoutMs));
  timer.async_wait([watch](const error_code& tec) {
    if (tec || watch->done) return;
    watch->expired = true;
    error_code ignored;
    watch->socket->cancel(ignored);
  });
  struct Finish {
    Watch& w;
    asio::steady_timer& t;
    ~Finish() {
      w.done = true;
      t.cancel();
    }
  } finish{*watch, timer};

  error_code last;
  for (const tcp::endpoint& ep : endpoints) {
    if (watch->expired) break;
    error_code ignored;
    conn->socket.close(ignored);
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last = error_code(errno, boost::system::system_category());
      continue;
    }
    conn->socket.assign(ep.protocol(), fd, last);
    if (last) {
      ::close(fd);
      continue;
    }
    auto [cec] = co_await conn->socket.async_connect(ep, kAwait);
    last = cec;
    if (!cec) {
      conn->socket.set_option(tcp::no_delay(true), ignored);
      co_return conn;
    }
    if (cancelled(co_await asio::this_coro::cancellation_state)) break;
  }
  const std::string where =
      "could not connect to " + origin.host + " port " + std::to_string(origin.port);
  if (watch->expired)
    co_return Error{where + ": no answer within " + std::to_string(kConnectTimeoutMs) + " ms"};
  co_return Error{where + ": " + (last ? last.message() : std::string("no address"))};
}

// What one attempt gave: a response head, or an error and whether the request
// may go again on a new connection.
struct Attempt {
  std::unique_ptr<ResponseParser> parser;  // set: the head is there
  std::string error;
  bool retry = false;
};

// Writes the request on the connection and reads up to the response's head.
asio::awaitable<Attempt> exchange(UpstreamConnection& c,
                                  std::span<const asio::const_buffer> request, bool reused,
                                  bool head_request) {
  Attempt a;
  auto [wec, written] = co_await asio::async_write(c.socket, request, kAwait);
  if (wec) {
    // A kept connection the upstream had closed meanwhile: nothing of this
    // request was taken.
    a.retry = reused && wec != asio::error::operation_aborted;
    a.error = "sending the request failed: " + wec.message();
    if (a.retry || wec == asio::error::operation_aborted) co_return a;
    // A new connection may still carry an early answer (413...): read it.
  }
  bool received = false;
  auto parser = std::make_unique<ResponseParser>(head_request);
  for (;;) {
    std::string why;
    if (!parse(c, *parser, why)) {
      if (!parser->is_header_done() || parser->status < 200) {
        // Beast's parser is stricter than what upstreams send. A head it
        // refuses is still read, so that it is recorded and judged like any
        // other; its body cannot be framed and fails.
        const auto* p = static_cast<const char*>(c.buffer.data().data());
        auto head = lenient_head(std::string_view(p, c.buffer.size()));
        if (!head) {
          a.error = std::move(why);
          co_return a;
        }
        parser = std::make_unique<ResponseParser>(head_request);
        parser->status = head->first;
        parser->headers = std::move(head->second);
        parser->failure = std::move(why);
        a.parser = std::move(parser);
        co_return a;
      }
      parser->failure = std::move(why);  // the head went through, its body fails
    }
    if (parser->is_header_done()) {
      const std::uint16_t status = parser->status;
      if (status >= 200 || status == 101) break;
      // An interim answer: the final head follows.
      parser = std::make_unique<ResponseParser>(head_request);
      continue;
    }
    auto [ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(kReadSize), kAwait);
    if (ec) {
      if (!wec.failed()) {
        a.retry = reused && !received && ec != asio::error::operation_aborted;
        a.error = ec == asio::error::eof
                      ? "the upstream closed the connection before a response head"
                      : "reading the response failed: " + ec.message();
      }
      co_return a;
    }
    c.buffer.commit(n);
    received = true;
  }
  if (parser->status == 101) {
    a.error = "the upstream switched protocols, which is not supported";
    co_return a;
  }
  a.parser = std::move(parser);
  co_return a;
}

}  // namespace

std::optional<Origin> origin_of(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !text::iequals(url.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  for (unsigned char ch : url)
    if (ch <= 0x20 || ch >= 0x7f) return std::nullopt;  // curl gives the URL's error

  Origin o;
  std::string_view host = authority;
  std::string_view port;
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
    host = host.substr(1, close - 1);
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [p, err] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (err != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535)
      return std::nullopt;
    o.port = static_cast<std::uint16_t>(value);
  }
  o.host = std::string(host);
  const bool v6 = authority.front() == '[';
  o.authority = v6 ? "[" + o.host + "]" : o.host;
  if (o.port != 80) o.authority += ":" + std::to_string(o.port);
  if (const std::size_t hash = target.find('#'); hash != std::string_view::npos)
    target = target.substr(0, hash);
  if (target.empty() || target.front() != '/') o.target = "/";
  o.target += target;
  return o;
}

std::string request_head(const UpstreamRequest& request, const Origin& origin) {
  std::size_t size = request.method.size() + origin.target.size() + origin.authority.size() + 96;
  request.headers.for_each([&](std::string_view name, std::string_view value) {
    size += name.size() + value.size() + 4;
  });
  std::string out;
  out.reserve(size);
  out += request.method;
  out += ' ';
  out += origin.target;
  out += " HTTP/1.1\r\n";
  if (!request.headers.contains("host")) {
    out += "Host: ";
    out += origin.authority;
    out += "\r\n";
  }
  request.headers.for_each([&](std::string_view name, std::string_view value) {
    out += name;
    out += value.empty() ? ":" : ": ";
    out += value;
    out += "\r\n";
  });
  if (!request.headers.contains("accept")) out += "Accept: */*\r\n";
  const std::string& m = request.method;
  if (!request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
    out += "Content-Length: ";
    out += std::to_string(request.body.size());
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

UpstreamConnectionPtr Pool::take(std::string_view key) {
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = idle_.size(); i-- > 0;) {
    if (idle_[i]->key != key) continue;
    UpstreamConnectionPtr c = std::move(idle_[i]);
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
    if (now - c->idle_since > kIdleAge) continue;
    // An idle connection has nothing to say: a byte or an end here means
    // the upstream closed it, or answered out of turn.
    char byte;
    const ssize_t n = ::recv(c->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return c;
  }
  return nullptr;
}

void Pool::give_back(UpstreamConnectionPtr connection) {
  connection->idle_since = std::chrono::steady_clock::now();
  if (idle_.size() >= kIdleLimit) idle_.erase(idle_.begin());
  idle_.push_back(std::move(connection));
}

asio::awaitable<Result<UpstreamResponse>> send(std::shared_ptr<Pool> pool, Origin origin,
                                               UpstreamRequest request) {
  const std::string head = request_head(request, origin);
  const std::array<asio::const_buffer, 2> bytes{asio::buffer(head), asio::buffer(request.body)};
  const bool head_request = request.method == "HEAD";

  UpstreamConnectionPtr conn = pool->take(origin.authority);
  for (;;) {
    const bool reused = conn != nullptr;
    if (!conn) {
      Result<UpstreamConnectionPtr> made = co_await connect(pool->executor, origin);
      if (!made) co_return made.error();
      conn = std::move(*made);
    }
    Attempt a = co_await exchange(*conn, bytes, reused, head_request);
    if (a.parser) {
      UpstreamResponse response;
      response.status = a.parser->status;
      response.headers = std::move(a.parser->headers);
      response.body = std::make_unique<PlainBody>(pool, std::move(conn), std::move(a.parser));
      co_return response;
    }
    conn.reset();
    if (!a.retry || cancelled(co_await asio::this_coro::cancellation_state))
      co_return Error{std::move(a.error)};
  }
}

}  // namespace vantora::proxy::plain
