// Session files read back: both versions to the same records, each bad file
// refused with one line saying why, caps applied whatever the file holds, ids
// of the session's own, and memory bounded by what is kept, not by the file.

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "store/exchange.hpp"
#include "store/session_file.hpp"
#include "support/files.hpp"

namespace vantora::store {
namespace {

// A record with every member set, as the recorder fills them.
Exchange filled(std::uint64_t id, std::string body = "{\"model\":\"m\"}") {
  // Every member gets a value that differs from its default, so a member the writer or reader
  // skips shows up as a mismatch. The strings mix quotes, backslashes, multi-byte characters and
  // raw bytes, so the escaping is exercised as well.
  Exchange e;
  e.id = id;
  e.started_at = 1700000000123;
  e.method = "POST";
  e.path = "/openai/v1/chat/completions";
  e.route = "/openai";
  e.upstream_url = "https://api.example/v1/chat/completions?key=\xE2\x80\xA2";
  e.request_model = "m";
  e.request_stream = true;
  e.request_tools = 2;
  e.request_headers = {{"content-type", "application/json"}, {"x-note", "line \"one\"\\"}};
  e.request_body = std::move(body);
  e.state = State::error;
  e.status = 200;
  e.content_type = "text/event-stream";
  e.response_headers = {{"content-type", "text/event-stream"}};
  e.error = "stream ended early";
  e.timing.ttfb_ms = 1.5;
  e.timing.ttft_ms = 2.25;
  e.timing.last_token_ms = 9.0;
  e.timing.total_ms = 10.0;
  e.timing.max_gap_ms = 3.5;
  e.timing.chunks = 4;
  e.timing.events = 5;
  e.timing.bytes = 600;
  e.timing.output_chars = 12;
  e.assembled.model = "m-1";
  e.assembled.text = "Héllo \xF0\x9F\x98\x80";
  e.assembled.reasoning = "think";
  // The second call has no id and empty arguments, so an absent optional must read back as absent
  // rather than as an empty string.
  e.assembled.tool_calls = {{0, "call_1", "get", "{\"a\":1}"}, {3, std::nullopt, "x", ""}};
  e.assembled.usage.input_tokens = 7;
  e.assembled.usage.output_tokens = 3;
  e.assembled.stop_reason = "length";
  e.assembled.errors = {"overloaded"};
  e.assembled.cut_chars = 42;
  e.assembled.response_id = "msg_1";
  e.assembled.notes = {"prompt filter: hate safe"};
  e.assembled.timings.latency_ms = 812.5;
  e.assembled.timings.predicted_tokens = 9;
  // The blocks mix present and absent optional members, empty and non-empty citation lists, and an
  // empty raw payload.
  e.assembled.blocks = {
      {0, "thinking", std::nullopt, std::nullopt, 0, 0, {}, ""},
      {1, "web_search_tool_result", "srv_1", std::nullopt, 0, 5, {}, "[{\"url\":\"u\"}]"},
      {2, "text", std::nullopt, std::nullopt, 0, 5, {{"c", "https://u", "T", 0}, {}}, ""}};
  e.assembled.audio = {4800, 0.1};
  e.frames = {{1.5, "data: {\"a\":1}"}, {2.25, "data: [DONE]"}};
  e.frames_dropped = 3;
  e.request_body_truncated = true;
  e.request_body_sha256 = std::string(64, 'a');
  e.request_body_canonical_sha256 = std::string(64, 'b');
  // The explicit length 4 keeps the embedded zero byte, which a plain literal would end at. The
  // chunk is not text, so it has to survive the writer's encoding.
  e.body_chunks = {{1.5, "data: {\"a\":1}\n\n"}, {2.25, std::string("\xFF\0\x80z", 4)}};
  e.body_chunks_cut = true;
  e.marks = {{2.25, 5}, {9.0, 7}};
  e.seq = 4;
  e.refusals = 0;
  return e;
}

// Version 1 is a single JSON object whose exchanges array holds every record. Odd positions are
// written indented (the second argument of to_json), so one file carries both layouts.
std::string v1_text(const std::vector<Exchange>& all) {
  std::string out = "{\"vantora_session\": 1, \"exported_at\": 1700000000999, \"exchanges\": [";
  for (std::size_t i = 0; i < all.size(); ++i)
    out += (i ? ",\n " : "") + to_json(all[i], i % 2 == 1);
  return out + "]}\n";
}

// Version 2 is a header object on its own line, then one compact record per line, each ended by a
// line break.
std::string v2_text(const std::vector<Exchange>& all) {
  std::string out = "{\"vantora_session\":2,\"exported_at\":1700000000999}\n";
  for (const auto& e : all)
    out += to_json(e) + "\n";
  return out;
}

// Holds the reader's summary together with the records its callback received, in the order they
// were handed over.
struct Read {
  Result<SessionRead> result;
  std::vector<Exchange> exchanges;
};

// Reads from text already in memory. Each exchange is moved into the vector as soon as the reader
// hands it over. The byte limit defaults to kMaxSessionBytes.
Read read_text(std::string_view text, std::uint64_t max_bytes = kMaxSessionBytes) {
  std::vector<Exchange> got;
  auto r = read_session(
      text, [&](Exchange&& e) { got.push_back(std::move(e)); }, max_bytes);
  return {std::move(r), std::move(got)};
}

// The same as read_text, but read_session_file opens and reads the path itself, so file errors and
// the size check on disk are covered.
Read read_path(const std::filesystem::path& p, std::uint64_t max_bytes = kMaxSessionBytes) {
  std::vector<Exchange> got;
  auto r = read_session_file(
      p.string(), [&](Exchange&& e) { got.push_back(std::move(e)); }, max_bytes);
  return {std::move(r), std::move(got)};
}

// Resident memory of this process now.
std::uint64_t rss_bytes() {
  // The second field of /proc/self/statm is the number of resident pages.
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long size = 0, resident = 0;
  if (f) {
    // If the file cannot be opened or parsed, the result is 0, which keeps later "less than"
    // checks from failing on a bogus baseline.
    if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  // Pages are multiplied by the system page size to give bytes. For example, 2,000 pages of 4,096
  // bytes come to 8,192,000 bytes.
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Set under AddressSanitizer or ThreadSanitizer, detected through the GCC macros or through
// clang's __has_feature. It is used to skip the resident-memory bound below.
constexpr bool kSanitizedHeap = true;  // freed memory is held back in quarantine
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizedHeap = true;
#else
constexpr bool kSanitizedHeap = false;
#endif
#else
constexpr bool kSanitizedHeap = false;
#endif

// A full record, a refused record and an all-default record are each written compact and indented.
// Each must read back equal to the original and must serialise again to the same compact text.
TEST(ExchangeJson, WhatIsWrittenReadsBackTheSame) {
  ExchangeReader reader;
  Exchange refused;
  refused.id = 9;
  refused.method = "OPTIONS";
  refused.path = "/v1/chat";
  refused.state = State::refused;
  refused.status = 403;
  refused.error = "origin not allowed";
  refused.refusals = 12;
  // Exchange{} checks that a record with every member at its default survives the round trip.
  for (const Exchange& e : {filled(5), refused, Exchange{}}) {
    for (bool indented : {false, true}) {
      auto back = reader.read(to_json(e, indented));
      ASSERT_TRUE(back.ok()) << back.error().message;
      EXPECT_EQ(back.value(), e);
      EXPECT_EQ(to_json(back.value()), to_json(e));
    }
  }
}

// When request_body_truncated is absent, the reader infers it from the body ending in the
// truncation marker. When the member is present it wins in both directions: the marker with false
// gives false, and a plain body with true gives true.
TEST(ExchangeJson, ACutRequestBodyIsKnownAlsoFromFilesWrittenBeforeTheMember) {
  ExchangeReader reader;
  struct Case {
    std::string json;
    bool truncated;
  };
  // Inside this raw string, the backslash sequences are JSON escapes that the reader decodes, so
  // the marker it sees follows a real line break.
  const std::string cut = R"(x\n\u2026 [truncated, 2000000 bytes total])";
  const Case cases[] = {
      {R"({"request_body":")" + cut + R"("})", true},
      {R"({"request_body":"plain"})", false},
      {R"({"request_body":")" + cut + R"(","request_body_truncated":false})", false},
      {R"({"request_body":"x","request_body_truncated":true})", true},
  };
  for (const auto& c : cases) {
    auto e = reader.read(c.json);
    ASSERT_TRUE(e.ok()) << e.error().message;
    EXPECT_EQ(e.value().request_body_truncated, c.truncated) << c.json;
  }
}

// Ids above 2^53 (1<<60 and the largest uint64) cannot be held exactly by a double. Duplicates and
// out-of-order ids check that the file's ids are ignored. The 1.5-chunk body forces a record
// across a read boundary.
TEST(SessionFile, BothVersionsReadToTheSameExchangesWithIdsOfTheirOwn) {
  // Ids a page cannot hold exactly, out of order, and one record larger than
  // a read chunk so that a file's exchanges cross chunk boundaries.
  const std::vector<Exchange> saved = {
      filled(1ULL << 60), filled(41),
      filled(18446744073709551615ULL, std::string(kSessionChunkBytes * 3 / 2, 'b')), filled(41)};
  test::TempDir dir;
  const std::string v1 = v1_text(saved);
  const std::string v2 = v2_text(saved);
  test::write_file(dir / "v1.json", v1);
  test::write_file(dir / "v2.jsonl", v2);

  // Text and file reads of both versions must agree. Each Read is heap-allocated here and adopted
  // by the unique_ptr at the top of its iteration.
  for (auto* r : {new Read(read_text(v1)), new Read(read_text(v2)),
                  new Read(read_path(dir / "v1.json")), new Read(read_path(dir / "v2.jsonl"))}) {
    const std::unique_ptr<Read> owned(r);
    ASSERT_TRUE(r->result.ok()) << r->result.error().message;
    EXPECT_EQ(r->result->exported_at, 1700000000999u);
    EXPECT_EQ(r->result->exchanges, saved.size());
    EXPECT_FALSE(r->result->truncated);
    ASSERT_EQ(r->exchanges.size(), saved.size());
    for (std::size_t i = 0; i < saved.size(); ++i) {
      Exchange want = saved[i];
      // The reader numbers records 1, 2, 3 and so on in file order. So 1<<60 becomes 1, the two
      // 41s become 2 and 4, and the largest uint64 becomes 3.
      want.id = i + 1;
      EXPECT_EQ(r->exchanges[i], want) << "exchange " << i;
    }
  }
  // The version in the summary is the one the header declared.
  EXPECT_EQ(read_text(v1).result->version, 1u);
  EXPECT_EQ(read_text(v2).result->version, 2u);
}

TEST(SessionFile, ALastLineCutOffIsLeftOutAndSaidSo) {
  const std::vector<Exchange> saved = {filled(1), filled(2), filled(3)};
  const std::string whole = v2_text(saved);
  const std::string cut = whole.substr(0, whole.size() - 40);
  for (const std::string& text : {cut, cut.substr(0, cut.rfind('\n') + 2)}) {
    auto r = read_text(text);
    ASSERT_TRUE(r.result.ok()) << r.result.error().message;
    EXPECT_TRUE(r.result->truncated);
    EXPECT_EQ(r.exchanges.size(), 2u);
  }
  // A whole last line without its line break is read.
  auto unbroken = read_text(whole.substr(0, whole.size() - 1));
  ASSERT_TRUE(unbroken.result.ok());
  EXPECT_FALSE(unbroken.result->truncated);
  EXPECT_EQ(unbroken.exchanges.size(), 3u);
  // A broken line in the middle is an error, not a cut.
  std::string middle = whole;
  middle.erase(middle.find('\n', middle.find('\n') + 1) - 5, 5);
  auto broken = read_text(middle);
  ASSERT_FALSE(broken.result.ok());
  EXPECT_EQ(broken.result.error().message,
            std::string(kNotASession) + "line 2: not valid JSON (not one whole object)");
}

// Every case must be refused, and its message must begin with kNotASession and the expected
// reason. Some expectations are only prefixes, because the parser's detail after "not valid JSON
// (" varies.
TEST(SessionFile, EveryBadFileGetsOneLineSayingWhy) {
  const std::string n(kNotASession);
  // This prefix is 34 bytes long, so the first byte after it is at offset 34.
  const std::string v1 = R"({"vantora_session":1,"exchanges":[)";
  const std::string v2 = "{\"vantora_session\":2}\n";
  struct Case {
    std::string text;
    std::string error;
  };
  // Empty input and 4,096 zero bytes give the same complaint. The header must be the first member
  // of a top-level object, so a later or wrapped vantora_session is refused.
  const Case cases[] = {
      {"", n + "it does not begin with {\"vantora_session\": N, ...}"},
      {std::string(4096, '\0'), n + "it does not begin with {\"vantora_session\": N, ...}"},
      {R"({"exchanges":[],"vantora_session":1})",
       n + "it does not begin with {\"vantora_session\": N, ...}"},
      {"[" + v1 + "]}]", n + "it does not begin with {\"vantora_session\": N, ...}"},
      {R"({"vantora_session":3,"exchanges":[]})",
       n + "vantora_session: version 3 is not supported (this program reads versions 1 and 2)"},
      {R"({"vantora_session":99999999999999999999999})",
       n + "vantora_session: expected a version number"},
      {R"({"vantora_session":"1","exchanges":[]})",
       n + "vantora_session: expected a version number"},
      {R"({"vantora_session":1.5,"exchanges":[]})",
       n + "vantora_session: expected a version number"},
      {v1 + R"({"id":1},{"id":2)", n + "it ends before its last exchange (cut short?)"},
      {v1 + "{}", n + "it ends before its last exchange (cut short?)"},
      {v1 + "{} {}]}", n + "not valid JSON (',' or ']' expected at byte 37)"},
      {v1 + "]} {}", n + "not valid JSON (nothing more expected at byte 37)"},
      {R"({"vantora_session":1,"exchanges":{}})", n + "exchanges: expected an array"},
      {R"({"vantora_session":1,"exchanges":[],"exchanges":[]})", n + "exchanges: given twice"},
      {R"({"vantora_session":1,"exported_at":"x","exchanges":[]})",
       n + "exported_at: expected a non-negative integer"},
      {v1 + R"({"id":1,,}]})", n + "exchange 1, members: not valid JSON ("},
      {v1 + R"({},{"method":42}]})", n + "exchange 2, method: expected a string"},
      {v1 + R"({"frames":[],"frames":[]}]})", n + "exchange 1, frames: given twice"},
      {v1 + R"({"body_chunks":[{"t_ms":1,"b64":"!!"}]}]})",
       n + "exchange 1, body_chunks.b64: not valid base64"},
      {v1 + R"({"body_chunks":[{"t_ms":1,"text":"a","b64":"YQ=="}]}]})",
       n + "exchange 1, body_chunks: each chunk needs exactly one of text and b64"},
      {v1 + R"({"assembled":{"text":"a","text":"b"}}]})", n + "exchange 1, text: given twice"},
      {v1 + R"({"assembled":{"blocks":[{"index":4294967296}]}}]})",
       n + "exchange 1, blocks.index: expected a non-negative integer in range"},
      {v1 + R"({"assembled":{"blocks":[{"citations":[{"at":"x"}]}]}}]})",
       n + "exchange 1, citations.at: expected a non-negative integer"},
      {v1 + R"({"assembled":{"timings":{"latency_ms":"x"}}}]})",
       n + "exchange 1, timings.latency_ms: expected a number"},
      {v1 + R"({"assembled":{"notes":[1]}}]})",
       n + "exchange 1, assembled.notes: expected a string"},
      {v1 + R"({"assembled":{"audio":{"bytes":1,"bytes":2}}}]})",
       n + "exchange 1, bytes: given twice"},
      {v1 + R"({"timing":{"chunks":-1}}]})",
       n + "exchange 1, timing.chunks: expected a non-negative integer"},
      {v1 + R"({"state":"odd\nline"}]})", n + "exchange 1, state: unknown state \"odd\\nline\""},
      {v1 + R"({"request_headers":[["a","b","c"]]}]})",
       n + "exchange 1, request_headers: expected [name, value] pairs"},
      {v1 + "{\"method\":\"\xFF\"}]}",
       n + "exchange 1, not valid JSON (The input is not valid UTF-8)"},
      {v2 + "{\"id\":1}\n{\"id\":true}\n", n + "line 3, id: expected a non-negative integer"},
      {v2 + "{\"id\":1} {\"id\":2}\n", n + "line 2: not valid JSON (not one whole object)"},
      {v2 + "[]\n", n + "line 2, members: expected an object"},
      {"{\"vantora_session\":2,\"exported_at\":1", n + "it ends before its first line does"},
      {"{\"vantora_session\":2,\"exported_at\":-1}\n",
       n + "exported_at: expected a non-negative integer"},
  };
  for (const auto& c : cases) {
    auto r = read_text(c.text);
    // The wanted message is printed on failure because there is no message to show when the read
    // unexpectedly succeeds.
    ASSERT_FALSE(r.result.ok()) << c.error;
    const std::string& got = r.result.error().message;
    EXPECT_TRUE(got.starts_with(c.error)) << "got: " << got << "\nwanted: " << c.error;
    // Every message must be a single line, even when the input contains an escaped line break (the
    // odd state case).
    EXPECT_EQ(got.find('\n'), std::string::npos) << got;
  }

  // Over the limit, as text and as a file, before anything is parsed.
  const std::string big = v2 + std::string(2000, ' ');
  EXPECT_EQ(read_text(big, 1000).result.error().message, n + "larger than 1000 bytes");
  test::TempDir dir;
  test::write_file(dir / "big", big);
  EXPECT_EQ(read_path(dir / "big", 1000).result.error().message, n + "larger than 1000 bytes");
  // File-system failures use a "Cannot read <path>: <system message>" form without the
  // kNotASession prefix.
  EXPECT_EQ(read_path(dir / "missing").result.error().message,
            "Cannot read " + (dir / "missing").string() + ": No such file or directory");
  EXPECT_EQ(read_path(dir.path()).result.error().message,
            "Cannot read " + dir.path().string() + ": Is a directory");
}

// A single v1 exchange carries more frames, marks, blocks and notes than the caps allow. Each list
// must stop exactly at its cap.
TEST(SessionFile, FramesAndMarksAreCappedWhateverTheFileHolds) {
  std::string frames;
  // Each frame's raw text is "f" followed by its index, so the test can tell which frames were
  // kept.
  for (std::size_t i = 0; i < kMaxFrames + 5; ++i)
    frames += (i ? "," : "") + std::string(R"({"t_ms":1,"raw":"f)") + std::to_string(i) + "\"}";
  std::string marks;
  for (std::size_t i = 0; i < kMaxMarks + 3; ++i)
    marks += (i ? "," : "") + std::string(R"({"t_ms":1,"chars":2})");
  std::string blocks;
  for (std::size_t i = 0; i < decode::kMaxBlocks + 1; ++i)
    blocks += (i ? "," : "") + std::string(R"({"index":1})");
  std::string notes;
  for (std::size_t i = 0; i < decode::kMaxNotes + 1; ++i)
    notes += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  const std::string text = R"({"vantora_session":1,"exchanges":[{"frames":[)" + frames +
                           R"(],"frames_dropped":2,"marks":[)" + marks +
                           R"(],"assembled":{"blocks":[)" + blocks + R"(],"notes":[)" + notes +
                           "]}}]}";
  auto r = read_text(text);
  ASSERT_TRUE(r.result.ok()) << r.result.error().message;
  ASSERT_EQ(r.exchanges.size(), 1u);
  const Exchange& e = r.exchanges[0];
  ASSERT_EQ(e.frames.size(), kMaxFrames);
  // The frames kept are the first kMaxFrames, so the last one kept is f(kMaxFrames-1).
  EXPECT_EQ(e.frames.back().raw, "f" + std::to_string(kMaxFrames - 1));
  EXPECT_EQ(e.frames_dropped, 7u) << "the 2 the file counted and the 5 left out";
  EXPECT_EQ(e.marks.size(), kMaxMarks);
  EXPECT_EQ(e.assembled.blocks.size(), decode::kMaxBlocks);
  EXPECT_EQ(e.assembled.notes.size(), decode::kMaxNotes);
}

// resize_file extends an empty file with zeros, which on file systems that support it need no data
// blocks.
TEST(SessionFile, ASparseFileOfZerosIsRefusedAtOnceWithoutReadingIt) {
  test::TempDir dir;
  struct Case {
    std::string name;
    std::uint64_t size;
    std::string error;
  };
  // The 2 GiB file is refused on size alone, with the limit given in MiB. The file just under the
  // limit is refused from its first bytes, because zeros are not the header.
  const Case cases[] = {
      {"over-limit", 2ULL << 30, std::string(kNotASession) + "larger than 1024 MiB"},
      {"under-limit", kMaxSessionBytes - 1,
       std::string(kNotASession) + "it does not begin with {\"vantora_session\": N, ...}"},
  };
  for (const auto& c : cases) {
    const auto path = dir / c.name;
    test::write_file(path, "");
    std::filesystem::resize_file(path, c.size);
    const std::uint64_t before = rss_bytes();
    const auto start = std::chrono::steady_clock::now();
    auto r = read_path(path);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.result.ok()) << c.name;
    EXPECT_EQ(r.result.error().message, c.error);
    // Resident memory may grow by less than 50 MiB (50 << 20) and the read must finish within 10
    // seconds, so neither file is loaded in full.
    EXPECT_LT(rss_bytes(), before + (50 << 20)) << c.name;
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
  }
}

TEST(SessionFile, AFileIsReadOneExchangeAtATime) {
  // Sanitizer quarantine keeps freed bodies resident, which would break the peak bound.
  if (kSanitizedHeap) GTEST_SKIP() << "the sanitizer's heap keeps freed memory";
  // 48 exchanges of 1 MiB each: read from the file and let go one by one,
  // the process never holds more than a few of them.
  constexpr int kCount = 48;
  test::TempDir dir;
  {
    std::vector<Exchange> saved;
    for (int i = 0; i < kCount; ++i)
      saved.push_back(filled(i, std::string(1 << 20, static_cast<char>('a' + i % 26))));
    test::write_file(dir / "big.json", v1_text(saved));
    test::write_file(dir / "big.jsonl", v2_text(saved));
  }
  for (const char* name : {"big.json", "big.jsonl"}) {
    const std::uint64_t before = rss_bytes();
    std::uint64_t peak = before;
    std::uint64_t seen = 0;
    auto r = read_session_file((dir / name).string(), [&](Exchange&& e) {
      ++seen;
      EXPECT_EQ(e.request_body.size(), 1u << 20);
      // Memory is sampled inside each callback, while one record is alive.
      peak = std::max(peak, rss_bytes());
    });
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(seen, static_cast<std::uint64_t>(kCount));
    // A peak below 16 MiB above the baseline allows only a few 1 MiB records to be held at once,
    // against about 48 MiB for the whole file.
    EXPECT_LT(peak - before, std::uint64_t{16} << 20) << name;
  }
}

}  // namespace
}  // namespace vantora::store
