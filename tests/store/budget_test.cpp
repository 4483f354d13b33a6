// Memory bounds in bytes: a kept raw event is cut at 256 KiB (the decoder
// still sees all of it), and the store keeps its recorded text within a byte
// budget by evicting the oldest finished exchanges first.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "store/recorder.hpp"
#include "store/store.hpp"

namespace vantora::store {
namespace {

using Clock = std::chrono::steady_clock;

RequestInfo request() {
  RequestInfo info;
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

const HeaderPairs kSseHead = {{"content-type", "text/event-stream"}};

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
  r.finish(Outcome::completed());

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
  n.finish(Outcome::completed());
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
    r.finish(Outcome::completed());
    ids.push_back(r.id());
    EXPECT_LE(held_bytes(*store), kBudget) << "after exchange " << i;
  }
  EXPECT_TRUE(store->get(streaming.id())) << "a streaming exchange is never evicted for bytes";
  EXPECT_FALSE(store->get(ids.front())) << "the oldest finished one went first";
  EXPECT_TRUE(store->get(ids.back()));
  const auto list = store->list();
  EXPECT_LT(list.size(), 9u);
  EXPECT_GE(list.size(), 4u);

  // What is held counts every kept frame.
  for (const auto& s : list) {
    const auto e = store->get(s.id);
    ASSERT_TRUE(e);
    std::uint64_t frames = 0;
    for (const auto& f : e->frames)
      frames += f.raw.size();
    EXPECT_GE(e->kept_bytes.value, frames);
  }
}

}  // namespace
}  // namespace vantora::store
