#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/config.hpp"
#include "result.hpp"
#include "store/exchange.hpp"
#include "store/store.hpp"

namespace vantora::app {

// The header a resent request carries, naming the exchange it repeats and a
// number that tells concurrent resends apart ("12/3"). It also finds the new
// exchange in the store.
inline constexpr const char* kResendHeader = "x-vantora-resend";
// The header a resent request carries along with its credentials: the
// origin ("scheme://host:port") they were first sent to. The proxy leaves
// the credentials out when the upstream it resolves has another origin.
inline constexpr const char* kCredentialOriginHeader = "x-vantora-credential-origin";
// At most this much of the proxy's own error answer is quoted.
inline constexpr std::size_t kMaxErrorAnswer = 4096;

struct Resent {
  std::uint64_t id = 0;      // the new exchange
  bool credentials = false;  // the original credentials reached the new exchange's upstream
  // Why held credentials stayed behind ("withheld: target changed from
  // https://a:443 to https://b:443"); absent when they went along or none
  // were held.
  std::optional<std::string> credentials_note;
};

// Sends a recorded request again to the running proxy at `proxy`, so that
// it is routed and recorded like any other request: same method, path and
// query, headers and body (or `body` instead). Credentials go along only
// when `credentials` holds them (see store::Credentials) and the request
// still goes to the origin they were first sent to, as `routes` (the proxy's
// live table) or its x-upstream-base header resolve it; `allow_new_target`
// sends them wherever it goes. Without them the masked headers and query
// values are left out. A request that cannot be repeated faithfully (a
// header recorded as "<binary>", control characters in its path, query or
// headers, two x-upstream-base headers) is refused before anything is
// sent. Answers once the proxy has recorded the new exchange and its
// response has begun; the response is then read to its end in the
// background.
boost::asio::awaitable<Result<Resent>> resend(
    std::shared_ptr<store::Store> store, boost::asio::ip::tcp::endpoint proxy_at,
    std::vector<proxy::Route> routes, const store::Exchange& original,
    store::Credentials credentials, std::optional<std::string> body, bool allow_new_target = false);

struct AppState;

// What the user changed before a resend; each part absent is sent as
// recorded. `path` replaces the path (the query stays as recorded).
// `headers` replaces every header that is not a credential: credential
// headers (secret names, masked values) are kept as recorded, in their
// places before the edited ones, and cannot be named here.
struct ResendEdits {
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<text::HeaderPairs> headers;
};

// Why `edits` cannot apply to `original`; nothing when they can (applied).
std::optional<std::string> apply_edits(store::Exchange& original, ResendEdits edits);

// The resend command: the exchange `id` of the live capture (with the
// credentials the store still holds for it) or of the opened session
// (never with credentials), sent through the running proxy.
boost::asio::awaitable<Result<Resent>> resend(std::shared_ptr<AppState> state, std::uint64_t id,
                                              bool session, std::optional<std::string> body,
                                              bool allow_new_target = false,
                                              ResendEdits edits = {});

}  // namespace vantora::app
