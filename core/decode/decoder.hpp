#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "decode/delta.hpp"
#include "decode/eventstream.hpp"

namespace vantora::decode {

// Per-exchange decoder: turns one JSON payload of any supported provider
// dialect (OpenAI chat completions and Responses, Anthropic Messages, Gemini,
// Ollama, Cohere v2) into deltas. The dialect is recognised by the payload's shape only.
// Decoding never fails: an unknown or malformed shape yields fewer deltas.
//
// Parsing works in a scratch parser per thread, so decoders on different
// threads run independently; one decoder is used by one thread at a time.
class Decoder {
 public:
  // One stream event's data or one body line: trims Unicode white space from
  // both ends, skips a text that is then empty or exactly "[DONE]", parses it
  // as JSON (a text that does not parse is skipped) and appends its deltas.
  std::vector<Delta> decode_text(std::string_view text);
  void decode_text(std::string_view text, std::vector<Delta>& out);

  // A whole, non-streamed body: parsed as is (no trimming, no "[DONE]" test).
  // Returns false, appending nothing, when it is not one JSON document.
  bool decode_body(std::string_view body, std::vector<Delta>& out);

  // One message of a Bedrock event stream: a ConverseStream event, an
  // InvokeModelWithResponseStream chunk (its base64 `bytes` decoded as one
  // payload text), or an exception or error, which becomes an error delta
  // ("<exception type>: <message>").
  void decode_event(const EventMessage& message, std::vector<Delta>& out);

 private:
  // Next index for dialects whose tool calls carry none (Gemini, Ollama);
  // starts at 0 and only grows during an exchange.
  std::uint32_t next_tool_index_ = 0;
  // The last response id reported: chunks that repeat it report nothing.
  std::string response_id_;
  // Content blocks a ConverseStream began so far.
  std::vector<std::uint32_t> bedrock_blocks_;
  void drop_repeated_ids(std::vector<Delta>& out, std::size_t from);
};

// Nesting deeper than this is not parsed (the payload counts as not JSON).
inline constexpr std::size_t kMaxJsonDepth = 256;

}  // namespace vantora::decode
