#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "decode/delta.hpp"

namespace vantora::decode {

// The message the deltas of one exchange add up to.
struct Assembled {
  // The last model name reported; absent until one is.
  std::optional<std::string> model;
  // Every text piece, concatenated in order.
  std::string text;
  // Every reasoning piece, concatenated in order.
  std::string reasoning;
  // One entry per distinct index, in order of first appearance (not sorted).
  std::vector<ToolCall> tool_calls;
  // The latest value reported for each count.
  Usage usage;
  // The last stop reason reported; absent until one is.
  std::optional<std::string> stop_reason;
  // Every error message, in order.
  std::vector<std::string> errors;
  // Characters (Unicode scalar values) of text, reasoning and tool arguments
  // not kept because the message had reached its size limit; 0 when all of
  // them were kept.
  std::uint64_t cut_chars = 0;

  // Folds one delta into the message. Never fails.
  void apply(const Delta& d) { apply(d, std::numeric_limits<std::uint64_t>::max()); }

  // The same, keeping at most `max_bytes` bytes of text, reasoning and tool
  // arguments in all: a piece that does not fit whole is cut at a character
  // boundary, and from then on none of these three grows again; what is not
  // kept is counted in cut_chars. Returns the bytes of the delta's piece that
  // were kept (0 for a delta that carries no such piece).
  std::size_t apply(const Delta& d, std::uint64_t max_bytes);

  // Bytes of text, reasoning and tool arguments held.
  std::uint64_t text_bytes() const;

  bool operator==(const Assembled&) const = default;
};

// JSON form: {model, text, reasoning, tool_calls, usage, stop_reason, errors,
// cut_chars}.
void write_json(json::Writer& w, const Assembled& a);
std::string to_json(const Assembled& a, bool indented = false);

}  // namespace vantora::decode
