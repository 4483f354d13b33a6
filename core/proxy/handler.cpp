#include "proxy/handler.hpp"

#include <array>
#include <chrono>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "json/writer.hpp"
#include "proxy/client.hpp"
#include "proxy/mask.hpp"

namespace vantora::proxy {

namespace asio = boost::asio;

namespace {

// Request headers that never go upstream.
constexpr std::array<std::string_view, 13> kRequestDropped = {"host",
                                                              "content-length",
                                                              "accept-encoding",
                                                              "x-upstream-base",
                                                              "connection",
                                                              "keep-alive",
                                                              "proxy-connection",
                                                              "proxy-authenticate",
                                                              "proxy-authorization",
                                                              "te",
                                                              "trailer",
                                                              "transfer-encoding",
                                                              "upgrade"};

// Response headers that never go back to the caller.
constexpr std::array<std::string_view, 10> kResponseDropped = {"connection",
                                                               "keep-alive",
                                                               "proxy-connection",
                                                               "proxy-authenticate",
                                                               "proxy-authorization",
                                                               "te",
                                                               "trailer",
                                                               "transfer-encoding",
                                                               "upgrade",
                                                               "content-length"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto n : names)
    if (text::iequals(n, name)) return true;
  return false;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Checks that the upstream's head can be sent on to the caller; the error
// is the reason it cannot.
std::optional<std::string> check_head(std::uint16_t status, const HeaderMap& headers) {
  if (status < 200 || status > 999) return "invalid upstream status code " + std::to_string(status);
  std::optional<std::string> bad;
  headers.for_each([&](std::string_view name, std::string_view value) {
    if (bad) return;
    if (name.empty()) bad = "empty upstream header name";
    for (unsigned char c : name)
      if (!is_token_char(c)) bad = "invalid upstream header name";
    for (unsigned char c : value)
      if (c == '\r' || c == '\n' || c == '\0') bad = "invalid upstream header value";
  });
  return bad;
}

}  // namespace

asio::awaitable<bool> caller_gone() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

std::optional<BodyItem> FixedBody::try_next() {
  if (sent_ || bytes_.empty()) {
    sent_ = true;
    return BodyItem::finished();
  }
  sent_ = true;
  return BodyItem::chunk(std::move(bytes_));
}

asio::awaitable<BodyItem> FixedBody::next() {
  co_return *try_next();
}

Tee::Tee(std::unique_ptr<BodyStream> inner, std::unique_ptr<ExchangeObserver> observer)
    : inner_(std::move(inner)), observer_(std::move(observer)) {}

// Destroys the upstream body first (abandoning the upstream response), then an
// observer still held, which ends the exchange as cancelled.
Tee::~Tee() {
  inner_.reset();
}

asio::awaitable<BodyItem> Tee::next() {
  if (done_) co_return BodyItem::finished();
  BodyItem item = co_await inner_->next();
  if (co_await caller_gone()) {
    // The wait was cut short because the caller left: whatever it gave is
    // not the upstream's, and the exchange ends as cancelled.
    done_ = true;
    if (auto observer = std::move(observer_)) observer->finish(Outcome::cancelled());
    co_return BodyItem::failure(std::string(kCallerGoneMessage));
  }
  co_return pass(std::move(item));
}

std::optional<BodyItem> Tee::try_next() {
  if (done_) return BodyItem::finished();
  std::optional<BodyItem> item = inner_->try_next();
  if (!item) return std::nullopt;
  return pass(std::move(*item));
}

BodyItem Tee::pass(BodyItem item) {
  switch (item.kind) {
    case BodyItem::Kind::chunk:
      // The observer sees the chunk first; it then goes on unchanged in this
      // same poll.
      if (observer_) observer_->on_chunk(item.data);
      break;
    case BodyItem::Kind::end:
      done_ = true;
      if (auto observer = std::move(observer_)) observer->finish(Outcome::completed());
      break;
    case BodyItem::Kind::error:
      done_ = true;
      if (auto observer = std::move(observer_)) {
        observer->finish(Outcome::failed("upstream stream error: " + item.data));
      }
      break;
  }
  return item;
}

SplitTarget split_target(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {target, std::nullopt};
  return {target.substr(0, q), target.substr(q + 1)};
}

HeaderMap upstream_headers(const HeaderMap& inbound) {
  HeaderMap out;
  inbound.for_each([&](std::string_view name, std::string_view value) {
    if (!listed(kRequestDropped, name)) out.append(name, value);
  });
  out.set("accept-encoding", "identity");
  return out;
}

HeaderMap caller_headers(HeaderMap upstream) {
  for (const std::string_view name : kResponseDropped)
    upstream.erase(name);
  return upstream;
}

Response error_response(std::uint16_t status, std::string_view message) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("error");
  w.begin_object();
  w.member("message", message);
  w.member("type", "vantora");
  w.end_object();
  w.end_object();
  Response r;
  r.status = status;
  r.headers.append("content-type", "application/json");
  r.body = std::make_unique<FixedBody>(std::move(body));
  return r;
}

asio::awaitable<Response> handle(std::shared_ptr<Shared> shared,
                                 std::shared_ptr<UpstreamClient> client, InboundRequest& request) {
  // The start instant of the exchange, read before anything else so that
  // receiving the request body counts.
  const auto started = std::chrono::steady_clock::now();

  // Only requests addressed to this machine by address (or by a name the
  // user allowed) are served: nothing else is forwarded or recorded.
  std::optional<std::string> foreign;
  request.headers.for_each([&](std::string_view name, std::string_view value) {
    if (!foreign && iequals(name, "host") && !host_allowed(value, shared->allowed_hosts))
      foreign = std::string(value);
  });
  if (foreign) {
    co_return error_response(
        421, "Host '" + *foreign +
                 "' is not served: address the proxy by IP address or localhost, or add the name "
                 "to \"allowed_hosts\" in config.json");
  }

  const auto [path, query] = split_target(request.target);
  auto target = resolve(shared->routes, request.headers, path, query);
  if (!target) {
    co_return error_response(
        404, "No route for '" + std::string(path) +
                 "'. Prefix the path with a route, or send an 'x-upstream-base' header. Routes: " +
                 shared->routes.listing());
  }

  auto body = co_await request.body->read_all(kRequestBodyLimit);
  if (!body) {
    const std::string& why = body.error().message;
    switch (request.body->failure()) {
      case BodyFailure::malformed:
        co_return error_response(400, "malformed request body: " + why);
      case BodyFailure::stalled: {
        // The caller is there but stopped sending: the exchange is recorded
        // as failed so that the user sees what happened.
        const std::string message = "request body stalled: " + why;
        if (shared->sink) {
          RequestInfo info;
          info.method = request.method;
          info.path = std::string(path);
          info.upstream_url = redact_url(target->url);
          info.headers = redacted_headers(request.headers);
          info.route = target->route;
          shared->sink->open(std::move(info), started)->finish(Outcome::failed(message));
        }
        co_return error_response(408, message);
      }
      default:
        co_return error_response(413, "could not read request body: " + why);
    }
  }

  // The exchange opens here, pending, before the upstream is contacted. From
  // now on it ends exactly once: failed below, or through the tee; if this
  // task is abandoned first, the observer's destruction ends it cancelled.
  std::unique_ptr<ExchangeObserver> recorder;
  if (shared->sink) {
    RequestInfo info;
    info.method = request.method;
    info.path = std::string(path);
    info.upstream_url = redact_url(target->url);
    info.headers = redacted_headers(request.headers);
    info.body = *body;
    info.route = target->route;
    info.secret_headers = secret_headers(request.headers);
    info.secret_url = target->url;
    recorder = shared->sink->open(std::move(info), started);
  }

  UpstreamRequest up;
  up.method = request.method;
  up.url = target->url;
  up.headers = upstream_headers(request.headers);
  up.body = std::move(*body);
  auto sent = co_await client->send(std::move(up));
  if (co_await caller_gone()) {
    // The caller left while the upstream was asked: send() has abandoned the
    // upstream request (or dropping `sent` does now), and nobody is left to
    // read an answer.
    if (recorder) recorder->finish(Outcome::cancelled());
    co_return error_response(kCallerGoneStatus, kCallerGoneMessage);
  }
  if (!sent) {
    const std::string message =
        "upstream request to " + redact_url(target->url) + " failed: " + sent.error().message;
    if (recorder) recorder->finish(Outcome::failed(message));
    recorder.reset();
    co_return error_response(502, message);
  }

  UpstreamResponse& upstream = *sent;
  if (recorder) recorder->on_headers(upstream.status, redacted_headers(upstream.headers));
  if (auto bad = check_head(upstream.status, upstream.headers)) {
    // The response cannot be assembled: the body is dropped unsent. The
    // exchange records the reason the caller is given, not a disconnect.
    if (recorder) recorder->finish(Outcome::failed(*bad));
    recorder.reset();
    co_return error_response(500, *bad);
  }
  Response response;
  response.status = upstream.status;
  response.headers = caller_headers(std::move(upstream.headers));
  response.body = std::make_unique<Tee>(std::move(upstream.body), std::move(recorder));
  co_return response;
}

}  // namespace vantora::proxy
