// The event-stream reader over the fixtures the AWS SDK's encoder wrote
// (scripts/fixtures/bedrock.mjs), and over damaged copies of them.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/crc.hpp>

#include "decode/eventstream.hpp"
#include "decode/replay.hpp"

namespace vantora::decode::testing {
namespace {

// Reads the fixture stream that the damage tests copy and alter; the first test expects 13
// messages and no faults in it.
std::string converse() {
  return read_file(streams_dir() / "bedrock_converse.eventstream");
}

// Reads four bytes at `at` as a big-endian unsigned value, the byte order of the prelude fields:
// total length at 0, headers length at 4, prelude checksum at 8. No bounds check, so `at + 4` must
// not pass the end.
std::uint32_t be32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i)
    v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Inverse of be32: overwrites four existing bytes, most significant first, without growing the
// string.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i)
    b[at + i] = static_cast<char>((v >> (8 * (3 - i))) & 0xFF);
}

// Reads `body` whole, then split at every byte; both must give the same.
std::vector<EventItem> read_all(std::string_view body) {
  std::vector<EventItem> whole;
  EventStreamReader r(1 << 20);
  r.push(body, whole);
  r.finish(whole);
  // Every cut from 0 to size inclusive, so pushes of an empty first or second half are covered
  // too.
  for (std::size_t i = 0; i <= body.size(); ++i) {
    std::vector<EventItem> split;
    EventStreamReader s(1 << 20);
    s.push(body.substr(0, i), split);
    s.push(body.substr(i), split);
    s.finish(split);
    EXPECT_EQ(split, whole) << "split at " << i;
    // Stops at the first differing cut so one bug does not report hundreds of failures.
    if (split != whole) break;
  }
  return whole;
}

std::vector<std::string> faults(const std::vector<EventItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (const auto* f = std::get_if<EventFault>(&item)) out.push_back(f->message);
  }
  return out;
}

// Counts every item that is not an EventFault as a message.
std::size_t messages(const std::vector<EventItem>& items) {
  return items.size() - faults(items).size();
}

TEST(EventStream, MessagesWithTheirHeadersAsText) {
  const auto items = read_all(converse());
  ASSERT_EQ(messages(items), 13u);
  EXPECT_TRUE(faults(items).empty());
  const auto& first = std::get<EventMessage>(items[0]);
  EXPECT_EQ(first.header(":event-type"), "messageStart");
  EXPECT_EQ(first.display(),
            ":event-type: messageStart\n:content-type: application/json\n:message-type: event\n\n"
            R"({"p":"abcdefghijk","role":"assistant"})");
}

TEST(EventStream, DamageGivesOneFaultAndNoCrash) {
  const std::string good = converse();
  // The first message's total length is also the offset of the second.
  const std::size_t second = be32(good, 0);  // where the second message begins
  struct Case {
    const char* name;
    std::string body;
    std::size_t messages;
    std::string fault;
  };
  std::string bad_prelude = good;
  // Bytes 8 to 11 hold the prelude checksum, so this flips a checksum bit and only the first
  // message survives.
  bad_prelude[second + 9] ^= 0x01;
  std::string bad_message = good;
  // Byte 20 lies past the 12-byte prelude, so only the whole-message checksum fails; 13 less the
  // skipped one leaves 12.
  bad_message[second + 20] ^= 0x01;
  // The second message claims more bytes than the body holds: its prelude
  // checksum is made to match, so only the length is wrong.
  std::string past_end = good.substr(0, second + be32(good, second));
  // Body ends right after the real second message while the prelude claims 1000 more bytes.
  put32(past_end, second, be32(good, second) + 1000);
  boost::crc_32_type crc;
  crc.process_bytes(past_end.data() + second, 8);
  // The prelude checksum covers only the first 8 bytes, so recomputing it leaves the length as the
  // sole inconsistency.
  put32(past_end, second + 8, crc.checksum());
  std::string too_short = past_end;
  // A total of 15 cannot hold the 12-byte prelude, the unchanged headers length and the 4-byte
  // message checksum.
  put32(too_short, second, 15);
  crc.reset();
  crc.process_bytes(too_short.data() + second, 8);
  put32(too_short, second + 8, crc.checksum());
  const std::string at = std::to_string(second);
  const Case cases[] = {
      {"bad prelude checksum", bad_prelude, 1,
       "event stream: the prelude checksum of the message at byte " + at +
           " does not match; the rest of the body is not decoded"},
      {"bad message checksum", bad_message, 12,
       "event stream: the checksum of the message at byte " + at +
           " does not match; the message is skipped"},
      {"length past the end", past_end, 1,
       "event stream: the body ends inside the message at byte " + at + " (" +
           std::to_string(be32(good, second)) + " of its " +
           std::to_string(be32(good, second) + 1000) + " bytes)"},
      {"impossible length", too_short, 1,
       "event stream: the message at byte " + at + " has impossible lengths (15 bytes, " +
           std::to_string(be32(good, second + 4)) +
           " of headers); the rest of the body is not decoded"},
      {"cut inside a prelude", good.substr(0, second + 5), 1,
       "event stream: the body ends inside the message at byte " + at +
           " (5 bytes of its 12-byte prelude)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto items = read_all(c.body);
    EXPECT_EQ(messages(items), c.messages);
    EXPECT_EQ(faults(items), std::vector<std::string>{c.fault});

    // Through the stream decoder the fault is an error of the exchange and a
    // raw event of its own; what came before it is still decoded.
    const Replay r = replay(Format::eventstream, {c.body});
    std::vector<std::string> errors = r.assembled.errors;
    EXPECT_EQ(errors, std::vector<std::string>{c.fault});
    // The fault adds one raw event beyond the messages decoded before it.
    EXPECT_EQ(r.events, c.messages + 1);
  }
}

TEST(EventStream, HeaderTypesAsText) {
  // One message with a header of each type, built by hand.
  std::string h;
  // Appends a header's one-byte name length, the name, then the type byte; types 0 and 1 carry no
  // value.
  const auto name = [&](std::string_view n, char type) {
    h += static_cast<char>(n.size());
    h += n;
    h += type;
  };
  name("t", 0);
  name("f", 1);
  name("b", 2), h += '\xFF';
  // Values are big-endian: 01 00 gives 256, and FF FF FF FE as a signed 32-bit value gives -2.
  name("s", 3), h += std::string("\x01\x00", 2);
  name("i", 4), h += std::string("\xFF\xFF\xFF\xFE", 4);
  name("l", 5), h += std::string("\x00\x00\x00\x00\x00\x00\x01\x00", 8);
  // A 2-byte length of 2 followed by bytes AB 01, shown as hex.
  name("a", 6), h += std::string("\x00\x02\xAB\x01", 4);
  name("ts", 8), h += std::string("\x00\x00\x01\x8B\xCF\xE5\x68\x00", 8);
  name("u", 9), h += std::string(16, '\x11');
  std::string m(12, '\0');
  // 12-byte prelude plus headers plus the 2-byte payload plus the 4-byte trailing checksum.
  put32(m, 0, static_cast<std::uint32_t>(16 + h.size() + 2));
  put32(m, 4, static_cast<std::uint32_t>(h.size()));
  boost::crc_32_type crc;
  crc.process_bytes(m.data(), 8);
  put32(m, 8, crc.checksum());
  m += h + "{}";
  crc.reset();
  // The message checksum covers everything up to the trailing four bytes, which are appended as
  // zeros and then overwritten.
  crc.process_bytes(m.data(), m.size());
  m += std::string(4, '\0');
  put32(m, m.size() - 4, crc.checksum());

  const auto items = read_all(m);
  ASSERT_EQ(items.size(), 1u);
  const auto& msg = std::get<EventMessage>(items[0]);
  EXPECT_EQ(msg.payload, "{}");
  const std::vector<EventHeader> want = {{"t", "true"},
                                         {"f", "false"},
                                         {"b", "-1"},
                                         {"s", "256"},
                                         {"i", "-2"},
                                         {"l", "256"},
                                         {"a", "ab01"},
                                         {"ts", "1700000000000"},
                                         {"u", "11111111111111111111111111111111"}};
  EXPECT_EQ(msg.headers, want);

  // An unknown type or a value past the headers skips the message.
  std::string unknown = m;
  // Offset 12 is the first header's name length, 13 its name "t", 14 its type byte.
  unknown[12 + 2] = 42;  // the type of the first header
  crc.reset();
  // Recomputes the message checksum so the fault comes from the header type, not from a checksum
  // mismatch.
  crc.process_bytes(unknown.data(), unknown.size() - 4);
  put32(unknown, unknown.size() - 4, crc.checksum());
  EXPECT_EQ(faults(read_all(unknown)),
            std::vector<std::string>{"event stream: the message at byte 0 has bad headers (header "
                                     "t has unknown type 42); the message is skipped"});
}

}  // namespace
}  // namespace vantora::decode::testing
