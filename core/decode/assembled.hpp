#pragma once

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

  // Folds one delta into the message. Never fails.
  void apply(const Delta& d);

  bool operator==(const Assembled&) const = default;
};

// JSON form: {model, text, reasoning, tool_calls, usage, stop_reason, errors}.
void write_json(json::Writer& w, const Assembled& a);
std::string to_json(const Assembled& a, bool indented = false);

}  // namespace vantora::decode
