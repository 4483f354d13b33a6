/*
 * Names WebSocket opcodes and reader errors, reads permessage-deflate parameters from an
 * extensions header, and implements FrameReader. FrameReader works as a byte-at-a-time state
 * machine over one direction of a connection. push gathers a frame header into head_, parse_header
 * checks it and opens the frame, and take_payload unmasks and (for compressed messages) inflates
 * the payload through keep. end_frame then emits whole control frames or finished data messages.
 * The first error is stored and stops all further reading. A control frame may arrive between the
 * fragments of a data message, because the two are assembled in separate members (control_ and
 * data_).
 */
#include "proxy/websocket_frames.hpp"

#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "text/text.hpp"

namespace vantora::proxy::ws {

std::string_view opcode_name(Opcode op) {
  switch (op) {
    case Opcode::continuation:
      return "continuation";
    case Opcode::text:
      return "text";
    case Opcode::binary:
      return "binary";
    case Opcode::close:
      return "close";
    case Opcode::ping:
      return "ping";
    case Opcode::pong:
      return "pong";
  }
  // Reached for a value outside the enumerators, such as one cast from a raw byte.
  return "unknown";
}

std::string_view describe(FrameError e) {
  switch (e) {
    case FrameError::none:
      return "";
    case FrameError::reserved_bits:
      return "websocket frame with reserved bits set";
    case FrameError::unknown_opcode:
      return "websocket frame with a reserved opcode";
    case FrameError::control_too_long:
      return "websocket control frame longer than 125 bytes";
    case FrameError::control_fragmented:
      return "websocket control frame without FIN";
    case FrameError::stray_continuation:
      return "websocket continuation frame outside a message";
    case FrameError::missing_continuation:
      return "websocket data frame inside an unfinished message";
    case FrameError::length_too_large:
      return "websocket frame length out of range";
    case FrameError::bad_close_payload:
      return "websocket close frame with a one-byte payload";
    case FrameError::inflate_failed:
      return "websocket message is not valid deflate data";
  }
  return "websocket framing error";
}

namespace {

bool is_control(Opcode op) {
  // Control opcodes (close 0x8, ping 0x9, pong 0xA) are exactly those with bit 0x8 set.
  return (static_cast<std::uint8_t>(op) & 0x8) != 0;
}

bool known(std::uint8_t op) {
  // Accepts 0-2 and 8-A. Opcodes 3-7 and B-F are reserved.
  return op <= 0x2 || (op >= 0x8 && op <= 0xA);
}

}  // namespace

// Example: "permessage-deflate; server_no_context_takeover" read for Sender::server gives enabled
// and no_context_takeover. Read for Sender::client it gives enabled only, because the parameter
// names the other peer.
DeflateParams deflate_params(std::string_view extensions, Sender sender) {
  // "permessage-deflate; client_max_window_bits=15, x-other" : extensions
  // separated by commas, parameters by semicolons. The server answers with
  // the one it accepted.
  DeflateParams p;
  const std::string_view own =
      sender == Sender::client ? "client_no_context_takeover" : "server_no_context_takeover";
  while (!extensions.empty()) {
    const auto comma = extensions.find(',');
    std::string_view ext = extensions.substr(0, comma);
    extensions =
        comma == std::string_view::npos ? std::string_view{} : extensions.substr(comma + 1);
    const auto semi = ext.find(';');
    if (!text::iequals(text::trim_ows(ext.substr(0, semi)), "permessage-deflate")) continue;
    p.enabled = true;
    std::string_view params =
        semi == std::string_view::npos ? std::string_view{} : ext.substr(semi + 1);
    while (!params.empty()) {
      const auto next = params.find(';');
      std::string_view param = text::trim_ows(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
      // Only the parameter name counts. A value after '=' is cut off and ignored.
      param = text::trim_ows(param.substr(0, param.find('=')));
      if (text::iequals(param, own)) p.no_context_takeover = true;
    }
    break;  // only the first accepted permessage-deflate counts
  }
  return p;
}

// A raw inflate stream kept across messages (context takeover) or reset for
// each (no_context_takeover). The window is always the largest (15 bits): an
// inflater with a larger window than the compressor's reads its output fine.
struct FrameReader::Inflater {
  // Zero-initialised so zalloc, zfree and opaque are null, which makes zlib use its default
  // allocator.
  z_stream z{};
  bool ok = false;
  // Negative window bits select raw deflate, with no zlib header or checksum, which is what
  // permessage-deflate carries.
  Inflater() { ok = inflateInit2(&z, -MAX_WBITS) == Z_OK; }
  ~Inflater() {
    // inflateEnd runs only after a successful inflateInit2.
    if (ok) inflateEnd(&z);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

FrameReader::FrameReader(Sender sender, DeflateParams deflate, std::size_t keep_limit)
    : sender_(sender), deflate_(deflate), keep_limit_(keep_limit) {}
FrameReader::~FrameReader() = default;
FrameReader::FrameReader(FrameReader&&) noexcept = default;
FrameReader& FrameReader::operator=(FrameReader&&) noexcept = default;

// Only the first error is kept. push stops at it, and later calls cannot overwrite it.
void FrameReader::fail(FrameError e) {
  if (error_ == FrameError::none) error_ = e;
}

// Bytes may be split anywhere, so every step resumes from saved state: a partial header waits in
// head_, and a partial payload is tracked by remaining_.
void FrameReader::push(std::string_view bytes, std::vector<Message>& out) {
  while (error_ == FrameError::none) {
    if (!in_payload_) {
      // Collect the header: 2 bytes, then the extended length and the mask key.
      auto need = [&] {
        // The second byte fixes the header size. Example: 0x81 0xFE with the mask bit set needs 2
        // + 2 (16-bit length) + 4 (mask key) = 8 bytes.
        if (head_have_ < 2) return std::size_t{2};
        const std::uint8_t len = head_[1] & 0x7F;
        return std::size_t{2} + (len == 126 ? 2 : len == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
      };
      while (head_have_ < need() && !bytes.empty()) {
        head_[head_have_++] = static_cast<std::uint8_t>(bytes.front());
        bytes.remove_prefix(1);
      }
      if (head_have_ < need()) return;
      parse_header();
      if (error_ != FrameError::none) return;
      // A frame with an empty payload, such as a bare ping, ends at once, because no payload bytes
      // will come to trigger end_frame.
      if (remaining_ == 0) {
        end_frame(out);
        continue;
      }
    }
    if (bytes.empty()) return;
    // A read may hold the end of one frame and the start of the next. Only this frame's share is
    // taken here, and the loop carries on with the rest.
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
    take_payload(bytes.substr(0, take));
    bytes.remove_prefix(take);
    remaining_ -= take;
    if (remaining_ == 0) end_frame(out);
  }
}

void FrameReader::parse_header() {
  // Reset first, so that the bytes after this header start the next frame's header.
  head_have_ = 0;
  fin_ = (head_[0] & 0x80) != 0;
  const bool rsv1 = (head_[0] & 0x40) != 0;
  const std::uint8_t op = head_[0] & 0x0F;
  masked_ = (head_[1] & 0x80) != 0;
  const std::uint8_t len7 = head_[1] & 0x7F;
  std::size_t at = 2;
  std::uint64_t len = len7;
  if (len7 == 126) {
    // Extended lengths are big-endian: 0x01 0x00 is 256.
    len = (std::uint64_t{head_[2]} << 8) | head_[3];
    at = 4;
  } else if (len7 == 127) {
    len = 0;
    for (std::size_t i = 0; i < 8; ++i)
      len = (len << 8) | head_[2 + i];
    at = 10;
    if (len >> 63) return fail(FrameError::length_too_large);
  }
  // The mask key follows the length field, at offset 2, 4 or 10.
  if (masked_) std::memcpy(mask_key_.data(), head_.data() + at, 4);

  // Mask 0x30 is RSV2 together with RSV3. RSV1 is checked below, because it is allowed on the
  // first frame of a compressed data message.
  if ((head_[0] & 0x30) != 0) return fail(FrameError::reserved_bits);
  if (!known(op)) return fail(FrameError::unknown_opcode);
  frame_op_ = static_cast<Opcode>(op);
  remaining_ = len;
  mask_offset_ = 0;
  in_payload_ = true;

  if (is_control(frame_op_)) {
    if (rsv1) return fail(FrameError::reserved_bits);
    if (!fin_) return fail(FrameError::control_fragmented);
    if (len > kMaxControlPayload) return fail(FrameError::control_too_long);
    // A control frame fills control_ alone and leaves data_ untouched, so a ping between fragments
    // does not disturb the message being assembled.
    control_ = Message{};
    control_.opcode = frame_op_;
    control_.frames = 1;
    control_.wire_size = len;
    return;
  }
  if (frame_op_ == Opcode::continuation) {
    if (!in_data_message_) return fail(FrameError::stray_continuation);
    if (rsv1) return fail(FrameError::reserved_bits);  // RSV1 only on the first frame
  } else {
    if (in_data_message_) return fail(FrameError::missing_continuation);
    if (rsv1 && !deflate_.enabled) return fail(FrameError::reserved_bits);
    in_data_message_ = true;
    data_ = Message{};
    data_.opcode = frame_op_;
    data_.compressed = rsv1;
    if (rsv1) {
      // The inflater is created on the first compressed message and kept. Without
      // no_context_takeover it is not reset, because later messages may refer back to the earlier
      // output in its window.
      if (!inflater_) {
        inflater_ = std::make_unique<Inflater>();
        if (!inflater_->ok) return fail(FrameError::inflate_failed);
      } else if (deflate_.no_context_takeover) {
        inflateReset(&inflater_->z);
      }
    }
  }
  // Reached for the first frame and for each continuation frame alike, so frames and wire_size add
  // up over the whole message.
  ++data_.frames;
  data_.wire_size += len;
}

void FrameReader::take_payload(std::string_view bytes) {
  // Unmask a copy, in pieces on the stack: the relay's bytes stay as they are.
  char buf[4096];
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), sizeof buf);
    std::memcpy(buf, bytes.data(), n);
    // The key byte is chosen by the position in the frame, not in this piece, so unmasking lines
    // up across split reads: payload byte 5 uses key byte 1.
    if (masked_)
      for (std::size_t i = 0; i < n; ++i)
        buf[i] ^= static_cast<char>(mask_key_[(mask_offset_ + i) & 3]);
    mask_offset_ += n;
    bytes.remove_prefix(n);
    const std::string_view plain(buf, n);
    if (is_control(frame_op_)) {
      // No limit is needed here: parse_header has already held control payloads to 125 bytes.
      control_.data.append(plain);
    } else if (data_.compressed) {
      // On an inflate error the rest of this piece is dropped. push then sees the error and stops.
      if (!inflate(plain)) return;
    } else {
      keep(data_, plain);
    }
  }
}

void FrameReader::keep(Message& m, std::string_view bytes) {
  // size counts every byte, and data keeps at most keep_limit_. Example: with limit 10, 8 kept
  // bytes and 5 arriving, 2 are appended and the message is marked cut.
  m.size += bytes.size();
  if (m.data.size() < keep_limit_) {
    const std::size_t room = keep_limit_ - m.data.size();
    m.data.append(bytes.substr(0, std::min(room, bytes.size())));
    if (bytes.size() > room) m.cut = true;
  } else if (!bytes.empty()) {
    m.cut = true;
  }
}

bool FrameReader::inflate(std::string_view bytes) {
  // The input goes in one piece, and the output goes through a fixed stack buffer, so memory stays
  // bounded however much the data expands.
  z_stream& z = inflater_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  unsigned char sink[kInflateChunk];
  while (z.avail_in > 0) {
    z.next_out = sink;
    z.avail_out = sizeof sink;
    const int rc = ::inflate(&z, Z_SYNC_FLUSH);
    const std::size_t got = sizeof sink - z.avail_out;
    keep(data_, std::string_view(reinterpret_cast<const char*>(sink), got));
    // After a final block, the remaining input is read as a fresh stream.
    if (rc == Z_STREAM_END) {
      // A final block: whatever follows starts a new stream.
      inflateReset(&z);
      continue;
    }
    // Z_BUF_ERROR with no output means zlib cannot progress without more input, so the bytes it
    // holds wait for the next call.
    if (rc == Z_BUF_ERROR && got == 0) break;  // needs more input
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      fail(FrameError::inflate_failed);
      return false;
    }
  }
  // Drain what the sink could not take in one step.
  for (;;) {
    z.next_out = sink;
    z.avail_out = sizeof sink;
    const int rc = ::inflate(&z, Z_SYNC_FLUSH);
    const std::size_t got = sizeof sink - z.avail_out;
    keep(data_, std::string_view(reinterpret_cast<const char*>(sink), got));
    if (rc == Z_STREAM_END) inflateReset(&z);
    if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
      fail(FrameError::inflate_failed);
      return false;
    }
    if (got < sizeof sink) break;
  }
  return true;
}

void FrameReader::end_frame(std::vector<Message>& out) {
  in_payload_ = false;
  // Control frames are emitted as soon as they end, even in the middle of a fragmented data
  // message.
  if (is_control(frame_op_)) {
    Message m = std::move(control_);
    control_ = Message{};
    m.size = m.data.size();
    if (m.opcode == Opcode::close) {
      // A close payload is empty, or a two-byte code optionally followed by a reason. Exactly one
      // byte is an error.
      if (m.data.size() == 1) return fail(FrameError::bad_close_payload);
      if (m.data.size() >= 2) {
        // The code is big-endian: bytes 0x03 0xE8 give 1000.
        m.close_code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(m.data[0]) << 8) |
                                                  static_cast<std::uint8_t>(m.data[1]));
        m.close_reason = m.data.substr(2);
      }
    }
    out.push_back(std::move(m));
    return;
  }
  // A data frame without FIN leaves the message open for its continuation frames.
  if (!fin_) return;
  if (data_.compressed) {
    // The message's deflate data ends with an empty stored block the sender
    // took off (RFC 7692 7.2.2): give it back so the last bytes come out.
    static constexpr char kTail[4] = {0x00, 0x00, static_cast<char>(0xFF), static_cast<char>(0xFF)};
    // If inflating the tail fails, the message is not emitted and the reader stays in error.
    if (!inflate(std::string_view(kTail, 4))) return;
  }
  in_data_message_ = false;
  out.push_back(std::move(data_));
  data_ = Message{};
}

}  // namespace vantora::proxy::ws
