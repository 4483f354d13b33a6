#include <algorithm>

#include <gtest/gtest.h>

#include "decode/replay.hpp"

namespace vantora::decode::testing {
namespace {

std::filesystem::path expected_path(const std::filesystem::path& body) {
  return body.parent_path() / (body.stem().string() + ".assembled.json");
}

std::string without_final_newline(std::string s) {
  while (!s.empty() && s.back() == '\n')
    s.pop_back();
  return s;
}

std::string deltas_json(const std::vector<Delta>& deltas) {
  std::string out;
  for (const Delta& d : deltas)
    out += to_json(d) + "\n";
  return out;
}

// Each fixture body, replayed whole, assembles to the message beside it.
TEST(Fixtures, AssembleToExpectedMessage) {
  const auto files = body_fixtures();
  ASSERT_EQ(files.size(), 20u);
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const Replay r = replay(format_of(path), {read_file(path)});
    EXPECT_GT(r.events, 0u);
    EXPECT_EQ(to_json(r.assembled, true), without_final_newline(read_file(expected_path(path))));
  }
}

// Streamed bodies split at every byte decode to the same deltas as whole.
TEST(Fixtures, SplitAtEveryByteDecodesTheSame) {
  for (const auto& path : body_fixtures()) {
    const Format format = format_of(path);
    if (format == Format::whole) continue;
    SCOPED_TRACE(path.filename().string());
    const std::string body = read_file(path);
    const std::string_view s = body;
    const std::string whole = deltas_json(replay(format, {s}).deltas);
    for (std::size_t i = 0; i <= s.size(); ++i) {
      ASSERT_EQ(deltas_json(replay(format, {s.substr(0, i), s.substr(i)}).deltas), whole)
          << "split at " << i;
    }
  }
}

// A few deltas of the OpenAI chat fixture in order, to pin what the assembled
// message alone cannot show (repeated model deltas, the final usage chunk).
TEST(Fixtures, OpenAiChatDeltaOrder) {
  const auto path = streams_dir() / "openai_chat.sse";
  const Replay r = replay(Format::sse, {read_file(path)});
  // 12 data events, the comment and [DONE].
  EXPECT_EQ(r.events, 14u);
  std::vector<std::string> kinds;
  for (const Delta& d : r.deltas)
    kinds.emplace_back(kind_name(kind(d)));
  const std::vector<std::string> want = {
      "response_id", "model",     "model", "reasoning",  "model", "reasoning",
      "model",       "text",      "model", "text",       "model", "tool_start",
      "model",       "tool_args", "model", "tool_start", "model", "tool_args",
      "model",       "tool_args", "model", "stop",       "model", "usage"};
  EXPECT_EQ(kinds, want);
}

}  // namespace
}  // namespace vantora::decode::testing
