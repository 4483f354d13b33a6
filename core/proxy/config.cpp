/*
 * Holds the built-in upstream routes and tops up a saved configuration with routes added in later
 * versions of that list. It writes configurations as JSON and reads them back, rejecting duplicate
 * member names with a second pass over the raw text after the normal parse. It also checks Host
 * and Origin header values against loopback names and configured allow-lists. It turns a request
 * path into an upstream URL, either from an `x-upstream-base` header or from the first matching
 * route.
 */
#include "proxy/config.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <set>

#include <boost/asio/ip/address.hpp>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>

#include "proxy/mask.hpp"

namespace vantora::proxy {

namespace {

// Each built-in route with the version of the list that brought it.
struct BuiltInRoute {
  // Path segment the route answers to, without slashes.
  const char* prefix;
  const char* upstream;
  // Version of the built-in list in which this route first appeared; `add_new_default_routes`
  // compares it with a configuration's `defaults_version`.
  int since;
};

// Entries are grouped by `since`, oldest first; the check below reads only the last entry, so the
// newest version must stay at the end of the list.
constexpr BuiltInRoute kBuiltInRoutes[] = {
    {"openai", "https://api.openai.com", 1},
    {"anthropic", "https://api.anthropic.com", 1},
    {"gemini", "https://generativelanguage.googleapis.com", 1},
    {"openrouter", "https://openrouter.ai/api", 1},
    {"groq", "https://api.groq.com/openai", 1},
    {"mistral", "https://api.mistral.ai", 1},
    {"deepseek", "https://api.deepseek.com", 1},
    {"xai", "https://api.x.ai", 1},
    {"together", "https://api.together.xyz", 1},
    {"fireworks", "https://api.fireworks.ai/inference", 1},
    {"cerebras", "https://api.cerebras.ai", 1},
    {"perplexity", "https://api.perplexity.ai", 1},
    {"cohere", "https://api.cohere.ai/compatibility", 1},
    {"ollama", "http://127.0.0.1:11434", 1},
    {"lmstudio", "http://127.0.0.1:1234", 1},
    {"bedrock", "https://bedrock-runtime.us-east-1.amazonaws.com", 2},
    {"vertex", "https://us-central1-aiplatform.googleapis.com", 2},
    {"cohere-v2", "https://api.cohere.com", 2},
    {"vllm", "http://127.0.0.1:8000", 2},
    {"llamacpp", "http://127.0.0.1:8080", 2},
};
// Raising `kDefaultRoutesVersion` without adding a route of that version, or the reverse, fails to
// compile.
static_assert(kBuiltInRoutes[std::size(kBuiltInRoutes) - 1].since == kDefaultRoutesVersion);

// Strips every leading and trailing slash, so "//abc/" and "abc" compare equal; inner slashes
// stay.
std::string_view bare_prefix(std::string_view prefix) {
  while (!prefix.empty() && prefix.front() == '/')
    prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/')
    prefix.remove_suffix(1);
  return prefix;
}

}  // namespace

// Every built-in route, whatever its `since`, in table order.
std::vector<Route> default_routes() {
  std::vector<Route> routes;
  routes.reserve(std::size(kBuiltInRoutes));
  for (const auto& r : kBuiltInRoutes)
    routes.emplace_back(r.prefix, r.upstream);
  return routes;
}

// Appends only built-in routes newer than the configuration's version whose prefix the user has
// not already taken. For example, a configuration at version 1 that already has "/vllm/" gets the
// other four version-2 routes but not vllm. Returns the prefixes added, so a second call on the
// same configuration returns an empty list.
std::vector<std::string> add_new_default_routes(ProxyConfig& config) {
  std::vector<std::string> added;
  for (const auto& r : kBuiltInRoutes) {
    if (r.since <= config.defaults_version) continue;
    const bool had = std::any_of(config.routes.begin(), config.routes.end(), [&](const Route& own) {
      // Compares after stripping slashes on the user's side only; the built-in prefixes are
      // already bare.
      return bare_prefix(own.prefix) == r.prefix;
    });
    if (had) continue;
    config.routes.emplace_back(r.prefix, r.upstream);
    added.emplace_back(r.prefix);
  }
  // `max` keeps a version above this build's, so a newer file loses nothing and gets nothing
  // added.
  config.defaults_version = std::max(config.defaults_version, kDefaultRoutesVersion);
  return added;
}

// ---------------------------------------------------------------------------
// JSON form

void write_json(json::Writer& w, const Route& route) {
  w.begin_object();
  w.member("prefix", route.prefix);
  w.member("upstream", route.upstream);
  w.end_object();
}

void write_json(json::Writer& w, const std::vector<Route>& routes) {
  w.begin_array();
  for (const auto& r : routes)
    write_json(w, r);
  w.end_array();
}

void write_json(json::Writer& w, const ProxyConfig& config) {
  w.begin_object();
  w.member("bind", config.bind);
  w.member("port", config.port);
  w.key("routes");
  write_json(w, config.routes);
  w.key("allowed_hosts");
  w.begin_array();
  for (const auto& h : config.allowed_hosts)
    w.string(h);
  w.end_array();
  w.key("allowed_origins");
  w.begin_array();
  for (const auto& o : config.allowed_origins)
    w.string(o);
  w.end_array();
  // Saved so that the next load knows which built-in routes were already offered.
  w.member("defaults_version", config.defaults_version);
  w.end_object();
}

std::string to_json(const ProxyConfig& config, bool indented) {
  std::string out;
  json::Writer w(out, indented);
  write_json(w, config);
  return out;
}

std::string to_json(const std::vector<Route>& routes) {
  std::string out;
  json::Writer w(out);
  write_json(w, routes);
  return out;
}

namespace {

namespace bj = boost::json;

Error missing(std::string_view member) {
  return Error{"missing member \"" + std::string(member) + "\""};
}

Error wrong_type(std::string_view member, std::string_view expected) {
  return Error{"invalid value for \"" + std::string(member) + "\": expected " +
               std::string(expected)};
}

// Fields of a record read either from an object (by name) or from an array
// (by position); nullptr when absent.
template <std::size_t N>
Result<std::array<const bj::value*, N>> fields(const bj::value& v,
                                               const std::array<std::string_view, N>& names,
                                               std::string_view what) {
  // Object form: members are looked up by name, the first missing one is reported, and any other
  // members are ignored. Array form: the length must be exactly N, and positions map to names in
  // order.
  std::array<const bj::value*, N> out{};
  if (const auto* obj = v.if_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      out[i] = obj->if_contains(names[i]);
      if (!out[i]) return missing(names[i]);
    }
    return out;
  }
  if (const auto* arr = v.if_array()) {
    // A short array names the first member it lacks: a one-element route array reports "upstream"
    // as missing.
    if (arr->size() < N) return missing(names[arr->size()]);
    if (arr->size() > N)
      return Error{"invalid length " + std::to_string(arr->size()) + " for " + std::string(what) +
                   ": expected " + std::to_string(N) + " elements"};
    for (std::size_t i = 0; i < N; ++i)
      out[i] = &(*arr)[i];
    return out;
  }
  return Error{"invalid " + std::string(what) + ": expected an object"};
}

// `v` must not be null; `fields` only hands out non-null pointers on success.
Result<std::string> read_string(const bj::value* v, std::string_view member) {
  if (const auto* s = v->if_string()) return std::string(*s);
  return wrong_type(member, "a string");
}

// Finds the first object member name given twice in a JSON text. The text has
// already been parsed successfully, so only the keys need attention here.
class DuplicateFinder {
 public:
  // `basic_parser` reads these limits from its handler. The maximum leaves size limits to the full
  // parse that has already succeeded.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // The first repeated name, in text order; set at most once.
  std::optional<std::string> duplicate;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  // Each object gets its own set of names, so the same name in nested or sibling objects is not a
  // duplicate: {"a":{"a":1}} passes.
  bool on_object_begin(bj::error_code&) {
    keys_.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    keys_.pop_back();
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t, bj::error_code&) { return true; }
  // A long key can arrive in pieces; they collect in `key_` until `on_key` brings the last piece.
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    key_.append(s.data(), s.size());
    // Checks only the innermost open object's set.
    if (!keys_.back().insert(key_).second && !duplicate) {
      duplicate = key_;
      // The error code only halts the parse; `find_duplicate_member` ignores it.
      ec = bj::error::extra_data;  // stop early; the caller reads `duplicate`
      key_.clear();
      return false;
    }
    key_.clear();
    return true;
  }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  std::vector<std::set<std::string>> keys_;
  std::string key_;
};

// Uses the same default parse options as `bj::parse` in `parse_config`, so both passes accept the
// same texts. Returns the duplicate whether or not the parse was stopped.
std::optional<std::string> find_duplicate_member(std::string_view text) {
  bj::basic_parser<DuplicateFinder> p(bj::parse_options{});
  bj::error_code ec;
  p.write_some(false, text.data(), text.size(), ec);
  return p.handler().duplicate;
}

// An optional member holding an array of strings; empty when absent.
Result<std::vector<std::string>> optional_strings(const bj::object& obj, std::string_view member,
                                                  std::string_view expected) {
  std::vector<std::string> out;
  const auto* v = obj.if_contains(member);
  if (!v) return out;
  const auto* arr = v->if_array();
  if (!arr) return wrong_type(member, expected);
  for (const auto& e : *arr) {
    const auto* s = e.if_string();
    if (!s) return wrong_type(member, expected);
    out.emplace_back(*s);
  }
  return out;
}

}  // namespace

// Accepts {"prefix":…,"upstream":…} or a two-element array in that order.
Result<Route> route_from_json(const bj::value& v) {
  auto f = fields<2>(v, {"prefix", "upstream"}, "route");
  if (!f) return f.error();
  auto prefix = read_string((*f)[0], "prefix");
  if (!prefix) return prefix.error();
  auto upstream = read_string((*f)[1], "upstream");
  if (!upstream) return upstream.error();
  return Route(std::move(*prefix), std::move(*upstream));
}

// Stops at the first invalid route; the error does not say which element it was.
Result<std::vector<Route>> routes_from_json(const bj::value& v) {
  const auto* arr = v.if_array();
  if (!arr) return wrong_type("routes", "an array of routes");
  std::vector<Route> routes;
  routes.reserve(arr->size());
  for (const auto& e : *arr) {
    auto r = route_from_json(e);
    if (!r) return r.error();
    routes.push_back(std::move(*r));
  }
  return routes;
}

// `bind`, `port` and `routes` are required in both the object and the array form; the remaining
// members can only come from the object form.
Result<ProxyConfig> config_from_json(const bj::value& v) {
  auto f = fields<3>(v, {"bind", "port", "routes"}, "configuration");
  if (!f) return f.error();
  ProxyConfig config;
  auto bind = read_string((*f)[0], "bind");
  if (!bind) return bind.error();
  config.bind = std::move(*bind);

  const bj::value& port = *(*f)[1];
  std::optional<std::uint64_t> p;
  // A non-negative whole number may arrive as either int64 or uint64, so both are accepted.
  // Fractions, negatives and 70000 fail; 0 passes.
  if (port.is_uint64()) p = port.get_uint64();
  if (port.is_int64() && port.get_int64() >= 0) p = static_cast<std::uint64_t>(port.get_int64());
  if (!p || *p > 65535) return wrong_type("port", "an integer from 0 to 65535");
  config.port = static_cast<std::uint16_t>(*p);

  auto routes = routes_from_json(*(*f)[2]);
  if (!routes) return routes.error();
  config.routes = std::move(*routes);

  // A file written before the built-in list had versions saw the first.
  config.defaults_version = 1;
  // Optional: files written before they existed load as they are.
  if (const auto* obj = v.if_object()) {
    auto hosts = optional_strings(*obj, "allowed_hosts", "an array of host names");
    if (!hosts) return hosts.error();
    config.allowed_hosts = std::move(*hosts);
    auto origins = optional_strings(*obj, "allowed_origins", "an array of origins");
    if (!origins) return origins.error();
    config.allowed_origins = std::move(*origins);
    if (const auto* version = obj->if_contains("defaults_version")) {
      // A newer Vantora's version is kept as it is: there is nothing to add.
      std::optional<std::int64_t> v;
      // An int64 above the range of int, such as 5000000000, is clamped to INT_MAX below. A uint64
      // value is always larger than int64 allows, so it goes straight to INT_MAX. Zero and
      // negatives fail.
      if (version->is_int64()) v = version->get_int64();
      if (version->is_uint64()) v = std::numeric_limits<int>::max();
      if (!v || *v < 1) return wrong_type("defaults_version", "an integer of 1 or more");
      config.defaults_version =
          static_cast<int>(std::min<std::int64_t>(*v, std::numeric_limits<int>::max()));
    }
  }
  return config;
}

// A syntax error is reported before a duplicate name, since the duplicate scan only runs on text
// that parses.
Result<ProxyConfig> parse_config(std::string_view text) {
  bj::error_code ec;
  bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec);
  if (ec) return Error{"invalid JSON: " + ec.message()};
  if (auto dup = find_duplicate_member(text)) {
    // Quoted as JSON, so a name holding a line break or a quote still gives
    // a one-line message that shows the name exactly.
    std::string message = "duplicate member ";
    // Appends the name with JSON quoting and escapes.
    json::Writer(message).string(*dup);
    return Error{std::move(message)};
  }
  return config_from_json(v);
}

// ---------------------------------------------------------------------------
// Route table and resolution

void RouteTable::replace(std::vector<Route> routes) {
  std::unique_lock lock(mutex_);
  // After the swap, `routes` holds the old list, so it is freed when this function returns.
  routes_.swap(routes);
  // the old list is destroyed after the lock is released
  lock.unlock();
}

// Builds one line such as "/a -> U, /b -> V", with each upstream passed through `redact_url`,
// under a shared lock.
std::string RouteTable::listing() const {
  std::shared_lock lock(mutex_);
  std::string out;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    if (i) out += ", ";
    out += '/';
    out += routes_[i].prefix;
    out += " -> ";
    out += redact_url(routes_[i].upstream);
  }
  return out;
}

// Judges a Host header value. Any IPv4 or bracketed IPv6 literal, "localhost", and allow-listed
// names pass in any letter case, with an optional port of one to five digits. For example,
// "[::1]:8080" passes. "a:b:c" fails because the first colon leaves "b:c" as the port.
bool host_allowed(std::string_view host, const std::vector<std::string>& allowed) {
  // Split off the port: after the closing bracket of an IPv6 literal, or
  // after the only colon of anything else.
  std::string_view name = host;
  std::string_view port;
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    port = name.substr(close + 1);
    name = name.substr(1, close - 1);
    if (!port.empty() && !port.starts_with(':')) return false;
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(name), ec);
    if (ec) return false;
  } else if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    port = name.substr(colon);
    name = name.substr(0, colon);
  }
  if (!port.empty()) {
    port.remove_prefix(1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
      if (c < '0' || c > '9') return false;
  }
  // A bracketed host has passed the IPv6 parse and port checks, so the allow-list is not
  // consulted.
  if (host.starts_with('[')) return true;  // checked above
  if (name.empty()) return false;
  boost::system::error_code ec;
  boost::asio::ip::make_address_v4(std::string(name), ec);
  if (!ec) return true;
  if (text::iequals(name, "localhost")) return true;
  for (const auto& a : allowed)
    if (text::iequals(name, a)) return true;
  return false;
}

// Checks only the port: a value with no port passes, and one that is present must be 1 to 65535.
// ":0" and ":65536" fail. Five digits cannot overflow `unsigned`. The last colon is used, so an
// unbracketed name with colons is judged by its tail.
bool host_port_valid(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos)
      return true;  // no port to judge; the name check refuses it
    port = host.substr(close + 1);
    if (!port.starts_with(':')) return true;
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  } else {
    return true;
  }
  port.remove_prefix(1);
  if (port.empty() || port.size() > 5) return false;
  unsigned number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  return number >= 1 && number <= 65535;
}

bool origin_allowed(std::string_view origin, const std::vector<std::string>& allowed) {
  for (std::string_view loopback : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (origin.size() < loopback.size() ||
        !text::iequals(origin.substr(0, loopback.size()), loopback))
      continue;
    const std::string_view port = origin.substr(loopback.size());
    if (port.empty()) return true;
    if (port.size() >= 2 && port.size() <= 6 && port.front() == ':' &&
        port.find_first_not_of("0123456789", 1) == std::string_view::npos)
      return true;
  }
  for (const auto& a : allowed)
    if (text::iequals(origin, a)) return true;
  return false;
}

std::string join_url(std::string_view base, std::string_view rest,
                     std::optional<std::string_view> query) {
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  std::string url;
  // The extra room covers the slash that may be added, plus the "?" when there is a query.
  url.reserve(base.size() + rest.size() + (query ? query->size() + 2 : 1));
  url.append(base);
  if (!rest.empty()) {
    if (rest.front() != '/') url.push_back('/');
    url.append(rest);
  }
  if (query) {
    url.push_back('?');
    url.append(*query);
  }
  return url;
}

// An `x-upstream-base` header that passes `text::is_text` overrides the route table; the target
// then carries no prefix. Otherwise the first path segment picks the first route whose
// slash-stripped prefix equals it. For example, "/abc/v1/chat" uses segment "abc" and rest
// "/v1/chat", and "/abc" alone maps to the upstream with no path.
std::optional<Target> resolve(const RouteTable& table, const HeaderMap& headers,
                              std::string_view path, std::optional<std::string_view> query) {
  if (const std::string* base = headers.find("x-upstream-base"); base && text::is_text(*base)) {
    return Target{std::nullopt, join_url(*base, path, query)};
  }

  std::string_view remainder = path;
  while (!remainder.empty() && remainder.front() == '/')
    remainder.remove_prefix(1);
  std::string_view segment = remainder;
  std::string_view rest;
  if (auto slash = remainder.find('/'); slash != std::string_view::npos) {
    segment = remainder.substr(0, slash);
    rest = remainder.substr(slash);
  }

  // The match runs inside `table.read`, and the first matching route in list order wins.
  return table.read([&](const std::vector<Route>& routes) -> std::optional<Target> {
    for (const auto& r : routes) {
      if (text::strip_slashes(r.prefix) == segment) {
        return Target{r.prefix, join_url(r.upstream, rest, query)};
      }
    }
    return std::nullopt;
  });
}

}  // namespace vantora::proxy
