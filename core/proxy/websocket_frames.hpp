#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantora::proxy::ws {

// A passive reader of one direction of a WebSocket connection (RFC 6455).
//
// The relay forwards the bytes unchanged; a reader sees a copy of them, split
// wherever the socket split them, and turns them into whole messages for the
// record. It never holds the relay up and never buffers a message whole: a
// message's payload is kept up to a limit and only counted beyond it.

// Payload bytes of one message kept for the record; the rest is counted and
// the message marked cut. Injectable per reader so tests run small.
inline constexpr std::size_t kMaxMessageKept = 8u << 20;
// RFC 6455 5.5: a control frame carries at most 125 payload bytes.
inline constexpr std::size_t kMaxControlPayload = 125;
// Output of one inflate step; the bounded sink a compressed message goes through.
inline constexpr std::size_t kInflateChunk = 16u << 10;

enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

// Name of an opcode as the record writes it ("text", "binary", "close", ...).
std::string_view opcode_name(Opcode op);

// Which peer writes the bytes a reader sees.
enum class Sender : std::uint8_t {
  client,  // the caller; its frames are masked
  server,  // the upstream
};

// The permessage-deflate parameters agreed for one direction.
struct DeflateParams {
  bool enabled = false;
  // The sender resets its compressor after each message, so the reader may too.
  bool no_context_takeover = false;
};

// Reads the agreed extensions from the 101's Sec-WebSocket-Extensions value
// for the messages `sender` writes ("client_no_context_takeover" concerns the
// client's messages, "server_no_context_takeover" the server's). Extensions
// other than permessage-deflate are ignored.
DeflateParams deflate_params(std::string_view extensions, Sender sender);

// One whole message (a data message assembled from its fragments, or one
// control frame).
struct Message {
  Opcode opcode = Opcode::text;
  // Payload size: after inflation for a compressed message, always the whole
  // size even when `data` was cut.
  std::uint64_t size = 0;
  // Payload bytes as they travelled (still compressed), over all its frames.
  std::uint64_t wire_size = 0;
  std::uint32_t frames = 0;  // frames the message came in (1 for control frames)
  bool compressed = false;   // RSV1 was set on its first frame
  bool cut = false;          // `data` holds only the first bytes of the payload
  std::string data;          // unmasked (and inflated) payload, at most the kept limit
  std::optional<std::uint16_t> close_code;  // close frames with a status code
  std::string close_reason;                 // close frames: the reason text
  bool operator==(const Message&) const = default;
};

// Why a reader stopped: the one-line text goes to the record. The relay goes
// on forwarding regardless.
enum class FrameError : std::uint8_t {
  none,
  reserved_bits,         // RSV2/RSV3 set, or RSV1 without an agreed deflate
  unknown_opcode,        // opcodes 3-7 and 0xB-0xF are reserved
  control_too_long,      // control frame payload over 125 bytes
  control_fragmented,    // control frame without FIN
  stray_continuation,    // continuation frame with no message begun
  missing_continuation,  // new data frame before the previous message ended
  length_too_large,      // 64-bit length with its top bit set
  bad_close_payload,     // close frame payload of exactly one byte
  inflate_failed,        // the compressed payload is not valid deflate data
};
std::string_view describe(FrameError e);

class FrameReader {
 public:
  explicit FrameReader(Sender sender, DeflateParams deflate = {},
                       std::size_t keep_limit = kMaxMessageKept);
  ~FrameReader();
  FrameReader(FrameReader&&) noexcept;
  FrameReader& operator=(FrameReader&&) noexcept;

  // Reads the next bytes of the stream; every message they complete is
  // appended to `out`. After an error, further bytes are ignored.
  void push(std::string_view bytes, std::vector<Message>& out);

  FrameError error() const { return error_; }
  // Whether a data message has begun and not yet ended.
  bool in_message() const { return in_data_message_; }

 private:
  struct Inflater;

  void parse_header();
  void take_payload(std::string_view bytes);
  void end_frame(std::vector<Message>& out);
  void keep(Message& m, std::string_view bytes);
  bool inflate(std::string_view bytes);
  void fail(FrameError e);

  Sender sender_;
  DeflateParams deflate_;
  std::size_t keep_limit_;
  FrameError error_ = FrameError::none;

  // The frame being read: its header collects byte by byte until complete.
  std::array<std::uint8_t, 14> head_{};
  std::size_t head_have_ = 0;
  bool in_payload_ = false;
  bool fin_ = false;
  Opcode frame_op_ = Opcode::text;
  bool masked_ = false;
  std::array<std::uint8_t, 4> mask_key_{};
  std::uint64_t remaining_ = 0;    // payload bytes of the frame still to come
  std::uint64_t mask_offset_ = 0;  // payload bytes of the frame already read

  // The data message being assembled, and a control frame between fragments.
  bool in_data_message_ = false;
  Message data_;
  Message control_;
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace vantora::proxy::ws
