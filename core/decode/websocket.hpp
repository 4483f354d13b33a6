#pragma once

// The messages of a WebSocket connection to a model API, decoded into the
// same deltas as the HTTP dialects, with what each means for the turns of
// the conversation: OpenAI Realtime, OpenAI Responses over WebSocket, and
// Gemini Live (BidiGenerateContent).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decode/decoder.hpp"
#include "decode/delta.hpp"

namespace vantora::decode {

enum class WsProtocol : std::uint8_t {
  realtime,   // OpenAI Realtime: /v1/realtime
  responses,  // OpenAI Responses over WebSocket: /v1/responses
  live,       // Gemini Live: ...BidiGenerateContent
  other,      // messages kept, nothing decoded
};

// The protocol a connection speaks, from its request path (query ignored).
WsProtocol ws_protocol_for(std::string_view path);

// What one message means for the turns of its connection.
struct WsTurnEvent {
  bool asks = false;    // a client message that asks for a response
  bool starts = false;  // the server begins a response
  bool ends = false;    // the server's response ended (done, turn complete, interrupted)
};

// Decodes the text messages of one connection, in the order they were
// relayed, both directions. Never fails: an unknown or malformed message
// yields nothing.
class WsDecoder {
 public:
  explicit WsDecoder(WsProtocol protocol = WsProtocol::other) : protocol_(protocol) {}
  WsProtocol protocol() const { return protocol_; }

  WsTurnEvent decode(bool from_client, std::string_view text, std::vector<Delta>& out);

 private:
  WsTurnEvent realtime(bool from_client, std::string_view text, std::vector<Delta>& out);
  WsTurnEvent responses(bool from_client, std::string_view text, std::vector<Delta>& out);
  WsTurnEvent live(bool from_client, std::string_view text, std::vector<Delta>& out);
  // The tool call index of a call id (or item id), numbered in order of appearance.
  std::uint32_t call_index(std::string_view id);

  WsProtocol protocol_;
  Decoder responses_decoder_;
  std::vector<std::pair<std::string, std::uint32_t>> calls_;  // at most kMaxCallsTracked
  std::uint32_t next_call_ = 0;
};

// Tool call ids remembered per connection; later calls still get an index.
inline constexpr std::size_t kMaxCallsTracked = 10'000;

// Bytes per second of the default audio of these APIs: 16-bit mono PCM at
// 24 kHz.
inline constexpr double kPcm24kBytesPerSecond = 48'000.0;

}  // namespace vantora::decode
