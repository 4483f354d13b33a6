/*
 * Carries a WebSocket upgrade to the upstream and then relays the upgraded connection.
 * forward_upgrade resolves and connects within a time limit, and adds TLS when the URL is https.
 * exchange writes the upgrade request with Beast and reads the answer. A 101 becomes a Relay that
 * owns the upstream stream, and a refusal goes back as an ordinary response. The Relay copies
 * bytes both ways unchanged, feeds a copy to one FrameReader per direction so the recorder gets
 * whole messages, and races both pumps against an idle timer. The recorder is finished at most
 * once: whichever of end, watch_idle, failed or the destructor finishes it also releases it.
 */
#include "proxy/websocket_relay.hpp"

#include <charconv>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "proxy/client.hpp"
#include "proxy/mask.hpp"
#include "proxy/server_core.hpp"
#include "proxy/websocket_frames.hpp"
#include "text/text.hpp"

namespace vantora::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// With as_tuple, each awaited operation returns its error code in a tuple instead of throwing, so
// every step checks the code itself.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Bytes read from one side before they are written to the other.
constexpr std::size_t kRelayChunk = 64u << 10;

// Used on comma lists such as Connection. Items are trimmed of spaces and tabs and compared
// without case: "keep-alive, Upgrade" holds "upgrade".
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
      item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
      item.remove_suffix(1);
    if (text::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Where an upgrade goes, read from the upstream URL.
struct Endpoint {
  bool tls = false;
  std::string host;       // without an IPv6 literal's brackets
  std::string port;       // "80", "443" or as written
  std::string authority;  // the Host header
  std::string target;     // path and query, "/" at least
};

std::optional<Endpoint> endpoint_of(std::string_view url) {
  Endpoint e;
  if (url.starts_with("https://")) {
    e.tls = true;
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  const auto slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  e.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (e.target.front() == '?') e.target.insert(0, "/");
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  // The Host header keeps any brackets and port as written, but never the userinfo.
  e.authority = std::string(authority);
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (authority.size() > close + 1) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  e.host = std::string(host);
  e.port = port.empty() ? (e.tls ? "443" : "80") : std::string(port);
  unsigned value = 0;
  // The port must be all digits and in 1-65535. A default port passes this check too.
  const auto [end, ec] = std::from_chars(e.port.data(), e.port.data() + e.port.size(), value);
  if (ec != std::errc() || end != e.port.data() + e.port.size() || value == 0 || value > 65535)
    return std::nullopt;
  return e;
}

// The relay of one upgraded connection over a plain or TLS upstream stream.
template <class Stream>
class Relay final : public UpgradedConnection {
 public:
  Relay(std::unique_ptr<Stream> upstream, std::string upstream_extra, std::string extensions,
        std::unique_ptr<ExchangeObserver> recorder)
      : upstream_(std::move(upstream)),
        upstream_extra_(std::move(upstream_extra)),
        client_reader_(ws::Sender::client, ws::deflate_params(extensions, ws::Sender::client)),
        server_reader_(ws::Sender::server, ws::deflate_params(extensions, ws::Sender::server)),
        recorder_(std::move(recorder)) {}

  ~Relay() override {
    // The recorder is still held here only if no side ended and no idle timeout fired, so the
    // exchange is recorded as cancelled.
    if (recorder_) recorder_->finish(Outcome::cancelled());
  }

  asio::awaitable<void> run(tcp::socket& caller, std::string already_read) override {
    // A cancelled wait then returns an error instead of throwing, so the socket shutdown after the
    // race still runs.
    co_await asio::this_coro::throw_if_cancelled(false);
    last_activity_ = std::chrono::steady_clock::now();
    // Bytes each side sent before the relay began go first.
    if (!upstream_extra_.empty()) {
      observe(false, upstream_extra_);
      auto [ec, n] = co_await asio::async_write(caller, asio::buffer(upstream_extra_), kAwait);
      if (ec) co_return end(Side::caller, ec);
    }
    if (!already_read.empty()) {
      observe(true, already_read);
      auto [ec, n] = co_await asio::async_write(*upstream_, asio::buffer(already_read), kAwait);
      if (ec) co_return end(Side::upstream, ec);
    }
    // The first of the three to finish ends the race and the other two are cancelled. A loser's
    // aborted read still calls end, but it finds recorder_ released and changes nothing.
    auto ended = co_await (pump(caller, *upstream_, true) || pump(*upstream_, caller, false) ||
                           watch_idle());
    error_code ignored;
    // The TCP layer under any TLS is shut down directly, with no TLS close_notify exchanged.
    lowest(*upstream_).shutdown(tcp::socket::shutdown_both, ignored);
    lowest(*upstream_).close(ignored);
    caller.shutdown(tcp::socket::shutdown_both, ignored);
    (void)ended;
  }

 private:
  enum class Side { caller, upstream };

  static tcp::socket& lowest(tcp::socket& s) { return s; }
  static tcp::socket& lowest(ssl::stream<tcp::socket>& s) { return s.next_layer(); }

  // Copies one direction until its reader ends; returns when that side
  // closed or failed (the exchange's outcome is decided then).
  template <class From, class To>
  asio::awaitable<void> pump(From& from, To& to, bool from_client) {
    // One buffer per direction is reused for every read.
    std::string buf(kRelayChunk, '\0');
    for (;;) {
      auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), kAwait);
      if (rec) co_return end(from_client ? Side::caller : Side::upstream, rec);
      // Activity is stamped after the read and again after the write, so a write that is slow to
      // finish does not count as idle time.
      last_activity_ = std::chrono::steady_clock::now();
      // The copy is observed before it is written on, so the record keeps each direction's bytes
      // in the order they were read.
      observe(from_client, std::string_view(buf.data(), n));
      auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kAwait);
      if (wec) co_return end(from_client ? Side::upstream : Side::caller, wec);
      last_activity_ = std::chrono::steady_clock::now();
    }
  }

  asio::awaitable<void> watch_idle() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      // The deadline is recomputed from last_activity_ on each wake, so traffic during the wait
      // pushes it back instead of ending the relay.
      const auto due = last_activity_ + kWebSocketIdleTimeout;
      if (std::chrono::steady_clock::now() >= due) break;
      timer.expires_at(due);
      auto [ec] = co_await timer.async_wait(kAwait);
      // An error here means the timer was cancelled, because a pump won the race, so the outcome
      // is left to end.
      if (ec) co_return;
    }
    // Returning after a timeout ends the race, which cancels both pumps and closes the sockets.
    if (recorder_) {
      recorder_->finish(Outcome::failed("no byte in either direction for " +
                                        std::to_string(kWebSocketIdleTimeout.count()) + " s"));
      recorder_.reset();
    }
  }

  void observe(bool from_client, std::string_view bytes) {
    if (!recorder_) return;
    ws::FrameReader& reader = from_client ? client_reader_ : server_reader_;
    // A reader that has failed is not fed again. Its error is reported below only once, on the
    // call where it arose.
    if (reader.error() != ws::FrameError::none) return;
    // messages_ is a member, so its capacity is reused from call to call.
    messages_.clear();
    reader.push(bytes, messages_);
    const auto now = std::chrono::steady_clock::now();
    for (auto& m : messages_) {
      // A close seen in either direction is enough for end to count the exchange as completed.
      if (m.opcode == ws::Opcode::close) (from_client ? client_closed_ : server_closed_) = true;
      WebSocketMessage out;
      out.from_client = from_client;
      out.at = now;
      out.opcode = static_cast<std::uint8_t>(m.opcode);
      out.size = m.size;
      out.cut = m.cut;
      out.compressed = m.compressed;
      out.data = std::move(m.data);
      out.close_code = m.close_code;
      recorder_->on_message(std::move(out));
    }
    if (reader.error() != ws::FrameError::none)
      recorder_->on_framing_error(from_client, ws::describe(reader.error()));
  }

  // One side ended (`ec`: how): the exchange is done when a close was sent
  // before it, failed when the upstream reset or vanished, and cancelled
  // when the caller left without closing.
  void end(Side side, const error_code& ec) {
    if (!recorder_) return;
    // End of file, and a TLS stream ended without close_notify, both count as an orderly close
    // rather than a failure.
    const bool clean = ec == asio::error::eof || ec == ssl::error::stream_truncated;
    if (client_closed_ || server_closed_) {
      recorder_->finish(Outcome::completed());
    } else if (side == Side::upstream) {
      recorder_->finish(Outcome::failed(clean ? "the upstream closed the connection without a "
                                                "WebSocket close"
                                              : "upstream connection failed: " + ec.message()));
    } else {
      recorder_->finish(Outcome::cancelled());
    }
    // Releasing the recorder makes later calls to end, and the destructor, do nothing.
    recorder_.reset();
  }

  std::unique_ptr<Stream> upstream_;
  std::string upstream_extra_;
  ws::FrameReader client_reader_;
  ws::FrameReader server_reader_;
  std::vector<ws::Message> messages_;
  std::unique_ptr<ExchangeObserver> recorder_;
  std::chrono::steady_clock::time_point last_activity_;
  bool client_closed_ = false;
  bool server_closed_ = false;
};

Response failed(std::unique_ptr<ExchangeObserver>& recorder, std::string_view url,
                std::string why) {
  // The URL is passed through redact_url before it enters the message, which goes both to the
  // record and to the 502 body.
  const std::string message = "upstream request to " + redact_url(url) + " failed: " + why;
  if (recorder) recorder->finish(Outcome::failed(message));
  recorder.reset();
  return error_response(502, message);
}

template <class Stream>
asio::awaitable<Response> exchange(std::unique_ptr<Stream> stream, const Endpoint& endpoint,
                                   UpgradeRequest& request) {
  // The upgrade request, written by Beast's serializer.
  http::request<http::empty_body> req{http::verb::get, endpoint.target, 11};
  // Host is set from the URL's authority. The caller's headers are then inserted after it.
  req.set(http::field::host, endpoint.authority);
  request.headers.for_each(
      [&](std::string_view name, std::string_view value) { req.insert(name, value); });
  auto [wec, wn] = co_await http::async_write(*stream, req, kAwait);
  if (wec) co_return failed(request.recorder, request.url, wec.message());

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Only the header is read first, so a 101 never waits for a body. The body limit applies only to
  // a refusal.
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kUpgradeRefusalBodyLimit);
  auto [hec, hn] = co_await http::async_read_header(*stream, buffer, parser, kAwait);
  if (hec) co_return failed(request.recorder, request.url, hec.message());

  Response response;
  response.status = static_cast<std::uint16_t>(parser.get().result_int());
  HeaderMap upstream;
  for (const auto& field : parser.get())
    upstream.append(field.name_string(), field.value());
  // The recorder gets the status and the headers as redacted_headers returns them. The response
  // below is built from the unredacted ones.
  if (request.recorder) request.recorder->on_headers(response.status, redacted_headers(upstream));

  if (response.status == 101) {
    std::string extensions;
    if (const std::string* e = upstream.find("sec-websocket-extensions")) extensions = *e;
    // The 101 keeps the names that make the switch; the others as usual.
    response.headers = caller_headers(upstream);
    for (std::string_view name : {"connection", "upgrade"})
      if (const std::string* v = upstream.find(name)) response.headers.append(name, *v);
    // The buffer may already hold WebSocket bytes that arrived with the 101. They go to the Relay
    // as upstream_extra.
    std::string extra(static_cast<const char*>(buffer.data().data()), buffer.size());
    response.upgraded = std::make_unique<Relay<Stream>>(
        std::move(stream), std::move(extra), std::move(extensions), std::move(request.recorder));
    co_return response;
  }

  // Refused: the answer goes back as an ordinary one, read whole.
  while (!parser.is_done()) {
    auto [rec, rn] = co_await http::async_read_some(*stream, buffer, parser, kAwait);
    if (rec == http::error::end_of_stream) break;
    if (rec) co_return failed(request.recorder, request.url, rec.message());
  }
  std::string body = std::move(parser.get().body());
  if (request.recorder) {
    if (!body.empty()) request.recorder->on_chunk(body);
    // A refusal is still a finished exchange, recorded as completed after its body.
    request.recorder->finish(Outcome::completed());
  }
  response.headers = caller_headers(std::move(upstream));
  response.body = std::make_unique<FixedBody>(std::move(body));
  co_return response;
}

}  // namespace

// True only for a GET whose Upgrade list names websocket and where some Connection header lists
// upgrade. Every header is visited, so repeated Connection headers each count.
bool is_websocket_upgrade(const InboundRequest& request) {
  if (request.method != "GET") return false;
  const std::string* upgrade = request.headers.find("upgrade");
  if (!upgrade || !has_token(*upgrade, "websocket")) return false;
  bool connection_upgrade = false;
  request.headers.for_each([&](std::string_view name, std::string_view value) {
    if (name == "connection" && has_token(value, "upgrade")) connection_upgrade = true;
  });
  return connection_upgrade;
}

asio::awaitable<Response> forward_upgrade(UpgradeRequest request) {
  const auto endpoint = endpoint_of(request.url);
  // Checked before any network step, so a bad URL fails with no connection attempt.
  if (!endpoint) co_return failed(request.recorder, request.url, "not an http(s) URL");
  auto ex = co_await asio::this_coro::executor;

  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(endpoint->host, endpoint->port, kAwait);
  if (rec) co_return failed(request.recorder, request.url, rec.message());
  tcp::socket socket(ex);
  asio::steady_timer timer(ex, std::chrono::milliseconds(kConnectTimeoutMs));
  // The connect races a timer. Index 1 means the timer finished first, and the pending connect has
  // been cancelled.
  auto connected =
      co_await (asio::async_connect(socket, results, kAwait) || timer.async_wait(kAwait));
  if (connected.index() == 1)
    co_return failed(request.recorder, request.url,
                     "no connection within " + std::to_string(kConnectTimeoutMs / 1000) + " s");
  if (auto [cec, at] = std::get<0>(connected); cec)
    co_return failed(request.recorder, request.url, cec.message());
  // Disables Nagle, so small frames such as pings go out at once.
  socket.set_option(tcp::no_delay(true));

  if (!endpoint->tls)
    co_return co_await exchange(std::make_unique<tcp::socket>(std::move(socket)), *endpoint,
                                request);

  ssl::context ctx(ssl::context::tls_client);
  error_code ec;
  // The trusted roots come from request.trusted_pem. No default verify paths are loaded here.
  ctx.add_certificate_authority(asio::buffer(request.trusted_pem), ec);
  if (ec) co_return failed(request.recorder, request.url, "trusted roots: " + ec.message());
  ctx.set_verify_mode(ssl::verify_peer);
  auto stream = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket), ctx);
  // The certificate must match the URL's host.
  stream->set_verify_callback(ssl::host_name_verification(endpoint->host));
  // SNI carries the host name so that the upstream can choose its certificate.
  if (!SSL_set_tlsext_host_name(stream->native_handle(), endpoint->host.c_str()))
    co_return failed(request.recorder, request.url, "cannot set the TLS server name");
  // The upgrade request goes out only after a completed handshake.
  auto [hec] = co_await stream->async_handshake(ssl::stream_base::client, kAwait);
  if (hec) co_return failed(request.recorder, request.url, "TLS: " + hec.message());
  co_return co_await exchange(std::move(stream), *endpoint, request);
}

}  // namespace vantora::proxy
