#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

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
  // The window's layout (member "window"); absent when the file has none.
  std::optional<boost::json::object> window = std::nullopt;
  // Where spans go (member "otlp"); absent when the file has none. Only the
  // file sets it: a save keeps the member the file holds.
  std::optional<otlp::Settings> otlp = std::nullopt;
  // The request header whose value names a conversation (member
  // "thread_header", e.g. "x-session-id"); absent when the file has none.
  // Only the file sets it, and a save keeps it, as for "otlp".
  std::optional<std::string> thread_header = std::nullopt;
};

// The window's layout as the page keeps it: {"split": the list's share of
// the window, from kMinSplit to kMaxSplit, "columns": {column label: width
// in CSS pixels, from kMinColumnPx to kMaxColumnPx}}; both members optional.
// Anything else is refused with a one-line reason.
inline constexpr double kMinSplit = 0.1;
inline constexpr double kMaxSplit = 0.9;
inline constexpr double kMinColumnPx = 16;
inline constexpr double kMaxColumnPx = 2000;
inline constexpr std::size_t kMaxColumns = 32;  // more column widths than any list has
Result<boost::json::object> window_from_json(const boost::json::value& v);

// Reads the configuration file. Never fails: a missing file gives the
// default configuration silently; a file that exists but cannot be read or
// is not a complete configuration gives the default configuration and is
// reported in `unusable`, with `now` naming the place it will be set aside.
// The file itself is never touched here.
LoadedConfig read_config(const std::filesystem::path& path,
                         std::chrono::system_clock::time_point now);

// Writes `config` in the indented form, then the member "prices" when a table
// is given, "window" when a layout is, then the "otlp" member of the file it
// replaces (if that file is usable and has a valid one), creating missing
// parent directories.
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
                                   UnusableConfig* unusable = nullptr,
                                   const std::optional<boost::json::object>& window = std::nullopt);

// As save_config, with `otlp` as the file's "otlp" member in place of the
// one the file holds.
Result<std::monostate> save_config_with_otlp(const std::filesystem::path& path,
                                             const proxy::ProxyConfig& config,
                                             const std::optional<PriceTable>& prices,
                                             UnusableConfig* unusable,
                                             const std::optional<boost::json::object>& window,
                                             const otlp::Settings& otlp);

}  // namespace vantora::app
