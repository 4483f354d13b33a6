// Memory bounds in bytes: a kept raw event is cut at 256 KiB (the decoder
// still sees all of it), and the store keeps its recorded text within a byte
// budget by evicting the oldest finished exchanges first.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/json/parse.hpp>

#include "store/recorder.hpp"
#include "store/store.hpp"

namespace vantora::store {
namespace {

using Clock = std::chrono::steady_clock;

proxy::RequestInfo request() {
  proxy::RequestInfo info;
  info.method = "POST";
  info.path = "/openai/v1/chat/completions";
  info.upstream_url = "https://api.example/v1/chat/completions";
  info.route = "openai";
  return info;
}

// Bytes of recorded text the store holds now, summed over its records.
std::uint64_t held_bytes(const Store& store) {
  std::uint64_t sum = 0;
  for (const auto& s : store.list()) {
    if (auto e = store.get(s.id)) sum += e->kept_bytes.value;
  }
  return sum;
}

const text::HeaderPairs kSseHead = {{"content-type", "text/event-stream"}};

std::string chat_event(const std::string& content) {
  return R"(data: {"choices":[{"index":0,"delta":{"content":")" + content + "\"}}]}\n\n";
}

TEST(Budget, AHugeRawEventIsKeptCutWithANoteButDecodedWhole) {
  auto store = Store::create(kAppCapacity);
  const std::string content(300 * 1024, 'a');
  const std::string event = chat_event(content);
  auto r = Recorder::start(store, request(), Clock::now());
  r.on_headers(200, kSseHead);
  r.on_chunk(event);
  r.finish(proxy::Outcome::completed());

  const auto e = store->get(r.id());
  ASSERT_TRUE(e);
  ASSERT_EQ(e->frames.size(), 1u);
  const std::string raw = e->frames[0].raw.str();
  const std::string whole =
      event.substr(0, event.size() - 2);  // the raw lines, without the blank line
  const std::string note =
      "\n… [cut: " + std::to_string(whole.size() - kMaxFrameBytes) + " more bytes not kept]";
  EXPECT_EQ(raw, whole.substr(0, kMaxFrameBytes) + note);
  EXPECT_EQ(e->assembled.text, content) << "the decoder saw the whole event";

  // An NDJSON line is cut the same way; a small one is kept as it is.
  auto n = Recorder::start(store, request(), Clock::now());
  n.on_headers(200, {{"content-type", "application/x-ndjson"}});
  n.on_chunk(std::string(kMaxFrameBytes + 10, 'x') + "\n{\"small\":1}\n");
  n.finish(proxy::Outcome::completed());
  const auto ne = store->get(n.id());
  ASSERT_EQ(ne->frames.size(), 2u);
  EXPECT_EQ(ne->frames[0].raw.str(),
            std::string(kMaxFrameBytes, 'x') + "\n… [cut: 10 more bytes not kept]");
  EXPECT_EQ(ne->frames[1].raw.str(), "{\"small\":1}");
}

TEST(Budget, OverTheByteBudgetTheOldestFinishedExchangesGoFirst) {
  constexpr std::uint64_t kBudget = 1024 * 1024;
  auto store = Store::create(kAppCapacity, kBudget);
  const std::string event = chat_event(std::string(200 * 1024, 'b'));

  // The oldest one is still streaming: it is kept, whatever its size.
  auto streaming = Recorder::start(store, request(), Clock::now());
  streaming.on_headers(200, kSseHead);
  streaming.on_chunk(event);

  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 8; ++i) {
    auto r = Recorder::start(store, request(), Clock::now());
    r.on_headers(200, kSseHead);
    r.on_chunk(event);
    r.finish(proxy::Outcome::completed());
    ids.push_back(r.id());
    EXPECT_LE(held_bytes(*store), kBudget) << "after exchange " << i;
  }
  EXPECT_TRUE(store->get(streaming.id())) << "a streaming exchange is never evicted for bytes";
  EXPECT_FALSE(store->get(ids.front())) << "the oldest finished one went first";
  EXPECT_TRUE(store->get(ids.back()));
  const auto list = store->list();
  EXPECT_LT(list.size(), 9u);
  EXPECT_GE(list.size(), 2u);

  // What is held counts every kept frame and the assembled text.
  for (const auto& s : list) {
    const auto e = store->get(s.id);
    ASSERT_TRUE(e);
    std::uint64_t frames = 0;
    for (const auto& f : e->frames)
      frames += f.raw.size();
    EXPECT_GE(e->kept_bytes.value, frames + e->assembled.text_bytes());
  }
}

}  // namespace
}  // namespace vantora::store

namespace vantora::store {
namespace {

std::vector<EventPtr> received(Subscription& sub) {
  std::vector<EventPtr> out;
  while (auto r = sub.try_recv()) {
    if (auto* e = std::get_if<EventPtr>(&*r)) out.push_back(*e);
  }
  return out;
}

TEST(Budget, AnAnswerPastTheAssembledLimitKeepsAPrefixCountsTheRestAndStaysWhole) {
  // An odd limit, so that the cut falls inside a two-byte character.
  constexpr std::uint64_t kLimit = 64 * 1024 + 1;
  auto store = Store::create(kAppCapacity, StoreLimits{.max_assembled_bytes = kLimit});
  auto sub = store->subscribe();
  std::string piece;
  for (int i = 0; i < 500; ++i)
    piece += "\xC3\xA9";  // é: 1000 bytes, 500 characters
  constexpr int kEvents = 100;

  auto r = Recorder::start(store, request(), Clock::now());
  r.on_headers(200, kSseHead);
  for (int i = 0; i < kEvents; ++i)
    r.on_chunk(chat_event(piece));
  r.on_chunk(R"(data: {"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":50000}})"
             "\n\ndata: [DONE]\n\n");
  r.finish(proxy::Outcome::completed());

  const auto e = store->get(r.id());
  ASSERT_TRUE(e);
  const std::string& text = e->assembled.text;
  EXPECT_EQ(text.size(), kLimit - 1) << "cut at the character boundary below the limit";
  std::string answer;
  for (int i = 0; i < kEvents; ++i)
    answer += piece;
  EXPECT_TRUE(answer.starts_with(text));
  const std::uint64_t total_chars = kEvents * 500;
  EXPECT_EQ(e->assembled.cut_chars, total_chars - text.size() / 2);
  EXPECT_EQ(e->timing.output_chars, total_chars) << "timing counts every character";
  EXPECT_EQ(e->assembled.usage.output_tokens, 50000u) << "later deltas of other kinds still apply";
  EXPECT_GE(e->kept_bytes.value, text.size()) << "the kept text counts toward the budget";

  // Live deltas carry only what was kept; the usage after the cut still goes out.
  std::string published;
  bool usage_seen = false;
  for (const auto& ev : received(sub)) {
    const auto* d = std::get_if<ProxyEvent::Delta>(&ev->value);
    if (!d) continue;
    if (const auto* t = std::get_if<decode::TextDelta>(&d->delta)) {
      EXPECT_FALSE(t->text.empty());
      published += t->text;
    }
    if (std::holds_alternative<decode::UsageDelta>(d->delta)) usage_seen = true;
  }
  EXPECT_EQ(published, text);
  EXPECT_TRUE(usage_seen);

  // The record can be fetched whole and written; the count comes last.
  const auto obj = boost::json::parse(to_json(*e)).as_object();
  const auto& assembled = obj.at("assembled").as_object();
  EXPECT_EQ((assembled.end() - 1)->key(), "cut_chars");
  EXPECT_EQ((assembled.end() - 1)->value(), e->assembled.cut_chars);
  EXPECT_EQ(assembled.at("text").as_string(), text);
}

TEST(Budget, ToolArgumentsAndReasoningShareTheAssembledLimit) {
  decode::Assembled a;
  constexpr std::uint64_t kLimit = 10;
  EXPECT_EQ(a.apply(decode::ReasoningDelta{"abcd"}, kLimit), 4u);
  EXPECT_EQ(a.apply(decode::ToolArgsDelta{0, "{\"k\":"}, kLimit), 5u);
  EXPECT_EQ(a.apply(decode::TextDelta{"xyz"}, kLimit), 1u);
  EXPECT_EQ(a.apply(decode::TextDelta{"q"}, kLimit), 0u) << "nothing more after a cut";
  EXPECT_EQ(a.apply(decode::ToolArgsDelta{1, "1"}, kLimit), 0u);
  EXPECT_EQ(a.apply(decode::StopDelta{"stop"}, kLimit), 0u);
  EXPECT_EQ(a.text, "x");
  EXPECT_EQ(a.reasoning, "abcd");
  ASSERT_EQ(a.tool_calls.size(), 1u) << "no entry for arguments not kept";
  EXPECT_EQ(a.tool_calls[0].arguments, "{\"k\":");
  EXPECT_EQ(a.cut_chars, 4u);
  EXPECT_EQ(a.stop_reason, "stop");
  EXPECT_EQ(a.text_bytes(), kLimit);
}

TEST(Budget, TheAssembledTextCountsTowardTheByteBudget) {
  // A whole JSON answer: its frame shows 1 MiB of it, its message holds all.
  constexpr std::uint64_t kBudget = 3 * 1024 * 1024;
  auto store = Store::create(kAppCapacity, kBudget);
  const std::string content(4 * 1024 * 1024, 'w');
  auto r = Recorder::start(store, request(), Clock::now());
  r.on_headers(200, {{"content-type", "application/json"}});
  r.on_chunk(R"({"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":")" +
             content + R"("},"finish_reason":"stop"}]})");
  auto keep = Recorder::start(store, request(), Clock::now());
  r.finish(proxy::Outcome::completed());
  EXPECT_FALSE(store->get(r.id())) << "4 MiB of text held over a 3 MiB budget";
  EXPECT_TRUE(store->get(keep.id()));
  EXPECT_LE(held_bytes(*store), kBudget);
}

}  // namespace
}  // namespace vantora::store
