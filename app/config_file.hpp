#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/otlp/settings.hpp"
#include "app/prices.hpp"
#include "proxy/config.hpp"
#include "result.hpp"

namespace vantora::app {

// Name of the configuration file inside the per-user configuration directory.
inline constexpr const char* kConfigFileName = "config.json";

// A configuration file that exists but could not be used at start-up. It is
// never overwritten: the first save moves it to `set_aside` before writing.
struct UnusableConfig {
  std::filesystem::path file;       // the file as found
  std::filesystem::path set_aside;  // "<file>.unusable-<UTC timestamp>", chosen at start-up
  std::string reason;               // the parser's (or the system's) message
  bool moved = false;               // true once a save has moved the file to `set_aside`

  bool operator==(const UnusableConfig&) const = default;
};

// What start-up found: the configuration to use, and the file it could not
// use, if any (the configuration is then the default one).
struct LoadedConfig {
  proxy::ProxyConfig config;
  std::optional<UnusableConfig> unusable;
  // The user's price table (member "prices"); absent when the file has none.
  std::optional<PriceTable> prices = std::nullopt;
  // Where spans go (member "otlp"); absent when the file has none. Only the
  // file sets it: a save keeps the member the file holds.
  std::optional<otlp::Settings> otlp = std::nullopt;
};

// Reads the configuration file. Never fails: a missing file gives the
// default configuration silently; a file that exists but cannot be read or
// is not a complete configuration gives the default configuration and is
// reported in `unusable`, with `now` naming the place it will be set aside.
// The file itself is never touched here.
LoadedConfig read_config(const std::filesystem::path& path,
                         std::chrono::system_clock::time_point now);

// Writes `config` in the indented form, then the member "prices" when a table
// is given, then the "otlp" member of the file it replaces (if that file is
// usable and has a valid one), creating missing parent directories.
// The new content goes to a temporary file of its own in the same directory
// (AtomicFile), which is flushed to disk, given kConfigFileMode and then
// renamed over the old file, so a failed save leaves the previous file whole
// and touches no other file. When `unusable` names a file not yet moved, that
// file is first renamed to its `set_aside` name (never over an existing file)
// and marked moved; if that fails, nothing is written. The error is the
// system's description of what failed. Callers hold AppState::config and
// AppState::prices while saving.
// The configuration file's mode: readable by its owner only, since it may
// hold tokens.
inline constexpr mode_t kConfigFileMode = 0600;

Result<std::monostate> save_config(const std::filesystem::path& path,
                                   const proxy::ProxyConfig& config,
                                   const std::optional<PriceTable>& prices = std::nullopt,
                                   UnusableConfig* unusable = nullptr);

}  // namespace vantora::app
