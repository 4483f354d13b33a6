#include "proxy/handler.hpp"

#include <array>
#include <chrono>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "json/writer.hpp"
#include "log/log.hpp"
#include "proxy/client.hpp"
#include "proxy/mask.hpp"
#include "proxy/stand_in.hpp"
#include "proxy/url.hpp"
#include "proxy/websocket_relay.hpp"
#include "text/text.hpp"

namespace vantora::proxy {

namespace asio = boost::asio;

namespace {

// Request headers that never go upstream besides the hop-by-hop ones.
constexpr std::array<std::string_view, 5> kRequestDropped = {
    "host", kCredentialOriginHeader, "content-length", "accept-encoding", "x-upstream-base"};

// How long a browser may reuse a preflight answer, in seconds.
constexpr std::string_view kPreflightMaxAge = "600";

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

// A recorded text made fit for one log line: control characters become
// '?', and a long text is cut.
std::string one_line(std::string_view s) {
  constexpr std::size_t kMaxChars = 400;
  std::string out = text::to_utf8_lossy(s.substr(0, kMaxChars));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  if (s.size() > kMaxChars) out += "...";
  return out;
}

}  // namespace

asio::awaitable<bool> caller_gone() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

SplitTarget split_target(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {target, std::nullopt};
  return {target.substr(0, q), target.substr(q + 1)};
}

HeaderMap upstream_headers(const HeaderMap& inbound, bool with_credentials) {
  HeaderMap out;
  inbound.for_each([&](std::string_view name, std::string_view value) {
    if (is_hop_by_hop(name) || listed(kRequestDropped, name)) return;
    if (!with_credentials && is_secret_header(name)) return;
    if (!with_credentials && name == "sec-websocket-protocol") {
      if (std::string kept = subprotocols_without_keys(value); !kept.empty())
        out.append(name, kept);
      return;
    }
    out.append(name, value);
  });
  out.set("accept-encoding", "identity");
  return out;
}

HeaderMap caller_headers(HeaderMap upstream) {
  upstream.erase_if(
      [](std::string_view name) { return is_hop_by_hop(name) || name == "content-length"; });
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

bool BodyBudget::take(std::size_t n) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || held > limit_ - n) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

std::string body_budget_full(const BodyBudget& budget) {
  return "request bodies waiting to go upstream are at the proxy's cap of " +
         std::to_string(budget.limit()) + " bytes";
}

void record_refusal(const ServerContext& shared, RefusalKind kind, std::uint16_t status,
                    std::string_view reason, std::string_view method, std::string_view target,
                    const HeaderMap& headers) {
  // The path without its query, and the reason, which names no credential:
  // the user sees why a client got the proxy's own answer.
  const std::string logged_path = redact_url(split_target(target).path);
  log::get("proxy").info("refused {} {}: {} {}", one_line(method), one_line(logged_path), status,
                         one_line(reason));
  if (!shared.sink) return;
  Refusal r;
  r.kind = kind;
  r.status = status;
  r.reason = std::string(reason);
  r.method = std::string(method);
  r.path = logged_path;
  if (const std::string* origin = headers.find("origin")) r.origin = *origin;
  r.headers = redacted_headers(headers);
  shared.sink->refuse(std::move(r));
}

asio::awaitable<Response> handle(std::shared_ptr<ServerContext> shared,
                                 std::shared_ptr<UpstreamClient> client, InboundRequest& request) {
  // The start instant of the exchange, read before anything else so that
  // receiving the request body counts.
  const auto started = std::chrono::steady_clock::now();
  const auto [path, query] = split_target(request.target);

  // One look at the headers for what decides whether the request is served
  // at all; the views point into the map, nothing is copied.
  std::optional<std::string_view> bad_port;    // a Host whose port is not 1-65535
  std::optional<std::string_view> foreign;     // a Host naming something not served
  std::optional<std::string_view> origin;      // the first Origin
  std::optional<std::string_view> bad_origin;  // an Origin not allowed
  std::optional<std::string_view> fetch_site;  // Sec-Fetch-Site
  std::size_t upstream_bases = 0;
  request.headers.for_each([&](std::string_view name, std::string_view value) {
    if (name == "host") {
      if (!bad_port && !host_port_valid(value)) bad_port = value;
      if (!foreign && !host_allowed(value, shared->allowed_hosts)) foreign = value;
    } else if (name == "origin") {
      if (!origin) origin = value;
      if (!bad_origin && !origin_allowed(value, shared->allowed_origins)) bad_origin = value;
    } else if (name == "sec-fetch-site") {
      fetch_site = value;
    } else if (name == "x-upstream-base") {
      ++upstream_bases;
    }
  });
  // Whether the answer carries the CORS headers of an allowed page.
  const bool cors = origin && !bad_origin;
  auto allow_origin = [&](Response& response) {
    if (!cors) return;
    response.headers.set("access-control-allow-origin", *origin);
    response.headers.append("vary", "Origin");
  };
  // The proxy's own answer to a request it does not forward; recorded as a
  // refusal.
  auto refuse = [&](RefusalKind kind, std::uint16_t status, const std::string& reason) {
    record_refusal(*shared, kind, status, reason, request.method, request.target, request.headers);
    Response response = error_response(status, reason);
    allow_origin(response);
    return response;
  };

  if (bad_port) {
    co_return refuse(RefusalKind::bad_request, 400,
                     "Host '" + redact_url(*bad_port) +
                         "' has no valid port: a port is a number from 1 to 65535");
  }
  // Only requests addressed to this machine by address (or by a name the
  // user allowed) are served: nothing else is forwarded.
  if (foreign) {
    co_return refuse(
        RefusalKind::host, 421,
        "Host '" + redact_url(*foreign) +
            "' is not served: address the proxy by IP address or localhost, or add the name "
            "to \"allowed_hosts\" in config.json");
  }
  // A web page may send requests here from the user's browser: only pages
  // of a loopback origin or of one the user listed are served.
  if (bad_origin) {
    co_return refuse(RefusalKind::origin, 403,
                     "Origin '" + redact_url(*bad_origin) +
                         "' is not allowed: add it to \"allowed_origins\" in config.json to let "
                         "that web page use the proxy");
  }
  if (!origin && fetch_site && text::iequals(*fetch_site, "cross-site")) {
    co_return refuse(RefusalKind::origin, 403,
                     "a cross-site request from a web page without an Origin is not served");
  }
  if (cors && request.method == "OPTIONS") {
    if (const std::string* method = request.headers.find("access-control-request-method")) {
      // A browser's preflight: answered here, never forwarded.
      Response preflight;
      preflight.status = 204;
      allow_origin(preflight);
      preflight.headers.append("access-control-allow-methods", *method);
      if (const std::string* asked = request.headers.find("access-control-request-headers"))
        preflight.headers.append("access-control-allow-headers", *asked);
      preflight.headers.append("access-control-max-age", kPreflightMaxAge);
      co_return preflight;
    }
  }
  for (unsigned char c : request.target) {
    if (c < 0x20 || c == 0x7F) {
      co_return refuse(RefusalKind::bad_request, 400,
                       "the request target holds a control character");
    }
  }
  if (upstream_bases > 1) {
    co_return refuse(RefusalKind::bad_request, 400,
                     "more than one 'x-upstream-base' header: send one upstream base URL");
  }

  auto target = resolve(shared->routes, request.headers, path, query);
  if (!target) {
    co_return refuse(
        RefusalKind::no_route, 404,
        "No route for '" + redact_url(path) +
            "'. Prefix the path with a route, or send an 'x-upstream-base' header. Routes: " +
            shared->routes.listing());
  }

  auto body = co_await request.body->read_all(kRequestBodyLimit);
  if (!body) {
    request.body->release_buffered();
    const std::string& why = body.error().message;
    switch (request.body->failure()) {
      case BodyFailure::malformed:
        co_return refuse(RefusalKind::bad_request, 400, "malformed request body: " + why);
      case BodyFailure::over_cap: {
        Response busy = refuse(RefusalKind::body_cap, 503, why + "; try again shortly");
        busy.headers.append("retry-after", kBodyCapRetryAfter);
        co_return busy;
      }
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
      case BodyFailure::gone:
        // Nobody is left to read an answer.
        co_return error_response(413, "could not read request body: " + why);
      default:
        co_return refuse(RefusalKind::too_large, 413, "could not read request body: " + why);
    }
  }

  // Credentials go only to the origin they were first sent to: this is
  // decided here, with the URL about to be used, so that a route changed in
  // between cannot take them elsewhere.
  bool with_credentials = true;
  if (const std::string* first = request.headers.find(kCredentialOriginHeader)) {
    const auto now = url_origin(target->url);
    const auto then = url_origin(*first);
    with_credentials = now && then && *now == *then;
  }
  std::string url =
      with_credentials ? std::move(target->url) : url_without_credentials(target->url);

  // The exchange opens here, pending, before the upstream is contacted. From
  // now on it ends exactly once: failed below, or through the tee; if this
  // task is abandoned first, the observer's destruction ends it cancelled.
  std::unique_ptr<ExchangeObserver> recorder;
  if (shared->sink) {
    RequestInfo info;
    info.method = request.method;
    info.path = std::string(path);
    info.upstream_url = redact_url(url);
    info.headers = redacted_headers(request.headers);
    info.body = *body;
    info.route = target->route;
    if (with_credentials) info.secret_headers = secret_headers(request.headers);
    info.secret_url = url;
    recorder = shared->sink->open(std::move(info), started);
  }

  // A WebSocket upgrade goes upstream on a connection of its own and, once
  // switched, is relayed byte for byte (a stand-in answers upgrades itself).
  if (!shared->stand_in && is_websocket_upgrade(request)) {
    UpgradeRequest upgrade;
    upgrade.url = url;
    upgrade.headers = upstream_headers(request.headers, with_credentials);
    upgrade.headers.erase("accept-encoding");
    for (std::string_view name : {"connection", "upgrade"})
      if (const std::string* v = request.headers.find(name)) upgrade.headers.append(name, *v);
    upgrade.trusted_pem = client->trusted_roots();
    upgrade.recorder = std::move(recorder);
    request.body->release_buffered();
    Response switched = co_await forward_upgrade(std::move(upgrade));
    allow_origin(switched);
    co_return switched;
  }

  // A stand-in, when there is one, may answer in the upstream's place.
  std::optional<Result<UpstreamResponse>> sent;
  if (shared->stand_in) {
    StandInRequest asked;
    asked.method = request.method;
    asked.path = std::string(path);
    if (query) asked.query = std::string(*query);
    if (const std::string* base = request.headers.find("x-upstream-base"))
      asked.upstream_base = *base;
    asked.route = target->route;
    asked.upstream_url = url;
    asked.headers = &request.headers;
    asked.body = &*body;
    asked.started = started;
    std::optional<UpstreamResponse> answered = co_await shared->stand_in->answer(asked);
    if (answered) sent.emplace(std::move(*answered));
  }
  if (!sent) {
    UpstreamRequest up;
    up.method = request.method;
    up.url = url;
    up.headers = upstream_headers(request.headers, with_credentials);
    up.body = std::move(*body);
    sent.emplace(co_await client->send(std::move(up)));
  }
  request.body->release_buffered();
  if (co_await caller_gone()) {
    // The caller left while the upstream was asked: send() has abandoned the
    // upstream request (or dropping `sent` does now), and nobody is left to
    // read an answer.
    if (recorder) recorder->finish(Outcome::cancelled());
    co_return error_response(kCallerGoneStatus, kCallerGoneMessage);
  }
  if (!*sent) {
    const std::string message =
        "upstream request to " + redact_url(url) + " failed: " + redact_url(sent->error().message);
    if (recorder) recorder->finish(Outcome::failed(message));
    recorder.reset();
    Response failed = error_response(502, message);
    allow_origin(failed);
    co_return failed;
  }

  UpstreamResponse& upstream = **sent;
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
  if (cors) {
    // The page is answered for by the proxy's own rule, not the upstream's.
    response.headers.erase_if(
        [](std::string_view name) { return name.starts_with("access-control-"); });
    allow_origin(response);
  }
  response.body = std::make_unique<Tee>(std::move(upstream.body), std::move(recorder));
  co_return response;
}

}  // namespace vantora::proxy
