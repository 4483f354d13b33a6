#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/session.hpp"

namespace vantora::app {

// Writes a HAR 1.2 document with one entry per exchange, streamed to `sink`
// one entry at a time. Everything comes from the recorded exchange, whose
// credentials are already masked, so the document holds none. The decoded
// view (text, reasoning, tool calls, usage, stop reason, timing) goes into
// each entry's "_vantora" member.
Result<std::monostate> write_har(const Source& source,
                                 const std::optional<std::vector<std::uint64_t>>& ids,
                                 const WriteBytes& sink);

// "2026-12-14T13:30:37.123Z" for milliseconds since the Unix epoch.
std::string iso_time(std::uint64_t ms);

}  // namespace vantora::app
