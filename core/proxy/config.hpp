#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "json/writer.hpp"
#include "proxy/headers.hpp"
#include "result.hpp"

namespace vantora::proxy {

// One entry of the route table.
struct Route {
  std::string prefix;    // first path segment; leading/trailing '/' ignored when matching
  std::string upstream;  // upstream base URL; a trailing '/' is ignored

  Route() = default;
  Route(std::string prefix_, std::string upstream_)
      : prefix(std::move(prefix_)), upstream(std::move(upstream_)) {}
  bool operator==(const Route&) const = default;
};

// The built-in route list grows over time; each version of it adds routes
// after the existing ones. A saved configuration remembers the newest
// version it has received (`defaults_version`).
inline constexpr int kDefaultRoutesVersion = 2;

// The built-in routes of the newest version, a fresh list on every call.
std::vector<Route> default_routes();

// Configuration of one proxy server instance.
struct ProxyConfig {
  std::string bind = "127.0.0.1";                // IP literal or host name
  std::uint16_t port = 8787;                     // 0 lets the system choose
  std::vector<Route> routes = default_routes();  // order decides ties
  // Host names requests may be addressed to besides IP literals and
  // localhost (compared without port, ignoring ASCII case). Optional in the
  // file; empty by default.
  std::vector<std::string> allowed_hosts;
  // Origins of web pages whose requests are served besides the loopback ones
  // (http://127.0.0.1, http://localhost, http://[::1], any port), compared
  // whole, ignoring ASCII case: "https://app.example.dev", or "null" for
  // pages without an origin of their own. Optional in the file; empty by
  // default.
  std::vector<std::string> allowed_origins;
  // The newest built-in route list this configuration has received. A file
  // without the member is of version 1.
  int defaults_version = kDefaultRoutesVersion;

  static ProxyConfig defaults() { return ProxyConfig{}; }
  bool operator==(const ProxyConfig&) const = default;
};

// Appends, once, the built-in routes of versions newer than
// `config.defaults_version` whose prefix the table does not hold, then marks
// the configuration as of the newest version, so a built-in route the user
// later deletes stays deleted. Returns the prefixes added, in order.
std::vector<std::string> add_new_default_routes(ProxyConfig& config);

// JSON forms. Compact for the command interface, indented for the config file.
void write_json(json::Writer& w, const Route& route);
void write_json(json::Writer& w, const std::vector<Route>& routes);
void write_json(json::Writer& w, const ProxyConfig& config);
std::string to_json(const ProxyConfig& config, bool indented = false);
std::string to_json(const std::vector<Route>& routes);

// Reading: every member required, a duplicated member is an error naming it,
// unknown members skipped, the array form accepted. Errors name the member.
Result<Route> route_from_json(const boost::json::value& v);
Result<std::vector<Route>> routes_from_json(const boost::json::value& v);
Result<ProxyConfig> config_from_json(const boost::json::value& v);
// Parses the text first; a syntax error or a duplicated member is reported.
Result<ProxyConfig> parse_config(std::string_view text);

// The live route table of a running server: replaced whole under the write
// lock, read under the read lock. No holder ever suspends while holding it.
class RouteTable {
 public:
  explicit RouteTable(std::vector<Route> routes = {}) : routes_(std::move(routes)) {}

  void replace(std::vector<Route> routes);
  // "/{prefix} -> {upstream}" for every route, joined by ", ", each upstream
  // masked as redact_url masks a URL.
  std::string listing() const;

  // Calls f(const std::vector<Route>&) under the read lock.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(routes_);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::vector<Route> routes_;
};

// Where a request goes: the matched route's prefix as stored (absent when the
// upstream came from x-upstream-base) and the upstream URL.
struct Target {
  std::optional<std::string> route;
  std::string url;
  bool operator==(const Target&) const = default;
};

// Whether a request addressed to `host` (a Host header or an HTTP/2
// :authority, port included or not) may be served: an IP literal (IPv6 in
// brackets), "localhost", or a name in `allowed`. Any other name may be a DNS
// rebinding attack: a web page whose own name now resolves to this machine.
bool host_allowed(std::string_view host, const std::vector<std::string>& allowed);

// Whether the port of a Host header or an HTTP/2 :authority, when it has one,
// is a number from 1 to 65535. A host without a port passes.
bool host_port_valid(std::string_view host);

// Whether requests from a web page of this origin (an Origin header's value)
// are served: the loopback origins over http with any port, and the origins
// in `allowed` (exact, ignoring ASCII case).
bool origin_allowed(std::string_view origin, const std::vector<std::string>& allowed);

// Picks the upstream for a request: the x-upstream-base header when usable,
// else the first route whose prefix equals the path's first segment.
// `path` is as received (no decoding); `query` is the text after '?', absent
// when the target had none.
std::optional<Target> resolve(const RouteTable& table, const HeaderMap& headers,
                              std::string_view path, std::optional<std::string_view> query);

// base without trailing '/', then '/' + rest (unless rest starts with '/'),
// then '?' + query when a query is given (even empty).
std::string join_url(std::string_view base, std::string_view rest,
                     std::optional<std::string_view> query);

}  // namespace vantora::proxy
