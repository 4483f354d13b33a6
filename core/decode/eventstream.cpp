/*
 * Splits a byte stream in the event-stream framing into whole messages and faults.
 * EventStreamReader::push buffers incoming bytes and, for each message the buffer holds, checks
 * the prelude checksum and lengths, waits until the whole message is present, checks the message
 * checksum, then parses the headers with read_headers and copies the payload. Faults give the
 * message's body offset as offset_ plus read_, which survives buffer compaction.
 */
#include "decode/eventstream.hpp"

#include <zlib.h>

#include "text/text.hpp"

namespace vantora::decode {

namespace {

constexpr std::size_t kPrelude = 12;
// The smallest possible message, a prelude and a message CRC with no headers and no payload; any
// total below it is impossible.
constexpr std::size_t kMinMessage = 16;  // prelude and message CRC

// CRC-32 (IEEE 802.3), as the event stream's prelude and message carry it.
// zlib's is several times faster than a byte-wise table, and every message
// of a Bedrock stream is checked whole.
std::uint32_t crc32(std::string_view bytes) {
  // The inner call yields zlib's initial CRC value, so each call checks its bytes from scratch.
  return static_cast<std::uint32_t>(::crc32_z(
      ::crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (const char c : bytes)
    v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
  }
  return out;
}

// The headers of one message; false when they do not parse.
bool read_headers(std::string_view h, std::vector<EventHeader>& out, std::string& why) {
  std::size_t at = 0;
  const auto take = [&](std::size_t n, std::string_view& part) {
    // Compared as h.size() - at rather than at + n; because at never exceeds h.size(), this cannot
    // wrap for a large n.
    if (h.size() - at < n) return false;
    part = h.substr(at, n);
    at += n;
    return true;
  };
  while (at < h.size()) {
    std::string_view part;
    if (!take(1, part)) break;
    const std::size_t name_size = static_cast<unsigned char>(part[0]);
    std::string_view name;
    std::string_view type;
    if (name_size == 0 || !take(name_size, name) || !take(1, type)) {
      why = "a header name runs past the headers";
      return false;
    }
    EventHeader& header = out.emplace_back();
    header.name = text::to_utf8_lossy(name);
    std::string_view value;
    std::size_t fixed = 0;
    const int kind = static_cast<unsigned char>(type[0]);
    // Types 0 and 1 carry no value bytes; types 2 to 5, 8 and 9 have a fixed width; types 6 and 7
    // have a 2-byte length and then that many bytes, with 7 read as text and 6 as hex.
    switch (kind) {
      case 0:
        header.value = "true";
        continue;
      case 1:
        header.value = "false";
        continue;
      case 2:
        fixed = 1;
        break;
      case 3:
        fixed = 2;
        break;
      case 4:
        fixed = 4;
        break;
      case 5:
      case 8:
        fixed = 8;
        break;
      case 9:
        fixed = 16;
        break;
      case 6:
      case 7: {
        std::string_view size;
        if (!take(2, size) || !take(static_cast<std::size_t>(big_endian(size)), value)) {
          why = "the value of header " + header.name + " runs past the headers";
          return false;
        }
        header.value = kind == 7 ? text::to_utf8_lossy(value) : hex(value);
        continue;
      }
      default:
        why = "header " + header.name + " has unknown type " + std::to_string(kind);
        return false;
    }
    if (!take(fixed, value)) {
      why = "the value of header " + header.name + " runs past the headers";
      return false;
    }
    if (kind == 9) {
      header.value = hex(value);
    } else {
      // Signed, two's complement, of its width.
      const std::uint64_t u = big_endian(value);
      const unsigned bits = static_cast<unsigned>(fixed * 8);
      std::int64_t v = static_cast<std::int64_t>(u);
      // Subtracts 2^bits when the top bit of the width is set: a 2-byte FF FE is 65534, and minus
      // 65536 gives -2. At 64 bits, the plain cast already gives the signed value.
      if (bits < 64 && (u >> (bits - 1)) != 0) v = static_cast<std::int64_t>(u - (1ULL << bits));
      header.value = std::to_string(v);
    }
  }
  return true;
}

}  // namespace

std::optional<std::string_view> EventMessage::header(std::string_view name) const {
  for (const EventHeader& h : headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

std::string EventMessage::display() const {
  std::string out;
  for (const EventHeader& h : headers) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += '\n';
  }
  out += '\n';
  out += text::to_utf8_lossy(payload);
  return out;
}

void EventStreamReader::push(std::string_view bytes, std::vector<EventItem>& out) {
  if (given_up_ || finished_) return;
  buffer_.append(bytes);
  while (!given_up_) {
    const std::string_view rest = std::string_view(buffer_).substr(read_);
    if (rest.size() < kPrelude) break;
    const std::uint64_t at = offset_ + read_;
    const std::uint64_t total = big_endian(rest.substr(0, 4));
    const std::uint64_t headers = big_endian(rest.substr(4, 4));
    // The prelude is checked before its lengths are trusted, so a corrupt length is never used to
    // wait for or slice bytes.
    if (crc32(rest.substr(0, 8)) != big_endian(rest.substr(8, 4))) {
      out.emplace_back(EventFault{"event stream: the prelude checksum of the message at byte " +
                                  std::to_string(at) +
                                  " does not match; the rest of the body is not decoded"});
      given_up_ = true;
      break;
    }
    // Total is tested against kMinMessage first so that total - kMinMessage cannot wrap, and
    // headers at most total - 16 keeps the payload size non-negative: a total of 20 with 4 header
    // bytes leaves a 0-byte payload.
    if (total < kMinMessage || headers > total - kMinMessage || total > max_message_) {
      out.emplace_back(EventFault{"event stream: the message at byte " + std::to_string(at) +
                                  " has impossible lengths (" + std::to_string(total) + " bytes, " +
                                  std::to_string(headers) +
                                  " of headers); the rest of the body is not decoded"});
      given_up_ = true;
      break;
    }
    // An incomplete message leaves read_ where it is, so the next push rechecks the same prelude
    // with more bytes.
    if (rest.size() < total) break;
    const std::string_view message = rest.substr(0, total);
    // Advanced before the message checksum, so a message that fails it or its headers is skipped,
    // and reading resumes at the next prelude.
    read_ += total;
    if (crc32(message.substr(0, total - 4)) != big_endian(message.substr(total - 4))) {
      out.emplace_back(EventFault{"event stream: the checksum of the message at byte " +
                                  std::to_string(at) + " does not match; the message is skipped"});
      continue;
    }
    EventMessage m;
    std::string why;
    if (!read_headers(message.substr(kPrelude, headers), m.headers, why)) {
      out.emplace_back(EventFault{"event stream: the message at byte " + std::to_string(at) +
                                  " has bad headers (" + why + "); the message is skipped"});
      continue;
    }
    m.payload = std::string(message.substr(kPrelude + headers, total - headers - kMinMessage));
    out.emplace_back(std::move(m));
  }
  if (given_up_) {
    buffer_.clear();
    read_ = 0;
  } else if (read_ > 0 && read_ >= buffer_.size() / 2) {
    offset_ += read_;
    buffer_.erase(0, read_);
    read_ = 0;
  }
}

void EventStreamReader::finish(std::vector<EventItem>& out) {
  if (finished_) return;
  finished_ = true;
  if (given_up_) return;
  const std::size_t left = buffer_.size() - read_;
  if (left == 0) return;
  const std::uint64_t at = offset_ + read_;
  std::string what = "event stream: the body ends inside the message at byte " + std::to_string(at);
  // The declared total is shown only when the full prelude arrived; push had already passed that
  // prelude's checks before waiting for the rest.
  if (left < kPrelude) {
    what += " (" + std::to_string(left) + " bytes of its 12-byte prelude)";
  } else {
    what += " (" + std::to_string(left) + " of its " +
            std::to_string(big_endian(std::string_view(buffer_).substr(read_, 4))) + " bytes)";
  }
  out.emplace_back(EventFault{std::move(what)});
  buffer_.clear();
  read_ = 0;
}

}  // namespace vantora::decode
