// Record once, replay every run: real clients (curl) run under `vantora run`
// against a real local upstream, then again with the upstream gone, served
// from the recording.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.hpp"
#include "store/session_file.hpp"
#include "support/files.hpp"
#include "support/upstream.hpp"

namespace vantora::test {
namespace {

// Reads a recorded stream from the test data's streams directory; the same text is queued on the
// upstream and later compared with what curl saved, so a match shows the bytes passed through
// unchanged.
std::string fixture(const std::string& name) {
  return read_file(std::filesystem::path(VANTORA_TEST_DATA) / "streams" / name);
}

// A stream body in the pieces an upstream writes it in: one event (or line)
// at a time.
Script stream(const std::string& body, const std::string& content_type) {
  Script s;
  s.headers = {{"content-type", content_type}};
  // NDJSON lines end with one newline and SSE events end with a blank line, so the content type
  // decides where each chunk ends.
  const std::string separator = content_type == "application/x-ndjson" ? "\n" : "\n\n";
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find(separator, start);
    // Each chunk keeps its separator, and a tail with no separator becomes the last chunk. For
    // example, "a\n\nb" with "\n\n" gives "a\n\n" and then "b"; an empty body gives no chunks.
    end = end == std::string::npos ? body.size() : end + separator.size();
    s.chunks.push_back({body.substr(start, end - start), nullptr});
    start = end;
  }
  return s;
}

// One request the client script makes, together with the answer the upstream is scripted to give
// it.
struct Call {
  std::string name;          // the output file's name
  std::string url;           // with the environment variable run sets
  std::string body;          // JSON
  std::string fixture_file;  // the answer's body; empty for the 429
};

// Entry order matters. The upstream gets one script per entry, queued in this order, and the
// script runs curl for each entry in the same order. So exchange i of each session belongs to
// entry i, and the checks at the end rely on that: index 0 is openai, 1 is anthropic and 4 is the
// 429.
const Call kCalls[] = {
    {"openai", "$OPENAI_BASE_URL/chat/completions",
     R"({"model":"deepseek-reasoner","stream":true,"messages":[{"role":"user","content":"weather?"}]})",
     "openai_chat.sse"},
    {"anthropic", "$ANTHROPIC_BASE_URL/v1/messages",
     R"({"model":"claude-sonnet-4-5","stream":true,"max_tokens":64,"messages":[{"role":"user","content":"time?"}]})",
     "anthropic_messages.sse"},
    {"gemini",
     "$GOOGLE_GEMINI_BASE_URL/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse",
     R"({"contents":[{"role":"user","parts":[{"text":"forecast?"}]}]})", "gemini.sse"},
    {"ollama", "$OLLAMA_HOST/api/chat",
     R"({"model":"qwen3:8b","messages":[{"role":"user","content":"weather?"}]})",
     "ollama_chat.ndjson"},
    {"limited", "$OPENAI_BASE_URL/responses", R"({"model":"gpt-4o","input":"hi"})", ""},
};

// The command run under `vantora run`: every call through curl, each answer's
// body and head saved under `out`.
std::string client_script(const std::filesystem::path& out) {
  // With set -e a failing curl ends the shell with a nonzero status, so wait() returning 0 means
  // every call completed; curl without -f still exits 0 on the 429.
  std::string script = "set -e; ";
  for (const auto& c : kCalls) {
    // Paths, headers and body sit in single quotes, so no body may contain one. The URL sits in
    // double quotes so the shell expands the base-URL variable that run sets.
    script += "curl -s -o '" + (out / (c.name + ".body")).string() + "' -D '" +
              (out / (c.name + ".head")).string() +
              "' -H 'content-type: application/json' -H 'authorization: Bearer sk-test' --data '" +
              c.body + "' \"" + c.url + "\"; ";
  }
  return script;
}

// A failed read adds a test failure but still returns the exchanges collected before it.
std::vector<store::Exchange> read_session(const std::filesystem::path& path) {
  std::vector<store::Exchange> out;
  auto r = store::read_session_file(path.string(),
                                    [&](store::Exchange&& e) { out.push_back(std::move(e)); });
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return out;
}

// The value of a header in a saved head ("" when absent).
std::string head_value(const std::string& head, const std::string& name) {
  // A lowercased copy finds the name in any case. The value is then cut from the original head at
  // the same offset, since tolower keeps every byte in place.
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The leading "\n" anchors the name to the start of a header line, so a match inside another
  // header's value does not count.
  const auto at = lower.find("\n" + name + ":");
  if (at == std::string::npos) return {};
  // The offset skips the "\n" and ":" around the name. For "\nretry-after: 7\r", at + 11 + 2 lands
  // on the space and find_first_not_of moves to "7".
  const auto start = head.find_first_not_of(' ', at + name.size() + 2);
  // The value ends at the CR of the CRLF line ending; with no CR, the length wraps and substr
  // takes the rest of the head.
  return head.substr(start, head.find('\r', start) - start);
}

TEST_F(Cli, ARecordingReplaysByteIdenticalAndDecodesTheSame) {
  // Held in an optional so the upstream can be destroyed between the recording and the replay.
  std::optional<Upstream> upstream(std::in_place);
  for (const auto& c : kCalls) {
    // An empty fixture name marks the rate-limited call. It gets a JSON 429 plus a retry-after
    // header, which the replayed head must still carry.
    if (c.fixture_file.empty()) {
      Script limited =
          Script::text(429, R"({"error":{"type":"rate_limit_error","message":"slow down"}})",
                       "application/json");
      limited.headers.push_back({"retry-after", "7"});
      upstream->push(limited);
    } else {
      upstream->push(stream(fixture(c.fixture_file), c.fixture_file.ends_with(".ndjson")
                                                         ? "application/x-ndjson"
                                                         : "text/event-stream"));
    }
  }
  // All four prefixes point at the one upstream, which answers from its queue in push order.
  const std::string base = upstream->base_url();
  const auto config_path = dir / "routes.json";
  write_file(config_path, R"({"bind": "127.0.0.1", "port": 0, "routes": [)"
                          R"({"prefix": "openai", "upstream": ")" +
                              base + R"("}, {"prefix": "anthropic", "upstream": ")" + base +
                              R"("}, {"prefix": "gemini", "upstream": ")" + base +
                              R"("}, {"prefix": "ollama", "upstream": ")" + base + R"("}]})");
  const auto recording = dir / "llm.vantora";
  std::filesystem::create_directories(dir / "recorded");
  std::filesystem::create_directories(dir / "replayed");

  Child record({"run", "--record", recording.string(), "--config", config_path.string(), "--", "sh",
                "-c", client_script(dir / "recorded")});
  ASSERT_EQ(record.wait(), 0) << record.err();
  upstream.reset();  // nothing answers at the recorded address any more

  const auto again = dir / "again.vantora";
  // The replay also records to a second file, so the two sessions can be compared exchange by
  // exchange.
  Child replay({"run", "--replay", recording.string(), "--record", again.string(), "--config",
                config_path.string(), "--", "sh", "-c", client_script(dir / "replayed")});
  ASSERT_EQ(replay.wait(), 0) << replay.err();

  for (const auto& c : kCalls) {
    SCOPED_TRACE(c.name);
    const std::string recorded = read_file(dir / "recorded" / (c.name + ".body"));
    // The replayed bytes must equal the recorded ones for every call, including the 429 body.
    EXPECT_EQ(read_file(dir / "replayed" / (c.name + ".body")), recorded);
    if (!c.fixture_file.empty()) {
      EXPECT_EQ(recorded, fixture(c.fixture_file));
    }
  }
  EXPECT_EQ(head_value(read_file(dir / "replayed" / "limited.head"), "retry-after"), "7");

  const auto first = read_session(recording);
  const auto second = read_session(again);
  ASSERT_EQ(first.size(), std::size(kCalls));
  ASSERT_EQ(second.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(first[i].path);
    EXPECT_EQ(second[i].path, first[i].path);
    EXPECT_EQ(second[i].status, first[i].status);
    EXPECT_EQ(second[i].state, first[i].state);
    // Comparing the assembled results checks that both sessions decoded their streams the same
    // way, not just that the bytes match.
    EXPECT_EQ(second[i].assembled, first[i].assembled);
  }
  EXPECT_EQ(first[0].assembled.tool_calls.size(), 2u) << "the OpenAI stream calls tools";
  EXPECT_FALSE(first[1].assembled.reasoning.empty()) << "the Anthropic stream thinks";
  EXPECT_EQ(first[4].status, 429);
}

}  // namespace
}  // namespace vantora::test
