#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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
};

// How long `serve` lets exchanges in flight finish after SIGINT or SIGTERM
// unless told otherwise: inside the grace period of a container stop.
inline constexpr double kDefaultGraceSeconds = 5.0;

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
