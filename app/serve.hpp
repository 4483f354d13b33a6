#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/otlp/settings.hpp"
#include "app/prices.hpp"
#include "result.hpp"

namespace vantora::proxy {
class StandIn;
}

// `vantora serve`: the proxy without a window.
namespace vantora::app {

struct ServeOptions {
  std::optional<std::uint16_t> port;  // overrides the saved port, unsaved; 0 picks a free port
  std::optional<std::string> bind;    // overrides the saved bind address
  bool allow_remote = false;          // a bind address that is not loopback needs this
  bool quiet = false;                 // no line per ended exchange
  double grace_seconds = 5.0;         // how long exchanges in flight may finish on a signal
  std::filesystem::path config;       // the configuration file to read
  // Appends every ended exchange to this session file (version 2).
  std::optional<std::filesystem::path> record;
  // Answers requests in place of the upstream (replay); null: none.
  std::shared_ptr<proxy::StandIn> stand_in;
  // Sends a span per ended exchange to this OTLP/HTTP base URL (--otlp),
  // over the configuration file and the OTEL_* variables.
  std::optional<std::string> otlp;
};

// How long `serve` lets exchanges in flight finish after SIGINT or SIGTERM
// unless told otherwise: inside the grace period of a container stop.
inline constexpr double kDefaultGraceSeconds = 5.0;

// The exporter that the configuration file's "otlp" member, the OTEL_*
// variables and --otlp ask for (null when none does), pricing spans with
// `prices`. The error is one line.
Result<std::unique_ptr<otlp::Exporter>> start_export(const std::optional<otlp::Settings>& file,
                                                     const std::optional<std::string>& flag,
                                                     const PriceTable& prices);

// Sends what is queued (5 s at most) and writes the counts line on standard
// error: "vantora: otlp: N spans exported, N dropped, N failed".
void finish_export(otlp::Exporter& exporter);

// Whether `bind` names this machine only: a loopback IP literal or "localhost".
bool is_loopback_bind(const std::string& bind);

// Runs the proxy until SIGINT or SIGTERM. Writes "listening on http://ADDR:PORT"
// as its first line on standard output, then the lines that point each SDK at
// it, then (unless quiet) one line per ended exchange. Returns the exit
// status: 0 after a signal, 2 when the proxy cannot start (one line on
// standard error). With `record`, the file is completed before the exit
// (what is still in flight is written as cancelled); a recording that
// failed makes the status 2.
int serve(const ServeOptions& options);

}  // namespace vantora::app
