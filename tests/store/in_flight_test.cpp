// The store's count cap holds ended exchanges only: an exchange in flight is
// never evicted, however many are open, and every one is recorded to its end.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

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

const text::HeaderPairs kSseHead = {{"content-type", "text/event-stream"}};

std::string chat_event(const std::string& content) {
  return R"(data: {"choices":[{"index":0,"delta":{"content":")" + content + "\"}}]}\n\n";
}

std::vector<std::uint64_t> held_ids(const Store& store) {
  std::vector<std::uint64_t> ids;
  for (const auto& s : store.list())
    ids.push_back(s.id);
  return ids;
}

// The last `n` of `ids` (all of them when there are fewer).
std::vector<std::uint64_t> newest(const std::vector<std::uint64_t>& ids, std::size_t n) {
  return {ids.end() - static_cast<std::ptrdiff_t>(std::min(n, ids.size())), ids.end()};
}

TEST(InFlight, TheCapCountsEndedExchangesAndNothingInFlightIsEvicted) {
  struct Case {
    const char* what;
    std::uint64_t capacity;
    int in_flight;  // opened first, one at a time between the ended ones
    int ended;
  };
  const Case cases[] = {
      {"the cap reached by exchanges in flight alone", 3, 8, 0},
      {"more ended than the cap, some in flight", 3, 2, 7},
      {"a cap of one, more in flight than ended", 1, 5, 3},
      {"under the cap", 10, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = Store::create(c.capacity);
    std::vector<Exchange> handed_over;
    store->set_finished_hook([&](Exchange&& e) { handed_over.push_back(std::move(e)); });

    std::vector<Recorder> open;
    std::vector<std::uint64_t> started, ended_ids;
    for (int i = 0; i < std::max(c.in_flight, c.ended); ++i) {
      if (i < c.in_flight) {
        auto& r = open.emplace_back(Recorder::start(store, request(), Clock::now()));
        r.on_headers(200, kSseHead);
        r.on_chunk(chat_event("a"));
        started.push_back(r.id());
      }
      if (i < c.ended) {
        auto r = Recorder::start(store, request(), Clock::now());
        r.on_headers(200, kSseHead);
        r.on_chunk(chat_event("x"));
        r.finish(proxy::Outcome::completed());
        started.push_back(r.id());
        ended_ids.push_back(r.id());
      }
    }
    // Every exchange in flight is held, and the newest ended ones up to the
    // cap; the oldest ended went first.
    std::vector<std::uint64_t> expected;
    const auto kept_ended = newest(ended_ids, c.capacity);
    for (const std::uint64_t id : started) {
      const bool in_flight = std::find(ended_ids.begin(), ended_ids.end(), id) == ended_ids.end();
      const bool kept = std::find(kept_ended.begin(), kept_ended.end(), id) != kept_ended.end();
      if (in_flight || kept) expected.push_back(id);
    }
    EXPECT_EQ(held_ids(*store), expected);

    // Each one in flight goes on to be recorded whole, then ends.
    for (auto& r : open) {
      r.on_chunk(chat_event("b"));
      EXPECT_EQ(store->get(r.id())->assembled.text, "ab") << "while in flight, id " << r.id();
      r.finish(proxy::Outcome::completed());
    }
    for (auto& r : open) {
      const auto e = std::find_if(handed_over.begin(), handed_over.end(),
                                  [&](const Exchange& x) { return x.id == r.id(); });
      ASSERT_NE(e, handed_over.end()) << "id " << r.id();
      EXPECT_EQ(e->state, State::done);
      EXPECT_EQ(e->assembled.text, "ab");
      EXPECT_EQ(e->timing.events, 2u);
    }
    EXPECT_EQ(handed_over.size(), started.size()) << "each ended exchange is handed over once";
    // Once all have ended, the cap holds the newest of them, in start order.
    EXPECT_EQ(held_ids(*store), newest(started, c.capacity));
  }
}

// Past the byte budget with nothing ended left to evict, the exchanges in
// flight stay, stop keeping raw events (counted as dropped) and still decode
// their message to the end; once ended ones can go again, raw events are
// kept again.
TEST(InFlight, OverTheByteBudgetInFlightTheyKeepDecodingButNotRawEvents) {
  constexpr std::uint64_t kBudget = 200 * 1024;
  auto store = Store::create(kAppCapacity, StoreLimits{.byte_budget = kBudget});
  const std::string big(40 * 1024, 'b');

  // Each keeps its first raw event (about 80 KiB with its text): the third
  // takes the store over its budget, with nothing ended to evict.
  std::vector<Recorder> open;
  for (int i = 0; i < 3; ++i) {
    auto& r = open.emplace_back(Recorder::start(store, request(), Clock::now()));
    r.on_headers(200, kSseHead);
    r.on_chunk(chat_event(big));
  }
  EXPECT_TRUE(store->over_budget());
  for (auto& r : open)
    r.on_chunk(chat_event("end"));
  for (std::size_t i = 0; i < open.size(); ++i) {
    const auto e = store->get(open[i].id());
    ASSERT_TRUE(e) << "exchange " << i << " in flight is never evicted";
    EXPECT_EQ(e->assembled.text, big + "end") << "exchange " << i;
    EXPECT_EQ(e->frames.size(), 1u) << "exchange " << i;
    EXPECT_EQ(e->frames_dropped, 1u) << "exchange " << i;
    EXPECT_EQ(e->timing.events, 2u) << "exchange " << i;
  }

  // Ending them lets the budget evict the oldest; a new exchange keeps its
  // raw events again.
  for (auto& r : open)
    r.finish(proxy::Outcome::completed());
  for (auto& r : open) {
    if (const auto e = store->get(r.id())) {
      EXPECT_EQ(e->state, State::done);
    }
  }
  EXPECT_FALSE(store->over_budget());
  auto next = Recorder::start(store, request(), Clock::now());
  next.on_headers(200, kSseHead);
  next.on_chunk(chat_event("small"));
  const auto e = store->get(next.id());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->frames.size(), 1u);
  EXPECT_EQ(e->frames_dropped, 0u);
}

}  // namespace
}  // namespace vantora::store
