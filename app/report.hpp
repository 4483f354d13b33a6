#pragma once

#include <filesystem>
#include <string>

// `vantora report FILE`: what a session file holds, for a terminal or a script.
namespace vantora::app {

struct ReportOptions {
  std::string file;              // a session file, version 1 or 2
  bool json = false;             // one JSON document instead of the table
  std::filesystem::path config;  // whose saved prices apply (else the shipped ones)
};

// Writes one row per exchange (id, start, method, route, model, status, state,
// time to first token, total time, output tokens, tokens per second, cost),
// then the totals and the time-to-first-token percentiles (nearest rank), to
// standard output. With `json`:
//   {"exchanges": [...], "totals": {..., "by_state": {...}},
//    "ttft_ms": {"p50", "p95", "max"}}
// A file that cannot be read as a session gives one line on standard error
// naming it and the reason, and status 2; otherwise 0.
int report(const ReportOptions& options);

}  // namespace vantora::app
