/*
 * Reads the "otlp" member of the configuration file into Settings and writes it back, and merges
 * those settings with the OTEL_* environment variables and the --otlp flag into the exporter's
 * configuration. settings_from_json checks each member and stops at the first bad one.
 * exporter_config layers the file, then the variables, then the flag, so each later source
 * replaces what it names. start_exporter runs exporter_config and, when an endpoint results, adds
 * the cost function and version before building the Exporter.
 */
#include "app/otlp/settings.hpp"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include <boost/json/object.hpp>

namespace vantora::app::otlp {

namespace bj = boost::json;

namespace {

// Builds the one-line error naming the member, e.g. bad("usage", "true or false") gives: invalid
// value for "otlp": "usage" must be true or false.
Error bad(std::string_view member, std::string_view what) {
  return Error{"invalid value for \"otlp\": \"" + std::string(member) + "\" must be " +
               std::string(what)};
}

bool is_http_url(std::string_view s) {
  return s.starts_with("http://") || s.starts_with("https://");
}

Result<Protocol> protocol_from(std::string_view text, std::string_view name) {
  if (text == "http/protobuf") return Protocol::protobuf;
  if (text == "http/json") return Protocol::json;
  return Error{std::string(name) + " must be \"http/protobuf\" or \"http/json\", not \"" +
               std::string(text) + "\""};
}

// Returns -1 for any non-hex character, which makes unescape keep a '%' that is not followed by
// two hex digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding, as the headers variable's values are written.
std::string unescape(std::string_view s) {
  // Example: "a%3Db" becomes "a=b"; the decoded byte is appended and the index skips the two
  // digits.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "name=value,name2=value2" (W3C baggage form).
Result<text::HeaderPairs> headers_from(std::string_view text) {
  // Splits on every comma, trims whitespace around each item and skips empty items, so "a=1,,b=2,"
  // yields two pairs. The value is everything after the first '=', so "k=x=y" gives "x=y". An item
  // without '=' or with an empty name fails the whole variable.
  text::HeaderPairs out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view item = text::trim_ows(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos || text::trim_ows(item.substr(0, eq)).empty()) {
      return Error{"OTEL_EXPORTER_OTLP_HEADERS must be name=value pairs separated by commas"};
    }
    out.emplace_back(unescape(text::trim_ows(item.substr(0, eq))),
                     unescape(text::trim_ows(item.substr(eq + 1))));
  }
  return out;
}

// Rejects CR, LF and NUL, which could otherwise split or end a header line when the pair is sent.
bool valid_header_text(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace

std::string signal_url(std::string_view base, std::string_view path) {
  std::string out(base);
  while (!out.empty() && out.back() == '/')
    out.pop_back();
  out += path;
  return out;
}

// Members are read in the object's order and the first invalid one ends parsing; unknown members
// are ignored and absent ones keep the Settings defaults.
Result<Settings> settings_from_json(const bj::value& v) {
  const auto* obj = v.if_object();
  if (obj == nullptr) return Error{"invalid value for \"otlp\": must be an object"};
  Settings s;
  for (const auto& [key, value] : *obj) {
    if (key == "endpoint" || key == "metrics_endpoint") {
      if (value.is_null()) continue;
      if (!value.is_string() || !is_http_url(value.get_string())) {
        return bad(key, "an http:// or https:// URL, or null");
      }
      (key == "endpoint" ? s.endpoint : s.metrics_endpoint) = std::string(value.get_string());
    } else if (key == "protocol") {
      if (!value.is_string()) return bad(key, "\"http/protobuf\" or \"http/json\"");
      auto p = protocol_from(value.get_string(), "protocol");
      if (!p) return bad(key, "\"http/protobuf\" or \"http/json\"");
      s.protocol = *p;
    } else if (key == "headers") {
      if (!value.is_object()) return bad(key, "an object of header names to string values");
      for (const auto& [name, text] : value.get_object()) {
        if (!text.is_string() || name.empty() || !valid_header_text(name) ||
            !valid_header_text(text.get_string())) {
          return bad(key, "an object of header names to string values");
        }
        s.headers.emplace_back(std::string(name), std::string(text.get_string()));
      }
    } else if (key == "content" || key == "usage") {
      if (!value.is_bool()) return bad(key, "true or false");
      (key == "content" ? s.content : s.usage) = value.get_bool();
    }
    // Other members are left for later versions.
  }
  return s;
}

bj::value settings_to_json(const Settings& s) {
  bj::object o;
  o["endpoint"] = s.endpoint ? bj::value(*s.endpoint) : bj::value(nullptr);
  o["protocol"] = s.protocol == Protocol::json ? "http/json" : "http/protobuf";
  bj::object headers;
  for (const auto& [name, value] : s.headers)
    headers[name] = value;
  o["headers"] = std::move(headers);
  o["content"] = s.content;
  o["usage"] = s.usage;
  o["metrics_endpoint"] = s.metrics_endpoint ? bj::value(*s.metrics_endpoint) : bj::value(nullptr);
  return o;
}

Result<std::optional<ExporterConfig>> exporter_config(const std::optional<Settings>& file,
                                                      const std::optional<std::string>& flag,
                                                      const Env& env) {
  // Empty variables count as unset, and a null Env reads every variable as unset.
  auto var = [&](const char* name) -> std::optional<std::string> {
    const char* v = env ? env(name) : nullptr;
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
  // Checked before any other variable, so a disabled SDK yields no exporter even when other
  // variables are malformed. Case and surrounding whitespace are ignored: " TRUE " disables.
  if (auto disabled = var("OTEL_SDK_DISABLED")) {
    std::string lower = *disabled;
    for (char& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (text::trim_ows(lower) == "true") return std::optional<ExporterConfig>();
  }
  Settings s = file.value_or(Settings{});
  std::optional<std::string> traces_url;
  std::optional<std::string> metrics_url;
  if (s.endpoint) traces_url = signal_url(*s.endpoint, "/v1/traces");
  if (s.metrics_endpoint) metrics_url = signal_url(*s.metrics_endpoint, "/v1/metrics");

  // The base variable only sets the traces URL; metrics come from the file's metrics_endpoint or
  // the metrics variable.
  if (auto base = var("OTEL_EXPORTER_OTLP_ENDPOINT")) {
    if (!is_http_url(*base))
      return Error{"OTEL_EXPORTER_OTLP_ENDPOINT must be an http:// or https:// URL"};
    traces_url = signal_url(*base, "/v1/traces");
  }
  // Read after the base variable so that it wins; it is used verbatim, without /v1/traces added.
  if (auto url = var("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT")) {
    if (!is_http_url(*url)) {
      return Error{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT must be an http:// or https:// URL"};
    }
    traces_url = *url;
  }
  if (auto url = var("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT")) {
    if (!is_http_url(*url)) {
      return Error{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT must be an http:// or https:// URL"};
    }
    metrics_url = *url;
  }
  if (auto headers = var("OTEL_EXPORTER_OTLP_HEADERS")) {
    auto parsed = headers_from(*headers);
    if (!parsed) return parsed.error();
    // A name from the variable removes every earlier header of that name, compared without case,
    // before being appended, so a file header is replaced and a name repeated in the variable
    // keeps its last value.
    for (auto& h : *parsed) {
      if (!valid_header_text(h.first) || !valid_header_text(h.second)) {
        return Error{"OTEL_EXPORTER_OTLP_HEADERS holds a line break"};
      }
      std::erase_if(s.headers, [&](const auto& old) { return text::iequals(old.first, h.first); });
      s.headers.push_back(std::move(h));
    }
  }
  if (auto p = var("OTEL_EXPORTER_OTLP_PROTOCOL")) {
    auto parsed = protocol_from(*p, "OTEL_EXPORTER_OTLP_PROTOCOL");
    if (!parsed) return parsed.error();
    s.protocol = *parsed;
  }
  // Applied last, overriding every traces URL above, including the traces-specific variable.
  if (flag) {
    if (!is_http_url(*flag)) return Error{"--otlp must be an http:// or https:// URL"};
    traces_url = signal_url(*flag, "/v1/traces");
  }
  // Without a traces URL there is no exporter, even when a metrics URL was given.
  if (!traces_url) return std::optional<ExporterConfig>();

  ExporterConfig c;
  c.traces_url = *traces_url;
  c.metrics_url = metrics_url;
  c.protocol = s.protocol;
  c.headers = s.headers;
  c.content = s.content;
  c.usage = s.usage;
  if (auto name = var("OTEL_SERVICE_NAME")) c.sender.service_name = *name;
  // The whole string must be a decimal integer above zero: "1500" gives 1.5 s, while "1.5s", "0"
  // or "-1" are errors.
  if (auto t = var("OTEL_EXPORTER_OTLP_TIMEOUT")) {
    long long ms = 0;
    const auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), ms);
    if (ec != std::errc{} || end != t->data() + t->size() || ms <= 0) {
      return Error{"OTEL_EXPORTER_OTLP_TIMEOUT must be a positive number of milliseconds"};
    }
    c.request_timeout = std::chrono::milliseconds(ms);
  }
  return std::optional<ExporterConfig>(std::move(c));
}

Result<std::unique_ptr<Exporter>> start_exporter(
    const std::optional<Settings>& file, const std::optional<std::string>& flag, const Env& env,
    std::function<std::optional<double>(const store::Summary&)> cost, std::string version) {
  auto config = exporter_config(file, flag, env);
  if (!config) return config.error();
  // No endpoint is a successful result holding a null pointer, not an error.
  if (!*config) return std::unique_ptr<Exporter>();
  (*config)->cost = std::move(cost);
  (*config)->sender.version = std::move(version);
  return std::make_unique<Exporter>(std::move(**config));
}

const char* process_env(const char* name) {
  return std::getenv(name);
}

}  // namespace vantora::app::otlp
