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

// Figures the server measured itself (llama.cpp's `timings`, Bedrock's
// `latencyMs` and invocation metrics). Each one is absent when not reported.
// They measure the server's own work, not what the proxy saw, and are shown
// beside the proxy's timing, never in place of it.
struct ServerTimings {
  std::optional<double> latency_ms;               // whole invocation, as the server timed it
  std::optional<double> first_byte_ms;            // to the first byte, as the server timed it
  std::optional<std::uint64_t> prompt_tokens;     // prompt tokens the server processed
  std::optional<double> prompt_ms;                // time spent on them
  std::optional<double> prompt_per_sec;           // their rate
  std::optional<std::uint64_t> predicted_tokens;  // tokens generated
  std::optional<double> predicted_ms;             // time spent generating
  std::optional<double> predicted_per_sec;        // generation rate

  bool operator==(const ServerTimings&) const = default;
};

// The kinds of delta. Each struct is one kind; `Delta` is their tagged
// union, whose alternative order is the order of `Kind`. The first eight
// make up the message (text, reasoning, tool calls, usage, stop, model,
// errors); the rest describe it (its id, the server's own timings, notes
// from the provider, the order and kind of its content blocks, citations,
// results of tools the server ran) or count what is never text (audio).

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

// The provider's id of the response (`id` of a chat completion, Anthropic
// message or Responses object, Gemini's `responseId`). The decoder reports a
// given id once, not once per chunk.
struct ResponseIdDelta {
  std::string id;
  bool operator==(const ResponseIdDelta&) const = default;
};
// Server-side timings reported so far; present members replace earlier ones.
struct TimingsDelta {
  ServerTimings timings;
  bool operator==(const TimingsDelta&) const = default;
};
// A note from the provider about the exchange, one line of text (a content
// filter's findings, for one). Never empty.
struct NoteDelta {
  std::string text;
  bool operator==(const NoteDelta&) const = default;
};
// A content block begins, in stream order: its index and type in the
// Anthropic words ("text", "thinking", "redacted_thinking", "tool_use",
// "server_tool_use", "web_search_tool_result", ...), and for tool blocks the
// id and name. Text, reasoning and tool deltas that follow belong to the
// block begun last; a tool block's call is the tool call of the same index.
struct BlockStartDelta {
  std::uint32_t index = 0;
  std::string type;
  std::optional<std::string> id;
  std::optional<std::string> name;
  bool operator==(const BlockStartDelta&) const = default;
};
// A citation of the block with this index: the cited text and, for a web
// source, its url and title (for a document, its title).
struct CitationDelta {
  std::uint32_t index = 0;
  std::optional<std::string> cited_text;
  std::optional<std::string> url;
  std::optional<std::string> title;
  bool operator==(const CitationDelta&) const = default;
};
// The result of a tool the server ran itself (a web search, for one), for
// the block with this index: the id of the call it answers and the result's
// content as compact JSON text (never parsed).
struct ToolResultDelta {
  std::uint32_t index = 0;
  std::optional<std::string> tool_use_id;
  std::string content;
  bool operator==(const ToolResultDelta&) const = default;
};
// Generated audio: its size in bytes (decoded, not base64) and, when the
// format tells, its length in seconds. Counted, never shown as text.
struct AudioDelta {
  std::uint64_t bytes = 0;
  std::optional<double> seconds;
  bool operator==(const AudioDelta&) const = default;
};

using Delta = std::variant<TextDelta, ReasoningDelta, ToolStartDelta, ToolArgsDelta, UsageDelta,
                           StopDelta, ModelDelta, ErrorDelta, ResponseIdDelta, TimingsDelta,
                           NoteDelta, BlockStartDelta, CitationDelta, ToolResultDelta, AudioDelta>;

enum class Kind : std::uint8_t {
  text,
  reasoning,
  tool_start,
  tool_args,
  usage,
  stop,
  model,
  error,
  response_id,
  timings,
  note,
  block_start,
  citation,
  tool_result,
  audio
};

inline Kind kind(const Delta& d) {
  return static_cast<Kind>(d.index());
}

// "text", "reasoning", "tool_start", "tool_args", "usage", "stop", "model",
// "error", "response_id", "timings", "note", "block_start", "citation",
// "tool_result", "audio".
std::string_view kind_name(Kind k);

// Output deltas (text, reasoning, tool_start, tool_args, audio) mark generated
// output: they set the time to first token and make a timeline mark. A block
// start, citation or tool result only describes output (a server tool's
// result is the server's, not the model's), and the other kinds are no
// output at all.
inline bool is_output(const Delta& d) {
  return kind(d) <= Kind::tool_args || kind(d) == Kind::audio;
}

// Output characters of a delta: the scalar count of the text of text,
// reasoning and tool_args deltas; 0 for every other kind.
std::uint32_t output_chars(const Delta& d);

// JSON forms: members in fixed order, absent values as null.
//   usage:     {input_tokens, output_tokens, reasoning_tokens, cache_read_tokens,
//               cache_write_tokens}
//   timings:   {latency_ms, first_byte_ms, prompt_tokens, prompt_ms, prompt_per_sec,
//               predicted_tokens, predicted_ms, predicted_per_sec}
//   tool call: {index, id, name, arguments}
//   delta:     {kind, ...members of the kind}:
//     text, reasoning {text}; tool_start {index, id, name}; tool_args {index, text};
//     usage {usage}; stop {reason}; model {model}; error {message};
//     response_id {id}; timings {timings}; note {text};
//     block_start {index, type, id, name}; citation {index, cited_text, url, title};
//     tool_result {index, tool_use_id, content}; audio {bytes, seconds}
void write_json(json::Writer& w, const Usage& u);
void write_json(json::Writer& w, const ServerTimings& t);
void write_json(json::Writer& w, const ToolCall& c);
void write_json(json::Writer& w, const Delta& d);

// Compact (or two-space indented) JSON text of a delta.
std::string to_json(const Delta& d, bool indented = false);

}  // namespace vantora::decode
