#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::json {
class value;
}

namespace vantora::json {
class Writer;
}

// The parts of a request that a provider's prompt cache sees as one prefix:
// the tool definitions, the system prompt and each message, each hashed in
// its canonical JSON form, with the small facts a comparison of two calls
// needs. Taken from the whole request body, not from its display text.
namespace vantora::store {

// The most text kept of one part (its canonical JSON), in bytes, for showing
// two versions side by side; its hash and length always cover all of it.
inline constexpr std::size_t kMaxPartText = 32 * 1024;
// The most parts kept of one request; further ones are only counted.
inline constexpr std::size_t kMaxParts = 4096;
// The most text of a message or answer that its text hash covers, in bytes.
inline constexpr std::size_t kMaxHashedText = 64 * 1024;

enum class PartKind : std::uint8_t {
  tool,     // one tool definition
  system,   // the system prompt, instructions, or a system or developer message
  message,  // one message or input item of the conversation
};

// "tool", "system", "message".
std::string_view part_kind_name(PartKind k);

struct RequestPart {
  std::string path;  // where it sits in the request: "system", "tools[3]", "messages[5]"
  PartKind kind = PartKind::message;
  std::string role;  // a message's role ("user", "assistant", "tool", "model"); else empty
  // First 16 hex digits of the SHA-256 of its canonical JSON, cache_control
  // members left out.
  std::string hash;
  std::uint64_t chars = 0;   // bytes of that canonical JSON
  bool cache_mark = false;   // it carries a cache_control breakpoint
  bool tool_result = false;  // a message that answers tool calls
  // For a message the model wrote: the hash (as above) of its plain text
  // (first kMaxHashedText bytes), empty when it has none, and the ids of the
  // tool calls it holds. An earlier answer is recognised by these.
  std::string text_hash;
  std::vector<std::string> call_ids;
  std::string text;  // its canonical JSON, at most kMaxPartText bytes (cut at a character)

  bool operator==(const RequestPart&) const = default;
};

struct RequestParts {
  // "anthropic", "openai_chat", "responses", "gemini", "ollama"; empty when
  // the body has no message list (and then nothing else is set).
  std::string dialect;
  std::vector<RequestPart> parts;  // tools, then system, then messages
  std::uint64_t parts_dropped = 0;
  std::optional<std::string> previous_response_id;  // an explicit link (Responses)

  bool empty() const { return dialect.empty(); }
  bool operator==(const RequestParts&) const = default;
};

// The parts of a request body already parsed; `path` is the request's path
// (it tells dialects with the same shape apart). Nothing for a body that is
// not one of the dialects with a message list.
RequestParts request_parts(const boost::json::value& body, std::string_view path);

// The same from the body's text; nothing when it is not JSON.
RequestParts request_parts(std::string_view body, std::string_view path);

// The hash of a text as RequestPart::text_hash has it (empty for no text).
std::string text_hash(std::string_view text);

// The plain text of a message or content value: strings, and the "text"
// members of content blocks and parts, in order.
std::string plain_text(const boost::json::value& v);

// {"dialect","parts":[{"path","kind","role","hash","chars","cache_mark",
// "tool_result","text_hash","call_ids","text"}],"parts_dropped",
// "previous_response_id"}; null when empty.
void write_json(json::Writer& w, const RequestParts& p);

}  // namespace vantora::store
