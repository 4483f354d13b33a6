#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/exchange.hpp"

// Writing session files of version 2 (JSON Lines), the form store/
// session_file.hpp reads: a header line, then one exchange per line.
namespace vantora::store {

// The version these functions write.
inline constexpr std::uint64_t kSessionLinesVersion = 2;

// The header line, line break included:
// {"vantora_session":2,"exported_at":MS,"generator":"GENERATOR"}.
std::string session_header_line(std::uint64_t exported_at, std::string_view generator);

// One exchange in its JSON form on one line, line break included. The JSON
// writer escapes every control character, so the line holds no other break.
std::string session_line(const Exchange& exchange);

}  // namespace vantora::store
