#pragma once

// Diagnostics: one line on standard error per condition the user may want to
// know about (an exception that ended a task, a port that could not be
// bound, a configuration file that could not be used), with its time,
// severity and component. The level comes from VANTORA_LOG.
//
// Never log a secret: no header values, no bodies, no URLs that were not
// passed through proxy::redact_url. Say what happened with the route, the
// exchange id and the error text. Nothing here belongs on the per-chunk path.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/fmt/fmt.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

namespace vantora::log {

// The form of a line: time, "vantora", severity, [component], message.
inline constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S.%e vantora %l [%n] %v";

// The level a VANTORA_LOG value names: trace, debug, info, warn, error or off;
// nothing for any other text.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text);

// The logger of one component ("proxy", "store", "app"), created on first
// use at the level VANTORA_LOG names (info when unset; for a value it does
// not know, info and one warning). Thread-safe; the reference stays valid.
spdlog::logger& get(std::string_view component);

// Every line passes through this sink, which hands it on to standard error.
// Tests add a sink of their own to read what was logged.
spdlog::sinks::dist_sink_mt& sinks();

// An exception's text: its what(), or a fixed text for one that is no
// std::exception.
std::string describe(const std::exception_ptr& e);

// Logs an exception that its catcher lets go, once, as an error:
// "<context>: <exception text>". Never throws, so it may run in a destructor
// or in a catch block of one.
template <typename... Args>
void dropped(std::string_view component, const std::exception_ptr& e,
             fmt::format_string<Args...> context, Args&&... args) noexcept {
  try {
    get(component).error("{}: {}", fmt::format(context, std::forward<Args>(args)...), describe(e));
  } catch (...) {
    // Out of memory while logging: the line is lost, nothing else.
  }
}

}  // namespace vantora::log
