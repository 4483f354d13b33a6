#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantora::json {
class Writer;
}

namespace vantora::decode {

// Token counts; each one is absent when the provider did not report it.
struct Usage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;

  bool operator==(const Usage&) const = default;
};

// One assembled tool call.
struct ToolCall {
  std::uint32_t index = 0;
  std::optional<std::string> id;
  std::optional<std::string> name;
  // Every argument piece of this index, concatenated as streamed (never parsed).
  std::string arguments;

  bool operator==(const ToolCall&) const = default;
};

// The eight kinds of delta. Each struct is one kind; `Delta` is their tagged
// union, whose alternative order is the order of `Kind`.

// A piece of answer text, to be appended. Never empty.
struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
};
// A piece of reasoning ("thinking") text, to be appended. Never empty.
struct ReasoningDelta {
  std::string text;
  bool operator==(const ReasoningDelta&) const = default;
};
// A tool call with this index begins, or more is learned about it.
struct ToolStartDelta {
  std::uint32_t index = 0;
  std::optional<std::string> id;
  std::optional<std::string> name;
  bool operator==(const ToolStartDelta&) const = default;
};
// A piece of the argument text of the tool call with this index.
struct ToolArgsDelta {
  std::uint32_t index = 0;
  std::string text;
  bool operator==(const ToolArgsDelta&) const = default;
};
// Token counts reported so far.
struct UsageDelta {
  Usage usage;
  bool operator==(const UsageDelta&) const = default;
};
// Why generation stopped, in the provider's own words.
struct StopDelta {
  std::string reason;
  bool operator==(const StopDelta&) const = default;
};
// The model that answers.
struct ModelDelta {
  std::string model;
  bool operator==(const ModelDelta&) const = default;
};
// An error reported inside the stream.
struct ErrorDelta {
  std::string message;
  bool operator==(const ErrorDelta&) const = default;
};

using Delta = std::variant<TextDelta, ReasoningDelta, ToolStartDelta, ToolArgsDelta, UsageDelta,
                           StopDelta, ModelDelta, ErrorDelta>;

enum class Kind : std::uint8_t {
  text,
  reasoning,
  tool_start,
  tool_args,
  usage,
  stop,
  model,
  error
};

inline Kind kind(const Delta& d) {
  return static_cast<Kind>(d.index());
}

// "text", "reasoning", "tool_start", "tool_args", "usage", "stop", "model", "error".
std::string_view kind_name(Kind k);

// Output deltas (text, reasoning, tool_start, tool_args) mark generated output.
inline bool is_output(const Delta& d) {
  return kind(d) <= Kind::tool_args;
}

// Output characters of a delta: the scalar count of the text of text,
// reasoning and tool_args deltas; 0 for every other kind.
std::uint32_t output_chars(const Delta& d);

// JSON forms: members in fixed order, absent values as null.
//   usage:     {input_tokens, output_tokens, reasoning_tokens, cache_read_tokens,
//   cache_write_tokens} tool call: {index, id, name, arguments} delta:     {kind, ...members of the
//   kind}
void write_json(json::Writer& w, const Usage& u);
void write_json(json::Writer& w, const ToolCall& c);
void write_json(json::Writer& w, const Delta& d);

// Compact (or two-space indented) JSON text of a delta.
std::string to_json(const Delta& d, bool indented = false);

}  // namespace vantora::decode
