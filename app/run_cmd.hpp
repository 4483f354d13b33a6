#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantora::proxy {
class StandIn;
}

// `vantora run -- CMD [ARGS...]`: a program run with the proxy in front of it.
namespace vantora::app {

struct RunOptions {
  std::optional<std::uint16_t> port;  // default: a free port
  std::filesystem::path config;       // the configuration file to read
  std::vector<std::string> command;   // CMD and its arguments; not empty
  // Appends every ended exchange to this session file (version 2).
  std::optional<std::filesystem::path> record;
  // Answers requests in place of the upstream (replay); null: none.
  std::shared_ptr<proxy::StandIn> stand_in;
  // Set when the stand-in replays a session: the requests it answered as
  // misses so far. Then the API keys the SDKs need are set where unset, the
  // table counts the misses, and a CMD that exited 0 makes run exit 3 if
  // there were any.
  std::function<std::uint64_t()> replay_misses;
  // Sends a span per ended exchange to this OTLP/HTTP base URL (--otlp),
  // over the configuration file and the OTEL_* variables.
  std::optional<std::string> otlp;
};

// The exit status of run when CMD succeeded but a replayed request missed.
inline constexpr int kReplayMissedStatus = 3;

// The environment CMD gets on top of run's own: VANTORA_URL and the base
// URLs each SDK reads, for a proxy at `url` ("http://127.0.0.1:PORT").
std::vector<std::pair<std::string, std::string>> run_environment(const std::string& url);

// Starts the proxy on 127.0.0.1, runs CMD with run_environment set, and
// when CMD ends prints a table of what went through the proxy on standard
// error. CMD keeps standard input, output and error and stays in run's
// process group (so a terminal's Ctrl-C reaches it once); a signal sent to
// run alone is passed on to it. Returns CMD's exit status, 128 + the signal
// when it was killed, or 2 when the proxy or CMD cannot start.
int run_command(const RunOptions& options);

}  // namespace vantora::app
