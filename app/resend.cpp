#include "app/resend.hpp"

#include <array>
#include <atomic>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "app/session.hpp"
#include "app/state.hpp"
#include "log/log.hpp"
#include "proxy/mask.hpp"
#include "proxy/url.hpp"

namespace vantora::app {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// Headers the new request gets afresh, besides the hop-by-hop ones that only
// concerned the original connection.
constexpr std::array<std::string_view, 5> kNotRepeated = {"host", "content-length", "expect",
                                                          kResendHeader, kCredentialOriginHeader};

bool not_repeated(std::string_view name) {
  if (proxy::is_hop_by_hop(name) || name.starts_with(':')) return true;
  for (auto n : kNotRepeated)
    if (n == name) return true;
  return false;
}

// Whether a value was hidden by masking (it then begins with the mask mark).
bool masked(std::string_view value) {
  return value.starts_with(proxy::kMaskMark);
}

// `query` without the pieces whose values masking hid.
std::string without_masked_params(std::string_view query) {
  std::string out;
  proxy::for_each_query_param(query, [&](const proxy::QueryParam& p) {
    if (proxy::is_masked_param(p)) return;
    if (!out.empty()) out.push_back('&');
    out.append(p.piece);
  });
  return out;
}

// The query to send: the original one when the credentials go along, else
// the recorded one without the values masking hid.
std::string query_for(const store::Exchange& e, const store::Credentials* c) {
  std::string_view url = c ? std::string_view(c->url()) : std::string_view(e.upstream_url);
  const auto q = url.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = url.substr(q + 1);
  if (c) return std::string(query);
  return without_masked_params(query);
}

// A recorded upstream base URL without what masking hid in it: userinfo
// holding the mask mark and masked query values are left out.
std::string without_masked_parts(std::string_view url) {
  std::string out;
  const auto scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    const auto authority_end = url.find_first_of("/?#", scheme + 3);
    const auto at = url.substr(0, authority_end).rfind('@');
    if (at != std::string_view::npos && at > scheme &&
        url.substr(scheme + 3, at - scheme - 3).find(proxy::kMaskMark) != std::string_view::npos) {
      out.append(url.substr(0, scheme + 3));
      url.remove_prefix(at + 1);
    }
  }
  const auto q = url.find('?');
  out.append(url.substr(0, q));
  if (q != std::string_view::npos) {
    out.push_back('?');
    out.append(without_masked_params(url.substr(q + 1)));
  }
  return out;
}

bool has_control(std::string_view s) {
  for (const unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (const unsigned char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum &&
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

// Why the recorded request cannot be sent again as it was; nothing when it
// can. Checked before any request line is built.
std::optional<std::string> unrepeatable(const store::Exchange& e) {
  if (!is_token(e.method)) return "its method is not a valid HTTP method";
  if (e.path.empty() || e.path.front() != '/' || has_control(e.path) ||
      e.path.find_first_of(" ?") != std::string::npos) {
    return "its path is not a valid request path (it holds spaces or control characters)";
  }
  if (has_control(e.upstream_url) || e.upstream_url.find(' ') != std::string::npos) {
    return "its query holds spaces or control characters";
  }
  int bases = 0;
  for (const auto& pair : e.request_headers) {
    if (pair.first == "x-upstream-base" && ++bases > 1) {
      return "it holds more than one x-upstream-base header, so where it went is ambiguous";
    }
  }
  for (const auto& [name, value] : e.request_headers) {
    if (!is_token(name)) return "it holds a header whose name is not valid";
    if (value == proxy::kBinaryValue) {
      return "its header " + name + " was recorded as " + std::string(proxy::kBinaryValue) +
             ", so its value is unknown";
    }
    for (const unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        return "its header " + name + " holds control characters";
      }
    }
  }
  return std::nullopt;
}

// The headers to send, in recorded order. With `held`, each recorded
// header that has a held value gets it back: the k-th header of a name the
// k-th held value of that name. Without, masked values are left out (a
// masked upstream base keeps what masking did not hide).
text::HeaderPairs headers_for(const store::Exchange& e, const store::Credentials* held) {
  text::HeaderPairs out;
  std::vector<std::pair<std::string_view, std::size_t>> used;  // name, held values taken
  for (const auto& [name, value] : e.request_headers) {
    if (not_repeated(name)) continue;
    if (held) {
      std::size_t* taken = nullptr;
      for (auto& u : used)
        if (u.first == name) taken = &u.second;
      if (!taken) taken = &used.emplace_back(name, 0).second;
      std::size_t seen = 0;
      const std::string* original = nullptr;
      for (const auto& [hname, hvalue] : held->headers()) {
        if (hname != name) continue;
        if (seen++ == *taken) {
          original = &hvalue;
          break;
        }
      }
      if (original) {
        ++*taken;
        out.emplace_back(name, *original);
        continue;
      }
    }
    if (name == "x-upstream-base") {
      out.emplace_back(name, without_masked_parts(value));
      continue;
    }
    if (proxy::is_secret_header(name) || masked(value)) continue;
    out.emplace_back(name, value);
  }
  return out;
}

// Where the proxy would send a request with these headers and path, as an
// origin; nothing when no route matches.
std::optional<std::string> resolved_origin(const std::vector<proxy::Route>& routes,
                                           const text::HeaderPairs& headers,
                                           std::string_view path) {
  proxy::HeaderMap map;
  for (const auto& [name, value] : headers)
    map.append(name, value);
  const proxy::RouteTable table(routes);
  const auto target = proxy::resolve(table, map, path, std::nullopt);
  if (!target) return std::nullopt;
  return proxy::url_origin(target->url);
}

// Reads the rest of a response and drops it, so the proxy sees the caller
// stay to the end.
asio::awaitable<void> drain(tcp::socket socket, boost::beast::flat_buffer buffer,
                            std::unique_ptr<http::response_parser<http::buffer_body>> parser) {
  char chunk[16384];
  while (!parser->is_done()) {
    parser->get().body().data = chunk;
    parser->get().body().size = sizeof chunk;
    auto [ec, n] =
        co_await http::async_read(socket, buffer, *parser, asio::as_tuple(asio::use_awaitable));
    if (ec == http::error::need_buffer) continue;
    if (ec) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

std::atomic<std::uint64_t> g_resends{0};

}  // namespace

asio::awaitable<Result<Resent>> resend(std::shared_ptr<store::Store> store, tcp::endpoint proxy_at,
                                       std::vector<proxy::Route> routes,
                                       const store::Exchange& original,
                                       store::Credentials credentials,
                                       std::optional<std::string> body, bool allow_new_target) {
  if (auto why = unrepeatable(original)) co_return Error{"This request cannot be resent: " + *why};
  if (credentials.held() && has_control(credentials.url())) {
    co_return Error{"This request cannot be resent: its query holds control characters"};
  }
  if (!body && original.request_body_truncated) {
    co_return Error{
        "The recorded body was cut short, so it cannot be sent again as it was; "
        "send it with an edited body"};
  }
  if (proxy_at.address().is_unspecified()) {
    proxy_at.address(proxy_at.address().is_v6()
                         ? asio::ip::address(asio::ip::address_v6::loopback())
                         : asio::ip::address(asio::ip::address_v4::loopback()));
  }
  const std::string marker = std::to_string(original.id) + "/" + std::to_string(++g_resends);

  // The credentials go along only to the origin they were first sent to,
  // unless the caller allows the new target.
  const std::optional<std::string> first_origin =
      credentials.held() ? proxy::url_origin(credentials.url()) : std::nullopt;
  const store::Credentials* held = credentials.held() ? &credentials : nullptr;
  // Whether anything secret is held at all: a record without credentials
  // goes wherever its route now leads.
  const bool guarded =
      held && !allow_new_target &&
      (!credentials.headers().empty() || credentials.url() != original.upstream_url);
  text::HeaderPairs headers = headers_for(original, held);
  std::optional<std::string> withheld_to;  // the other origin, when withheld here
  if (guarded) {
    const auto now = resolved_origin(routes, headers, original.path);
    if (!first_origin || now != first_origin) {
      withheld_to = now.value_or("no upstream");
      held = nullptr;
      headers = headers_for(original, nullptr);
    }
  }

  std::string target = original.path;
  if (const std::string query = query_for(original, held); !query.empty()) {
    target += '?';
    target += query;
  }
  http::request<http::string_body> req;
  req.method_string(original.method);
  req.target(target);
  req.version(11);
  for (const auto& [name, value] : headers)
    req.insert(name, value);
  const auto host = proxy_at.address().is_v6() ? "[" + proxy_at.address().to_string() + "]"
                                               : proxy_at.address().to_string();
  req.set(http::field::host, host + ":" + std::to_string(proxy_at.port()));
  req.set(kResendHeader, marker);
  // The proxy checks the origin again when it sends, so that a route edit
  // made after the check above cannot take the credentials elsewhere.
  if (held && guarded && first_origin) req.set(kCredentialOriginHeader, *first_origin);
  req.body() = body ? std::move(*body) : original.request_body;
  if (!req.body().empty() || original.method != "GET") req.prepare_payload();

  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  auto [cec] = co_await socket.async_connect(proxy_at, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return Error{"Cannot reach the proxy to resend: " + cec.message()};
  auto [wec, written] =
      co_await http::async_write(socket, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return Error{"Cannot send to the proxy: " + wec.message()};

  boost::beast::flat_buffer buffer;
  auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
  parser->body_limit(boost::none);
  auto [hec, hn] = co_await http::async_read_header(socket, buffer, *parser,
                                                    asio::as_tuple(asio::use_awaitable));
  if (hec) co_return Error{"The proxy did not answer the resend: " + hec.message()};

  // The new exchange is the newest that carries this resend's marker.
  std::optional<store::Exchange> found;
  const auto list = store->list();
  for (auto it = list.rbegin(); it != list.rend() && !found; ++it) {
    if (it->method != original.method || it->path != original.path) continue;
    if (auto e = store->get(it->id)) {
      for (const auto& [name, value] : e->request_headers)
        if (name == kResendHeader && value == marker) found = std::move(*e);
    }
  }
  if (!found || found->state == store::State::refused) {
    // Nothing forwarded: the proxy answered by itself (no route, say). Quote it.
    std::string answer;
    char chunk[1024];
    while (!parser->is_done() && answer.size() < kMaxErrorAnswer) {
      parser->get().body().data = chunk;
      parser->get().body().size = sizeof chunk;
      auto [ec, n] =
          co_await http::async_read(socket, buffer, *parser, asio::as_tuple(asio::use_awaitable));
      answer.append(chunk, sizeof chunk - parser->get().body().size);
      if (ec && ec != http::error::need_buffer) break;
    }
    co_return Error{"The proxy answered " + std::to_string(parser->get().result_int()) +
                    " and forwarded nothing: " + answer.substr(0, kMaxErrorAnswer)};
  }
  asio::co_spawn(ex, drain(std::move(socket), std::move(buffer), std::move(parser)),
                 [id = found->id](std::exception_ptr e) {
                   if (e) log::dropped("app", e, "reading the answer to resent exchange {}", id);
                 });

  Resent sent{found->id, held != nullptr, std::nullopt};
  if (held && guarded) {
    // The proxy leaves them out itself when the origin it resolved differs.
    const auto reached = proxy::url_origin(found->upstream_url);
    if (reached != first_origin) {
      sent.credentials = false;
      withheld_to = reached.value_or("no upstream");
    }
  }
  if (!sent.credentials && withheld_to) {
    sent.credentials_note = "withheld: target changed from " +
                            first_origin.value_or(std::string("an unknown origin")) + " to " +
                            *withheld_to;
  }
  co_return sent;
}

namespace {

// Where the running proxy listens, if one runs. On the state's strand.
asio::awaitable<std::optional<tcp::endpoint>> proxy_address(std::shared_ptr<AppState> state) {
  if (!state->proxy) co_return std::nullopt;
  co_return state->proxy->addr();
}

}  // namespace

std::optional<std::string> apply_edits(store::Exchange& original, ResendEdits edits) {
  if (edits.method) original.method = std::move(*edits.method);
  if (edits.path) original.path = std::move(*edits.path);
  if (edits.headers) {
    const auto credential = [](const std::string& name, const std::string& value) {
      return proxy::is_secret_header(name) || value.find(proxy::kMaskMark) != std::string::npos;
    };
    text::HeaderPairs headers;
    for (auto& [name, value] : original.request_headers)
      if (credential(name, value)) headers.emplace_back(std::move(name), std::move(value));
    for (auto& [name, value] : *edits.headers) {
      for (auto& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (credential(name, value)) {
        return "the header " + name +
               " is a credential: it is kept as recorded and cannot be edited";
      }
      headers.emplace_back(std::move(name), std::move(value));
    }
    original.request_headers = std::move(headers);
  }
  return std::nullopt;
}

namespace {

// The record `id` of `source` with `edits` applied. (Outside the coroutine
// below: GCC 12 mishandles a record edited in place inside a coroutine
// frame.)
Result<store::Exchange> edited(const Source& source, std::uint64_t id, ResendEdits edits) {
  auto original = source.get(id);
  if (!original) return original.error();
  if (auto why = apply_edits(*original, std::move(edits)))
    return Error{"This request cannot be resent: " + *why};
  return original;
}

}  // namespace

asio::awaitable<Result<Resent>> resend(std::shared_ptr<AppState> state, std::uint64_t id,
                                       bool session, std::optional<std::string> body,
                                       bool allow_new_target, ResendEdits edits) {
  const Source source{state->store.get(), session ? state->opened() : nullptr, session};
  auto original = edited(source, id, std::move(edits));
  if (!original) co_return original.error();
  std::optional<tcp::endpoint> addr = co_await on_strand(*state, proxy_address(state));
  if (!addr) co_return Error{"The proxy is not running, so nothing can be resent"};
  // An opened record never gets a live record's credentials, whatever its id.
  store::Credentials credentials = session ? store::Credentials{} : state->store->credentials(id);
  std::vector<proxy::Route> routes = state->live_routes();
  co_return co_await resend(state->store, *addr, std::move(routes), *original,
                            std::move(credentials), std::move(body), allow_new_target);
}

}  // namespace vantora::app
