// Requests the proxy answered itself: recorded as refused records, repeats
// folded into one record with a count, and never more than a fixed number of
// them held, so that refusals cannot push forwarded exchanges out.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "store/recorder.hpp"
#include "store/store.hpp"

namespace vantora::store {
namespace {

using proxy::Refusal;
using proxy::RefusalKind;

// Checks that refusals reaching the store become records in the refused state, and that a repeat
// with the same kind, path and origin only raises that record's count. It also checks that at most
// kMaxRefusedRecords are held, with the oldest refusals evicted rather than forwarded exchanges,
// and that folding holds under concurrent callers. The refusal helper builds a request of the
// given kind. drain empties a subscription without blocking and keeps only the event alternatives.
Refusal refusal(RefusalKind kind, std::string path, std::optional<std::string> origin) {
  Refusal r;
  r.kind = kind;
  r.status = kind == RefusalKind::origin ? 403 : 404;
  r.reason = kind == RefusalKind::origin ? "origin not allowed" : "no route for this path";
  r.method = "POST";
  r.path = std::move(path);
  r.origin = std::move(origin);
  r.headers = {{"host", "127.0.0.1"}, {"authorization", "Bearer ***"}};
  return r;
}

// Stops at the first empty try_recv, so it returns only what was already queued; other
// alternatives of the received variant are dropped.
std::vector<EventPtr> drain(Subscription& sub) {
  std::vector<EventPtr> out;
  while (auto r = sub.try_recv()) {
    if (auto* e = std::get_if<EventPtr>(&*r)) out.push_back(*e);
  }
  return out;
}

TEST(Refused, ARefusalIsARecordOfItsOwnAndRepeatsFoldIntoIt) {
  auto store = Store::create(kAppCapacity);
  auto sub = store->subscribe();
  const std::string evil = "https://evil.example";
  store->refuse(refusal(RefusalKind::origin, "/v1/chat", evil));

  // The first refusal of a key publishes exactly one Started event, and its summary id is how the
  // test finds the record.
  auto first = drain(sub);
  ASSERT_EQ(first.size(), 1u);
  const auto* started = std::get_if<ProxyEvent::Started>(&first[0]->value);
  ASSERT_NE(started, nullptr);
  const std::uint64_t id = started->summary->id;
  auto e = store->get(id);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->state, State::refused);
  EXPECT_EQ(e->status, 403);
  EXPECT_EQ(e->error, "origin not allowed");
  EXPECT_EQ(e->method, "POST");
  EXPECT_EQ(e->path, "/v1/chat");
  EXPECT_EQ(e->request_headers,
            (text::HeaderPairs{{"host", "127.0.0.1"}, {"authorization", "Bearer ***"}}));
  // The store stamps the arrival time, so the test only checks that it is set.
  EXPECT_NE(e->started_at, 0u);
  EXPECT_TRUE(e->response_headers.empty());
  EXPECT_EQ(e->refusals, 1u);

  // The same kind, path and origin: no new record, the count goes up.
  store->refuse(refusal(RefusalKind::origin, "/v1/chat", evil));
  store->refuse(refusal(RefusalKind::origin, "/v1/chat", evil));
  // Each repeat publishes one Updated event for the existing id, and the last one carries the
  // running count of 3.
  auto repeats = drain(sub);
  ASSERT_EQ(repeats.size(), 2u);
  const auto* updated = std::get_if<ProxyEvent::Updated>(&repeats[1]->value);
  ASSERT_NE(updated, nullptr);
  EXPECT_EQ(updated->summary->id, id);
  EXPECT_EQ(updated->summary->refusals, 3u);
  EXPECT_EQ(store->get(id)->refusals, 3u);
  EXPECT_EQ(store->list().size(), 1u);

  // Another kind, path or origin is a record of its own.
  store->refuse(refusal(RefusalKind::no_route, "/v1/chat", evil));
  store->refuse(refusal(RefusalKind::origin, "/v1/other", evil));
  // The literal origin text null is a different key from an absent origin.
  store->refuse(refusal(RefusalKind::origin, "/v1/chat", "null"));
  store->refuse(refusal(RefusalKind::origin, "/v1/chat", std::nullopt));
  EXPECT_EQ(store->list().size(), 5u);

  // After a clear a repeat starts a new record.
  store->clear();
  store->refuse(refusal(RefusalKind::origin, "/v1/chat", evil));
  ASSERT_EQ(store->list().size(), 1u);
  EXPECT_EQ(store->list()[0].refusals, 1u);
}

// Ten completed forwarded exchanges are recorded first, then a flood of refusals whose distinct
// paths cannot fold.
TEST(Refused, AFloodOfVaryingPathsKeepsAtMostTheLimitAndEvictsNoForwardedExchange) {
  auto store = Store::create(kAppCapacity);
  std::vector<std::uint64_t> forwarded;
  for (int i = 0; i < 10; ++i) {
    proxy::RequestInfo info;
    info.method = "POST";
    info.path = "/v1/chat/completions";
    auto r = Recorder::start(store, std::move(info), std::chrono::steady_clock::now());
    r.finish(proxy::Outcome::completed());
    forwarded.push_back(r.id());
  }
  // Three times the limit plus five forces eviction well past the cap.
  constexpr std::size_t kFlood = 3 * kMaxRefusedRecords + 5;
  for (std::size_t i = 0; i < kFlood; ++i)
    store->refuse(refusal(RefusalKind::no_route, "/probe/" + std::to_string(i), std::nullopt));

  std::set<std::string> refused_paths;
  std::vector<std::uint64_t> kept_forwarded;
  for (const auto& s : store->list()) {
    if (s.state == State::refused) {
      refused_paths.insert(s.path);
    } else {
      kept_forwarded.push_back(s.id);
    }
  }
  // All ten forwarded ids survive, in the order they were recorded.
  EXPECT_EQ(kept_forwarded, forwarded);
  ASSERT_EQ(refused_paths.size(), kMaxRefusedRecords);
  // Only the last kMaxRefusedRecords paths remain, so the oldest refusals are the ones evicted.
  for (std::size_t i = kFlood - kMaxRefusedRecords; i < kFlood; ++i)
    EXPECT_TRUE(refused_paths.count("/probe/" + std::to_string(i))) << "the newest are kept: " << i;

  // A repeat of a kept one still folds.
  store->refuse(refusal(RefusalKind::no_route, "/probe/" + std::to_string(kFlood - 1), {}));
  // The newest refused record is last in the list, and folding into it adds no record.
  EXPECT_EQ(store->list().back().refusals, 2u);
  EXPECT_EQ(store->list().size(), forwarded.size() + kMaxRefusedRecords);
}

// Four threads each refuse 500 times on one shared key and 500 times on their own key. Every call
// must be counted, so the shared record ends at 2000 and each own record at 500.
TEST(Refused, RefusalsFromManyThreadsAtOnceFoldIntoOneRecordPerKey) {
  auto store = Store::create(kAppCapacity);
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kEach; ++i) {
        store->refuse(refusal(RefusalKind::origin, "/same", "https://evil.example"));
        store->refuse(refusal(RefusalKind::no_route, "/t" + std::to_string(t), std::nullopt));
      }
    });
  }
  for (auto& t : threads)
    t.join();
  const auto list = store->list();
  ASSERT_EQ(list.size(), 1u + kThreads);
  for (const auto& s : list)
    EXPECT_EQ(s.refusals, s.path == "/same" ? kThreads * kEach : kEach) << s.path;
}

TEST(Refused, TheCountIsTheLastMemberOfTheRecordAndOfTheSummary) {
  auto store = Store::create(kAppCapacity);
  store->refuse(refusal(RefusalKind::no_route, "/x", std::nullopt));
  const auto e = store->get(store->list().front().id);
  ASSERT_TRUE(e);
  for (const std::string& text : {to_json(*e), to_json(e->summary())}) {
    // Boost.JSON objects keep insertion order, so the last element is the member written last.
    const auto obj = boost::json::parse(text).as_object();
    EXPECT_EQ((obj.end() - 1)->key(), "refusals") << text;
    EXPECT_EQ((obj.end() - 1)->value(), 1) << text;
    EXPECT_EQ(obj.at("state"), "refused");
  }
}

}  // namespace
}  // namespace vantora::store
