#pragma once

#include <filesystem>
#include <string>

#include "proxy/config.hpp"
#include "result.hpp"

namespace vantora::app {

// Name of the configuration file inside the per-user configuration directory.
inline constexpr const char* kConfigFileName = "config.json";

// Reads the configuration file. Never fails: a file that is missing,
// unreadable, not UTF-8 or not a complete configuration gives the default
// configuration, and the file is left as it is.
proxy::ProxyConfig load_config(const std::filesystem::path& path);

// Writes `config` in the indented form, creating missing parent directories
// and replacing the file's whole content in place. The error is the system's
// description of what failed. Callers hold AppState::config while saving.
Result<std::monostate> save_config(const std::filesystem::path& path,
                                   const proxy::ProxyConfig& config);

}  // namespace vantora::app
