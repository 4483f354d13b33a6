#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"
#include "store/exchange.hpp"

// Replies handed to the window through its bridge: the page parses each one
// whole, so each is kept within a byte budget (AppState::max_bridge_reply).
namespace vantora::app {

// Room kept in every budget for the bridge's envelope and the members
// appended to an exchange.
inline constexpr std::size_t kReplyReserve = 256;

// Which of an exchange's frames a reply carries: [from, from + limit).
struct FramePage {
  std::uint64_t from = 0;
  std::optional<std::uint64_t> limit;  // absent: as many as fit
};

// `text` as it fits in `max_json` bytes of JSON string content (escapes
// counted): unchanged when it fits, else its longest prefix that does,
// cut between characters, followed by a line break and
// "… [cut for the window, N bytes total]".
std::string fit_text(std::string_view text, std::size_t max_json);

// The exchange's JSON object for the page, with "frames_from" and
// "frames_total" appended; "frames" holds the page of frames asked for, as
// many of them as fit in `budget` (from "frames_from" on, never fewer than
// one while any is left and the limit allows). Texts too long for the
// budget (request body, assembled text, reasoning, tool arguments, errors,
// a frame's raw text) are cut with fit_text. An error when even the cut
// record does not fit.
Result<std::string> exchange_reply(store::Exchange e, const FramePage& page, std::size_t budget);

// The refusal of a reply of `bytes` bytes that exceeds the budget:
// "The {what} is too large to hand to the window (N MiB); use Save to write
// it to a file instead".
Error too_large(std::string_view what, std::uint64_t bytes);

}  // namespace vantora::app
