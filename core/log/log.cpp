/*
 * Keeps one shared set of named spdlog loggers, all writing through a single distributing sink to
 * standard error at the level VANTORA_LOG named when the set was first built. get creates each
 * component's logger on first use and hands the one warning about an unknown VANTORA_LOG value to
 * whichever call first takes it.
 */
#include "log/log.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>

namespace vantora::log {

namespace {

// Level when VANTORA_LOG is unset or names no level.
constexpr auto kDefaultLevel = spdlog::level::info;
// The most of an unknown VANTORA_LOG value quoted in the warning about it.
constexpr std::size_t kMaxQuotedValue = 32;

// Built once, on the first call to loggers(), so VANTORA_LOG is read a single time and later
// changes to it have no effect.
struct Loggers {
  Loggers() : sink(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
    sink->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    sink->set_pattern(kPattern);
    if (const char* env = std::getenv("VANTORA_LOG")) {
      if (auto parsed = parse_level(env)) {
        level = *parsed;
      } else {
        unknown_value = std::string(env).substr(0, kMaxQuotedValue);
      }
    }
  }

  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink;
  spdlog::level::level_enum level = kDefaultLevel;
  std::optional<std::string> unknown_value;  // set until the warning about it is out

  std::mutex mutex;  // guards `by_name` and `unknown_value`
  // Each logger is held by pointer, and std::less<> lets find take a string_view without building
  // a string.
  std::map<std::string, std::unique_ptr<spdlog::logger>, std::less<>> by_name;
};

Loggers& loggers() {
  static Loggers instance;
  return instance;
}

}  // namespace

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  using spdlog::level::level_enum;
  static constexpr std::pair<std::string_view, level_enum> kLevels[] = {
      {"trace", level_enum::trace}, {"debug", level_enum::debug}, {"info", level_enum::info},
      {"warn", level_enum::warn},   {"error", level_enum::err},   {"off", level_enum::off},
  };
  // Exact, case-sensitive match: "error" maps to err, while "warning" or "INFO" give nothing.
  for (const auto& [name, level] : kLevels)
    if (text == name) return level;
  return std::nullopt;
}

spdlog::logger& get(std::string_view component) {
  Loggers& all = loggers();
  std::optional<std::string> unknown;
  spdlog::logger* found = nullptr;
  {
    std::lock_guard lock(all.mutex);
    auto it = all.by_name.find(component);
    if (it == all.by_name.end()) {
      auto logger = std::make_unique<spdlog::logger>(std::string(component), all.sink);
      logger->set_level(all.level);
      it = all.by_name.emplace(std::string(component), std::move(logger)).first;
    }
    found = it->second.get();
    // Taking the value out under the lock means exactly one call logs the warning; it is written
    // after the lock is released, through the logger just asked for.
    unknown = std::exchange(all.unknown_value, std::nullopt);
  }
  if (unknown) {
    found->warn(
        "VANTORA_LOG=\"{}\" names no level (trace, debug, info, warn, error, off): "
        "logging at info",
        *unknown);
  }
  return *found;
}

spdlog::sinks::dist_sink_mt& sinks() {
  return *loggers().sink;
}

std::string describe(const std::exception_ptr& e) {
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace vantora::log
