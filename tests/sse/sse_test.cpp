/*
 * Checks the server-sent-events parser and its line buffer against a table of bodies, each paired
 * with the events it must yield. Every table body is then parsed again split into two and three
 * chunks, and fixture streams are split at every byte; each split must yield the same events. Two
 * drivers feed the parser: one collects owned SseEvent values through push and finish, the other
 * copies each SseEventView handed to push_each and finish_each, so both paths are held to the same
 * table. Further tests fix what push returns before an event completes, that finish drains what is
 * left exactly once, and how set_max_line and set_max_size cut long input.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sse/sse.hpp"
#include "support/files.hpp"

namespace vantora::sse {

// Lets gtest print an SseEvent when an EXPECT_EQ fails. It is found by argument-dependent lookup
// because it sits in the event's own namespace, and it shows a missing event name as none so that
// it reads differently from an empty name.
void PrintTo(const SseEvent& e, std::ostream* os) {
  *os << "{data=" << ::testing::PrintToString(e.data) << " raw=" << ::testing::PrintToString(e.raw)
      << " event=" << (e.event ? ::testing::PrintToString(*e.event) : "none") << "}";
}

namespace {

using Events = std::vector<SseEvent>;

// Feeds the chunks, then ends the stream.
Events parse_chunks(const std::vector<std::string_view>& chunks) {
  SseParser parser;
  Events out;
  for (std::string_view c : chunks)
    parser.push(c, out);
  // finish runs after the last chunk so that a body ending without a blank line, or inside a line,
  // still yields its last event; the table's end-of-stream cases depend on it.
  for (auto& e : parser.finish())
    out.push_back(std::move(e));
  return out;
}

// The same through the view callbacks, copying each view as it is seen.
Events parse_chunks_each(const std::vector<std::string_view>& chunks) {
  SseParser parser;
  Events out;
  // The copy is made inside the callback so that the result does not depend on how long the parser
  // keeps the viewed bytes.
  auto copy = [&out](const SseEventView& v) {
    out.push_back(SseEvent{std::string(v.data), std::string(v.raw),
                           v.event ? std::optional<std::string>(*v.event) : std::nullopt});
  };
  for (std::string_view c : chunks)
    parser.push_each(c, copy);
  parser.finish_each(copy);
  return out;
}

Events parse_whole(std::string_view body) {
  return parse_chunks({body});
}

// The event name defaults to none, which the table keeps apart from an empty name, as in the bare
// event word case.
SseEvent ev(std::string data, std::string raw, std::optional<std::string> event = std::nullopt) {
  return SseEvent{std::move(data), std::move(raw), std::move(event)};
}

struct Case {
  const char* name;
  std::string body;
  Events expected;
};

// Each body is parsed whole and split every way, so every expectation here must hold for any
// chunking. Trace of bare data word after data: the line data: x gives x, then the bare data line
// appends an empty value after a newline, giving x followed by LF. raw keeps the block's lines
// joined by LF, without the blank line or any CR.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"two data lines", "data: a\ndata: b\n\n", {ev("a\nb", "data: a\ndata: b")}},
      {"event line alone", "event: ping\n\n", {ev("", "event: ping", "ping")}},
      {"comment alone", ": keep-alive\n\n", {ev("", ": keep-alive")}},
      {"id only in raw", "id: 7\ndata: x\n\n", {ev("x", "id: 7\ndata: x")}},
      {"retry and unknown fields", "retry: 3000\nfoo: bar\n\n", {ev("", "retry: 3000\nfoo: bar")}},
      {"field names are case-sensitive", "Data: x\nEVENT: y\n\n", {ev("", "Data: x\nEVENT: y")}},
      {"bare data word", "data\n\n", {ev("", "data")}},
      {"bare data word after data", "data: x\ndata\n\n", {ev("x\n", "data: x\ndata")}},
      {"empty data value", "data:\n\n", {ev("", "data:")}},
      {"one leading space removed", "data:  two\n\n", {ev(" two", "data:  two")}},
      {"no space kept whole", "data:x y\n\n", {ev("x y", "data:x y")}},
      {"colon in the value", "data: {\"a\":1}\n\n", {ev("{\"a\":1}", "data: {\"a\":1}")}},
      {"bare event word", "event\ndata: x\n\n", {ev("x", "event\ndata: x", "")}},
      {"last event line wins",
       "event: a\nevent: b\ndata: x\n\n",
       {ev("x", "event: a\nevent: b\ndata: x", "b")}},
      {"comment between data lines",
       "data: a\n: note\ndata: b\n\n",
       {ev("a\nb", "data: a\n: note\ndata: b")}},
      {"blank lines collapse", "\n\ndata: a\n\n\n\n", {ev("a", "data: a")}},
      {"nothing collected", "\n\n\n", {}},
      {"empty body", "", {}},
      {"event does not carry over",
       "event: delta\ndata: 1\n\ndata: 2\n\n",
       {ev("1", "event: delta\ndata: 1", "delta"), ev("2", "data: 2")}},
      {"CR LF line ends",
       "event: e\r\ndata: a\r\ndata: b\r\n\r\n",
       {ev("a\nb", "event: e\ndata: a\ndata: b", "e")}},
      {"lone CR stays in the value", "data: a\rb\n\n", {ev("a\rb", "data: a\rb")}},
      {"only one CR dropped", "data: a\r\r\n\n", {ev("a\r", "data: a\r")}},
      {"body ends inside a data line",
       "data: a\n\ndata: tail",
       {ev("a", "data: a"), ev("tail", "data: tail")}},
      {"body ends without blank line", "data: a\ndata: b\n", {ev("a\nb", "data: a\ndata: b")}},
      {"last byte a lone CR", "data: a\n\r", {ev("a", "data: a")}},
      {"unterminated line with trailing CRs", "data: a\r\r", {ev("a", "data: a")}},
      {"multi-byte characters",
       "data: é東☀️😀\n\n",
       {ev("é東☀️😀", "data: é東☀️😀")}},
      {"invalid UTF-8 replaced",
       "data: \xFFok\xC3\n\n",
       {ev("\uFFFDok\uFFFD", "data: \uFFFDok\uFFFD")}},
      {"the end-of-stream sequence",
       ": hi\n\nevent: message_stop\ndata: {}",
       {ev("", ": hi"), ev("{}", "event: message_stop\ndata: {}", "message_stop")}},
  };
  return table;
}

TEST(SseParser, Cases) {
  for (const Case& c : cases()) {
    EXPECT_EQ(parse_whole(c.body), c.expected) << c.name;
  }
}

// Every split into two and into three chunks gives the events of the whole.
TEST(SseParser, CasesSplitAnywhere) {
  for (const Case& c : cases()) {
    const std::string_view s = c.body;
    // i and j run over every pair with i <= j, ends included, so empty first, middle or last
    // chunks are fed too; a body of n bytes gives (n+1)(n+2)/2 splits, for example 6 for a
    // two-byte body.
    for (std::size_t i = 0; i <= s.size(); ++i) {
      for (std::size_t j = i; j <= s.size(); ++j) {
        const std::vector<std::string_view> parts = {s.substr(0, i), s.substr(i, j - i),
                                                     s.substr(j)};
        // ASSERT stops at the first failing split, so one broken case does not flood the log with
        // a failure for every split.
        ASSERT_EQ(parse_chunks(parts), c.expected) << c.name << " split at " << i << " and " << j;
        ASSERT_EQ(parse_chunks_each(parts), c.expected)
            << c.name << " (views) split at " << i << " and " << j;
      }
    }
  }
}

// Sorting gives the files a stable order, since directory_iterator yields entries in no fixed
// order.
std::vector<std::filesystem::path> sse_fixtures() {
  std::vector<std::filesystem::path> out;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(VANTORA_TEST_DATA) / "streams")) {
    if (entry.path().extension() == ".sse") out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

using test::read_file;

TEST(SseParser, FixturesSplitAtEveryByte) {
  const auto files = sse_fixtures();
  // Keeps an empty or misplaced data directory from letting the loop below pass with nothing
  // checked.
  ASSERT_GE(files.size(), 4u);
  for (const auto& path : files) {
    const std::string body = read_file(path);
    const std::string_view s = body;
    const Events whole = parse_whole(s);
    ASSERT_FALSE(whole.empty()) << path;
    // No event's raw text may begin with CR or LF, so blank lines before a block never leak into
    // raw; an empty raw passes because find_first_of then returns npos.
    for (const SseEvent& e : whole)
      EXPECT_NE(e.raw.find_first_of("\r\n"), 0u) << path;
    // Fixtures get every two-chunk split plus a one-byte-per-chunk feed; three-chunk splits are
    // left to the short table bodies, since they grow quadratically with length.
    for (std::size_t i = 0; i <= s.size(); ++i) {
      ASSERT_EQ(parse_chunks({s.substr(0, i), s.substr(i)}), whole) << path << " split at " << i;
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < s.size(); ++i)
      bytes.push_back(s.substr(i, 1));
    EXPECT_EQ(parse_chunks(bytes), whole) << path << " byte by byte";
  }
}

TEST(SseParser, FixtureEventsAreComplete) {
  // The Anthropic fixture: every block has an event line and one data line.
  const Events events = parse_whole(
      read_file(std::filesystem::path(VANTORA_TEST_DATA) / "streams/anthropic_messages.sse"));
  // Fixes the fixture's layout: 18 blocks, the first named message_start, the second a ping
  // payload, the last message_stop, and each raw equal to its event line followed by a single data
  // line.
  ASSERT_EQ(events.size(), 18u);
  EXPECT_EQ(events.front().event, "message_start");
  EXPECT_EQ(events[1].data, R"({"type": "ping"})");
  EXPECT_EQ(events.back().event, "message_stop");
  for (const SseEvent& e : events)
    EXPECT_EQ(e.raw, "event: " + *e.event + "\ndata: " + e.data);
}

TEST(SseParser, PushReturnsOnlyCompletedEvents) {
  SseParser p;
  // push returns only events whose blank line has arrived. The events a and b stay open until the
  // LF pair in the third push closes them, and that same push also completes c, so one push can
  // return several events.
  EXPECT_TRUE(p.push("data: a\n").empty());
  EXPECT_TRUE(p.push("data: b").empty());
  EXPECT_EQ(p.push("\n\ndata: c\n\n"),
            (Events{ev("a\nb", "data: a\ndata: b"), ev("c", "data: c")}));
  // Nothing follows the last blank line, so finish adds no event.
  EXPECT_TRUE(p.finish().empty());
}

TEST(SseParser, FinishRunsTheEndOfStreamSequence) {
  SseParser p;
  // The first block completes on its blank line. The second ends in a lone CR, which is not a line
  // end, so data: 2 is held until finish drops the trailing CR and emits it.
  EXPECT_TRUE(p.push("event: x\ndata: 1\n\ndata: 2\r").size() == 1);
  EXPECT_EQ(p.finish(), (Events{ev("2", "data: 2")}));
  // Afterwards it holds nothing.
  EXPECT_TRUE(p.finish().empty());
}

// --- LineBuffer -------------------------------------------------------------

struct LineCase {
  const char* name;
  std::vector<std::string_view> chunks;
  std::vector<std::string> lines;
  std::optional<std::string> last;
};

// Each case feeds its chunks, compares the completed lines, then expects finish to return the held
// remainder once and nullopt on a second call. A line ends only at LF, and a single CR just before
// that LF is stripped, even across chunks as in a CR then LF b. A UTF-8 character split across
// chunks is joined whole, while an incomplete character at the very end becomes U+FFFD.
TEST(LineBuffer, Cases) {
  const std::vector<LineCase> table = {
      {"LF lines", {"a\nb\n"}, {"a", "b"}, std::nullopt},
      {"empty lines kept", {"\n\na\n"}, {"", "", "a"}, std::nullopt},
      {"CR LF", {"a\r\nb\r\n"}, {"a", "b"}, std::nullopt},
      {"CR and LF in two chunks", {"a\r", "\nb"}, {"a"}, "b"},
      {"one CR dropped", {"a\r\r\n"}, {"a\r"}, std::nullopt},
      {"lone CR is not a line end", {"a\rb\r"}, {}, "a\rb"},
      {"finish drops every trailing CR", {"x\n", "tail\r\r\r"}, {"x"}, "tail"},
      {"finish of a lone CR is an empty line", {"x\n\r"}, {"x"}, ""},
      {"nothing left", {"x\n"}, {"x"}, std::nullopt},
      {"chunk without LF grows the line", {"ab", "cd", "e\nf"}, {"abcde"}, "f"},
      {"character split across chunks", {"\xE2", "\x82", "\xAC\n"}, {"€"}, std::nullopt},
      {"emoji split across chunks", {"\xF0\x9F", "\x98\x80", "!\n"}, {"😀!"}, std::nullopt},
      {"character cut at the end", {"ok\n\xE2\x82"}, {"ok"}, "\uFFFD"},
  };
  for (const LineCase& c : table) {
    LineBuffer b;
    std::vector<std::string> lines;
    for (std::string_view chunk : c.chunks)
      b.push(chunk, lines);
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(b.finish(), c.last) << c.name;
    EXPECT_EQ(b.finish(), std::nullopt) << c.name;
  }
}

// One chunk holds 1000 complete lines plus four bytes. pending must report just the 4 bytes of
// part, so finished lines are not kept, and the next push completes partial and empties the
// buffer.
TEST(LineBuffer, HoldsOnlyTheUnfinishedLine) {
  LineBuffer b;
  std::string chunk;
  for (int i = 0; i < 1000; ++i)
    chunk += "data: line\n";
  chunk += "part";
  EXPECT_EQ(b.push(chunk).size(), 1000u);
  EXPECT_EQ(b.pending(), 4u);
  EXPECT_EQ(b.push("ial\n"), std::vector<std::string>{"partial"});
  EXPECT_EQ(b.pending(), 0u);
}

// With a limit, a longer line keeps its first bytes and drops the rest up
// to its LF, however the stream is split; nothing beyond the limit is held.
TEST(LineBuffer, LongLinesAreCutAtTheLimit) {
  // With a limit of 4, abcdefghij becomes abcd, and xy is under the limit. klmnopq plus CR becomes
  // klmn, because the tail, CR included, is dropped up to the LF. The unterminated last-line is
  // cut to last at finish. Every split point is tried, and pending is checked after each push.
  const std::string_view stream = "abcdefghij\nxy\nklmnopq\r\nlast-line";
  const std::vector<std::string> want = {"abcd", "xy", "klmn"};
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    LineBuffer b;
    b.set_max_line(4);
    std::vector<std::string> lines;
    b.push(stream.substr(0, i), lines);
    EXPECT_LE(b.pending(), 4u);
    b.push(stream.substr(i), lines);
    EXPECT_LE(b.pending(), 4u);
    EXPECT_EQ(lines, want) << "split at " << i;
    EXPECT_EQ(b.finish(), "last") << "split at " << i;
  }
}

TEST(SseParser, EventTextIsCutAtTheLimit) {
  SseParser p;
  // A limit of 12 bytes applies to the event text. data keeps aaaa, bbbb and cc (4+1+4+1+2 = 12),
  // and raw keeps data: aaaa, a newline and d (10+1+1 = 12). The next event, ok, starts fresh
  // under the limit.
  p.set_max_size(12);
  std::vector<SseEvent> out;
  p.push("data: aaaa\ndata: bbbb\ndata: cccccccccc\n", out);
  // No blank line has come yet, so the over-long third line has not closed the cut event.
  EXPECT_TRUE(out.empty());
  p.push("\ndata: ok\n\n", out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].data, "aaaa\nbbbb\ncc");
  EXPECT_EQ(out[0].raw, "data: aaaa\nd");
  EXPECT_EQ(out[1].data, "ok");
  EXPECT_EQ(out[1].raw, "data: ok");
}

}  // namespace
}  // namespace vantora::sse
