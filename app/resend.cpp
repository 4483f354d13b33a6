#include "app/resend.hpp"

#include <array>
#include <atomic>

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

namespace vantora::app {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// Headers the new request gets afresh, or that only concerned the original
// connection.
constexpr std::array<std::string_view, 10> kNotRepeated = {
    "host", "content-length",    "connection", "keep-alive", "proxy-connection", "upgrade",
    "te",   "transfer-encoding", "expect",     kResendHeader};

bool not_repeated(std::string_view name) {
  for (auto n : kNotRepeated)
    if (n == name) return true;
  return name.starts_with(':');
}

// The query to send: the original one when the credentials are held, else
// the recorded one without the values masking hid.
std::string query_for(const store::Exchange& e, const store::Credentials& c) {
  std::string_view url = c.held() ? std::string_view(c.url()) : std::string_view(e.upstream_url);
  const auto q = url.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = url.substr(q + 1);
  if (c.held()) return std::string(query);
  std::string out;
  while (true) {
    const auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    const bool hidden = eq != std::string_view::npos &&
                        proxy::is_secret_param(piece.substr(0, eq)) &&
                        piece.substr(eq + 1).starts_with(proxy::kMaskMark);
    if (!hidden) {
      if (!out.empty()) out.push_back('&');
      out.append(piece);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// Whether the recorded body is only the first part of the original.
bool body_was_cut(std::string_view body) {
  return body.ends_with(" bytes total]") &&
         body.find("\n\xE2\x80\xA6 [truncated, ") != std::string_view::npos;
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

asio::awaitable<Result<Resent>> resend(std::shared_ptr<store::Store> store, tcp::endpoint proxy,
                                       const store::Exchange& original,
                                       store::Credentials credentials,
                                       std::optional<std::string> body) {
  if (!body && body_was_cut(original.request_body)) {
    co_return Error{
        "The recorded body was cut short, so it cannot be sent again as it was; "
        "send it with an edited body"};
  }
  if (proxy.address().is_unspecified()) {
    proxy.address(proxy.address().is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                          : asio::ip::address(asio::ip::address_v4::loopback()));
  }
  const std::string marker = std::to_string(original.id) + "/" + std::to_string(++g_resends);

  std::string target = original.path;
  if (const std::string query = query_for(original, credentials); !query.empty()) {
    target += '?';
    target += query;
  }
  http::request<http::string_body> req;
  req.method_string(original.method);
  req.target(target);
  req.version(11);
  std::size_t secret = 0;  // next of credentials.headers(), in recorded order
  for (const auto& [name, value] : original.request_headers) {
    if (not_repeated(name)) continue;
    if (proxy::is_secret_header(name)) {
      const auto& held = credentials.headers();
      while (secret < held.size() && held[secret].first != name)
        ++secret;
      if (secret < held.size()) req.insert(name, held[secret++].second);
      continue;
    }
    if (value == proxy::kBinaryValue) continue;
    req.insert(name, value);
  }
  const auto host = proxy.address().is_v6() ? "[" + proxy.address().to_string() + "]"
                                            : proxy.address().to_string();
  req.set(http::field::host, host + ":" + std::to_string(proxy.port()));
  req.set(kResendHeader, marker);
  req.body() = body ? std::move(*body) : original.request_body;
  if (!req.body().empty() || original.method != "GET") req.prepare_payload();

  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  auto [cec] = co_await socket.async_connect(proxy, asio::as_tuple(asio::use_awaitable));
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
  std::optional<std::uint64_t> found;
  const auto list = store->list();
  for (auto it = list.rbegin(); it != list.rend() && !found; ++it) {
    if (it->method != original.method || it->path != original.path) continue;
    if (auto e = store->get(it->id)) {
      for (const auto& [name, value] : e->request_headers)
        if (name == kResendHeader && value == marker) found = e->id;
    }
  }
  if (!found) {
    // Nothing recorded: the proxy answered by itself (no route, say). Quote it.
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
                    " and recorded nothing: " + answer.substr(0, kMaxErrorAnswer)};
  }
  asio::co_spawn(ex, drain(std::move(socket), std::move(buffer), std::move(parser)),
                 [id = *found](std::exception_ptr e) {
                   if (e) log::dropped("app", e, "reading the answer to resent exchange {}", id);
                 });
  co_return Resent{*found, credentials.held()};
}

asio::awaitable<Result<Resent>> resend(std::shared_ptr<AppState> state, std::uint64_t id,
                                       bool session, std::optional<std::string> body) {
  const Source source{state->store.get(), session ? state->opened() : nullptr, session};
  auto original = source.get(id);
  if (!original) co_return original.error();
  std::optional<tcp::endpoint> addr;
  {
    auto proxy = co_await state->proxy.lock();
    if (*proxy) addr = (*proxy)->addr();
  }
  if (!addr) co_return Error{"The proxy is not running, so nothing can be resent"};
  store::Credentials credentials = session ? store::Credentials{} : state->store->credentials(id);
  co_return co_await resend(state->store, *addr, *original, std::move(credentials),
                            std::move(body));
}

}  // namespace vantora::app
