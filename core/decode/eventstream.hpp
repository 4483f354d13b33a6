#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantora::decode {

// The binary event-stream framing (content type
// application/vnd.amazon.eventstream), as Bedrock streams its responses.
// Each message is
//   total length (4 bytes, big-endian), headers length (4), prelude CRC32 (4),
//   headers, payload, message CRC32 (4),
// where the prelude CRC covers the first 8 bytes and the message CRC every
// byte before it. A header is a name (1-byte length, then the name), a type
// byte and a value of that type.

// One header, its value as text: booleans "true" or "false", integers and
// timestamps (milliseconds) in decimal, strings as they are, byte arrays and
// UUIDs in lower-case hex.
struct EventHeader {
  std::string name;
  std::string value;
  bool operator==(const EventHeader&) const = default;
};

// One whole message whose checksums held.
struct EventMessage {
  std::vector<EventHeader> headers;
  std::string payload;

  // The value of the first header of this name; nothing when absent.
  std::optional<std::string_view> header(std::string_view name) const;
  // The message as display text: one "name: value" line per header, a blank
  // line and the payload (invalid UTF-8 replaced).
  std::string display() const;

  bool operator==(const EventMessage&) const = default;
};

// What the reader found that is not a message, in one line of text.
struct EventFault {
  std::string message;
  bool operator==(const EventFault&) const = default;
};

using EventItem = std::variant<EventMessage, EventFault>;

// Reads messages from a body fed in pieces of any size. A message whose
// message checksum fails is skipped with a fault and reading goes on after
// it. A prelude whose checksum fails, or whose lengths cannot be, leaves
// nothing to find the next message by: one fault, and the rest of the body
// is not read. A body that ends inside a message gets a fault at the end.
class EventStreamReader {
 public:
  // Messages longer than `max_message` bytes are faults like impossible
  // lengths (the rest of the body is not read).
  explicit EventStreamReader(std::size_t max_message) : max_message_(max_message) {}

  // Appends the messages and faults the bytes complete to `out`.
  void push(std::string_view bytes, std::vector<EventItem>& out);
  // Ends the body; only the first call has an effect.
  void finish(std::vector<EventItem>& out);

 private:
  std::size_t max_message_;
  std::string buffer_;        // bytes held, of which the first read_ are read
  std::size_t read_ = 0;      // bytes of buffer_ already read
  std::uint64_t offset_ = 0;  // body offset of buffer_[0]
  bool given_up_ = false;
  bool finished_ = false;
};

}  // namespace vantora::decode
