#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "app/otlp/exporter.hpp"
#include "result.hpp"
#include "text/text.hpp"

// Where and how spans are sent: the "otlp" member of the configuration file,
// the standard OTEL_* variables and the --otlp flag.
namespace vantora::app::otlp {

// The "otlp" member of config.json.
struct Settings {
  std::optional<std::string> endpoint;  // base URL; /v1/traces and /v1/metrics are added
  Protocol protocol = Protocol::protobuf;
  text::HeaderPairs headers;
  bool content = false;
  bool usage = true;
  std::optional<std::string> metrics_endpoint;  // base URL, as endpoint; none: no metrics

  bool operator==(const Settings&) const = default;
};

// {"endpoint": string|null, "protocol": "http/protobuf"|"http/json",
//  "headers": {name: string}, "content": bool, "usage": bool,
//  "metrics_endpoint": string|null}; every member may be left out. The error
// is one line naming the member.
Result<Settings> settings_from_json(const boost::json::value& v);

// The member as settings_from_json reads it, every member written.
boost::json::value settings_to_json(const Settings& s);

// Reads one environment variable; null when unset.
using Env = std::function<const char*(const char*)>;

// The exporter's configuration at start: the file's settings (if any), then
// OTEL_EXPORTER_OTLP_ENDPOINT, OTEL_EXPORTER_OTLP_TRACES_ENDPOINT (used as
// given), OTEL_EXPORTER_OTLP_METRICS_ENDPOINT, OTEL_EXPORTER_OTLP_HEADERS,
// OTEL_EXPORTER_OTLP_PROTOCOL, OTEL_EXPORTER_OTLP_TIMEOUT, OTEL_SERVICE_NAME
// over them, then `flag` (--otlp, a base URL) over all. Nothing when no
// endpoint is named or OTEL_SDK_DISABLED is "true". A bad variable is an
// error of one line naming it.
Result<std::optional<ExporterConfig>> exporter_config(const std::optional<Settings>& file,
                                                      const std::optional<std::string>& flag,
                                                      const Env& env);

// Starts the exporter that exporter_config describes, with `cost` for
// vantora.cost.usd and `version` for the scope; nothing when none is asked
// for. The error is one line.
Result<std::unique_ptr<Exporter>> start_exporter(
    const std::optional<Settings>& file, const std::optional<std::string>& flag, const Env& env,
    std::function<std::optional<double>(const store::Summary&)> cost, std::string version);

// The process environment, for exporter_config.
const char* process_env(const char* name);

// `base` with `path` ("/v1/traces") added, without a doubled slash.
std::string signal_url(std::string_view base, std::string_view path);

}  // namespace vantora::app::otlp
