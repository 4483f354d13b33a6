#include "app/event_pump.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "store/store.hpp"
#include "support/io_pool.hpp"

namespace vantora::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the pump sent to the "page", in order.
struct Sent {
  std::string event;
  boost::json::value payload;
  Clock::time_point at;
};

class Recorder {
 public:
  Emit emit() {
    return [this](std::string_view event, std::string payload) {
      Sent s{std::string(event), boost::json::parse(payload), Clock::now()};
      {
        std::lock_guard lock(mutex_);
        sent_.push_back(std::move(s));
      }
      cv_.notify_all();
    };
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Waits (with a deadline) until `pred(sent)` holds, for pumps on other threads.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(sent_); });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
};

// A text delta event that names itself by id (the page uses those of every
// exchange).
void publish_text(store::Store& s, std::uint64_t id) {
  s.publish(store::ProxyEvent{store::ProxyEvent::Delta{id, 1, 0.5, decode::TextDelta{"x"}}});
}

// Ids of the delta events in a "proxy-events" payload ("cleared" gives 0).
std::vector<std::uint64_t> ids_of(const boost::json::value& payload) {
  std::vector<std::uint64_t> ids;
  for (const auto& e : payload.as_array()) {
    const auto& obj = e.as_object();
    ids.push_back(obj.at("type") == "cleared" ? 0 : obj.at("id").to_number<std::uint64_t>());
  }
  return ids;
}

// The event a code names: "S1" started, "U1" updated, "F1" frame, "D1" text
// delta, "N1" stop delta, "M1" WebSocket message (each of exchange 1), "C" cleared. A summary
// records `tag` in its byte count, to tell which one an event carries.
store::EventPtr event_of(std::string_view code, std::uint64_t tag = 0) {
  using E = store::ProxyEvent;
  const std::uint64_t id = code.size() > 1 ? static_cast<std::uint64_t>(code[1] - '0') : 0;
  store::Summary s;
  s.id = id;
  s.timing.bytes = tag;
  switch (code[0]) {
    case 'S':
      return std::make_shared<const E>(E{E::Started{s}});
    case 'U':
      return std::make_shared<const E>(E{E::Updated{s}});
    case 'F':
      return std::make_shared<const E>(E{E::Frame{id, 1, store::Frame{0.5, "data: x"}}});
    case 'D':
      return std::make_shared<const E>(E{E::Delta{id, 1, 0.5, decode::TextDelta{"x"}}});
    case 'N':
      return std::make_shared<const E>(E{E::Delta{id, 1, 0.5, decode::StopDelta{"stop"}}});
    case 'M':
      return std::make_shared<const E>(E{E::Message{id, 0, store::WsMessage{}}});
    default:
      return std::make_shared<const E>(E{E::Cleared{}});
  }
}

// The code of an event, with "@N" for the summary of the batch's Nth event.
std::string code_of(const store::ProxyEvent& e) {
  using E = store::ProxyEvent;
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        std::string code;
        if constexpr (std::is_same_v<T, E::Started> || std::is_same_v<T, E::Updated>) {
          code = std::is_same_v<T, E::Started> ? "S" : "U";
          code += std::to_string(v.summary->id);
          code += '@';
          code += std::to_string(v.summary->timing.bytes);
        } else if constexpr (std::is_same_v<T, E::Cleared>) {
          code = "C";
        } else if constexpr (std::is_same_v<T, E::Message>) {
          code = "M" + std::to_string(v.id);
        } else {
          if constexpr (std::is_same_v<T, E::Frame>)
            code = "F";
          else
            code = decode::is_output(v.delta) ? "D" : "N";
          code += std::to_string(v.id);
        }
        return code;
      },
      e.value);
}

// Runs `io` on this thread until `done()` or the deadline.
template <class Done>
bool run_until(asio::io_context& io, Done done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    io.run_one_for(10ms);
  }
  return true;
}

// A pump on an io_context that only the test thread runs, so the pump moves
// only when the test lets it. Ends the pump (by dropping the store) at the end.
struct PumpHere {
  explicit PumpHere(std::chrono::milliseconds period) {
    asio::co_spawn(io, run_event_pump(store->subscribe(), page.emit(), followed, period),
                   [this](std::exception_ptr e) {
                     EXPECT_FALSE(e);
                     ended = true;
                   });
  }
  ~PumpHere() {
    store.reset();
    EXPECT_TRUE(run_until(io, [&] { return ended; }));
  }

  std::shared_ptr<store::Store> store = store::Store::create(store::kAppCapacity);
  Recorder page;
  asio::io_context io;
  bool ended = false;
  std::shared_ptr<FollowedExchange> followed = std::make_shared<FollowedExchange>();
};

TEST(EventPump, EventsOfOneTickTravelAsOneArrayInOrder) {
  const auto period = 200ms;
  PumpHere pump(period);
  auto& [store, page, io, ended, followed] = pump;
  io.poll();  // the first tick, with nothing pending
  EXPECT_TRUE(page.sent().empty());

  for (std::uint64_t id = 1; id <= 5; ++id)
    publish_text(*store, id);
  store->clear();  // the store's own "cleared" event travels like any other
  ASSERT_TRUE(run_until(io, [&] { return page.sent().size() == 1; }));

  publish_text(*store, 6);
  ASSERT_TRUE(run_until(io, [&] { return page.sent().size() == 2; }));

  auto sent = page.sent();
  EXPECT_EQ(sent[0].event, "proxy-events");
  EXPECT_EQ(ids_of(sent[0].payload), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 0}));
  EXPECT_EQ(
      sent[0].payload.as_array()[0],
      boost::json::parse(
          R"({"type":"delta","id":1,"seq":1,"t_ms":0.5,"delta":{"kind":"text","text":"x"}})"));
  EXPECT_EQ(sent[0].payload.as_array()[5], boost::json::parse(R"({"type":"cleared"})"));
  EXPECT_EQ(sent[1].event, "proxy-events");
  EXPECT_EQ(ids_of(sent[1].payload), (std::vector<std::uint64_t>{6}));
}

TEST(EventPump, LagSendsResyncFirstThenWhatTheChannelStillHolds) {
  PumpHere pump(500ms);
  auto& [store, page, io, ended, followed] = pump;
  io.poll();

  publish_text(*store, 1);
  io.poll();  // the first event after a quiet spell goes out at once
  ASSERT_EQ(page.sent().size(), 1u);
  EXPECT_EQ(ids_of(page.sent()[0].payload), (std::vector<std::uint64_t>{1}));

  publish_text(*store, 2);
  publish_text(*store, 3);
  io.poll();  // within the period: the pump waits for its end
  ASSERT_EQ(page.sent().size(), 1u);

  const std::uint64_t burst = store::kEventCapacity + 8;
  for (std::uint64_t i = 0; i < burst; ++i)
    publish_text(*store, 100 + i);

  std::uint64_t delivered = 0;
  ASSERT_TRUE(run_until(io, [&] {
    delivered = 0;
    for (const auto& s : page.sent()) {
      if (s.event == "proxy-events") delivered += s.payload.as_array().size();
    }
    return delivered >= store::kEventCapacity + 1;
  }));

  auto sent = page.sent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[1].event, "proxy-resync");
  EXPECT_TRUE(sent[1].payload.is_null());
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 2; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].event, "proxy-events");
    for (auto id : ids_of(sent[i].payload))
      ids.push_back(id);
  }
  // 2, 3 and the 8 oldest of the burst were overwritten before the pump
  // looked again: the page gets exactly the events the channel still held,
  // in order.
  ASSERT_EQ(ids.size(), store::kEventCapacity);
  EXPECT_EQ(ids.front(), 108u);
  EXPECT_EQ(ids.back(), 100 + burst - 1);
  for (std::size_t i = 1; i < ids.size(); ++i)
    ASSERT_EQ(ids[i], ids[i - 1] + 1);
}

TEST(EventPump, ABatchLeftEmptyIsNotSent) {
  PumpHere pump(10ms);
  auto& [store, page, io, ended, followed] = pump;
  io.poll();
  // Frames of an exchange the page does not show in full: nothing to send.
  store->publish(store::ProxyEvent(*event_of("F1")));
  store->publish(store::ProxyEvent(*event_of("F1")));
  io.run_for(60ms);
  EXPECT_TRUE(page.sent().empty());
  publish_text(*store, 1);
  ASSERT_TRUE(run_until(io, [&] { return page.sent().size() == 1; }));
  EXPECT_EQ(ids_of(page.sent()[0].payload), (std::vector<std::uint64_t>{1}));
}

TEST(EventPump, ALagSoonAfterAResyncWaitsForTheIntervalAndDropsWhatCameMeanwhile) {
  PumpHere pump(10ms);
  auto& [store, page, io, ended, followed] = pump;
  io.poll();
  const auto overflow = [&](std::uint64_t first) {
    for (std::uint64_t i = 0; i < store::kEventCapacity + 8; ++i)
      publish_text(*store, first + i);
  };
  const auto resyncs = [&] {
    std::vector<Clock::time_point> at;
    for (const auto& s : page.sent()) {
      if (s.event == "proxy-resync") at.push_back(s.at);
    }
    return at;
  };
  overflow(100);  // the first loss: a resync at once
  ASSERT_TRUE(run_until(io, [&] { return resyncs().size() == 1 && page.sent().size() >= 2; }));
  const std::size_t before = page.sent().size();
  overflow(100'000);  // lost again, well within the interval
  ASSERT_TRUE(run_until(io, [&] { return resyncs().size() == 2; }));
  const auto sent = page.sent();
  const auto at = resyncs();
  EXPECT_GE(at[1] - at[0], kResyncInterval);
  // Between the two, the page got nothing of the second burst: it was all
  // taken while the resync was owed.
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back().event, "proxy-resync");
  // Events after it go out as before.
  publish_text(*store, 7);
  ASSERT_TRUE(run_until(io, [&] { return page.sent().size() == before + 2; }));
  EXPECT_EQ(ids_of(page.sent().back().payload), (std::vector<std::uint64_t>{7}));
}

TEST(EventPump, HeavyTrafficGetsTheLongerPeriod) {
  PumpHere pump(10ms);
  auto& [store, page, io, ended, followed] = pump;
  io.poll();
  const auto burst = [&] {
    for (std::uint64_t id = 1; id <= 1000; ++id)
      publish_text(*store, id);
  };
  burst();
  ASSERT_TRUE(run_until(io, [&] { return page.sent().size() == 1; }));
  burst();
  ASSERT_TRUE(run_until(io, [&] { return page.sent().size() == 2; }));
  const auto sent = page.sent();
  EXPECT_EQ(sent[0].payload.as_array().size() + sent[1].payload.as_array().size(), 2000u);
  // A thousand events within a few milliseconds: the next batch waits the
  // busy period, not the 10 ms one.
  EXPECT_GE(sent[1].at - sent[0].at, kBusyPumpPeriod);
}

// The wait after a batch grows with the rate its events came at: the
// page's period while quiet, longer from 2,000 and 10,000 events a second; a
// caller's period longer than those is kept.
TEST(EventPump, TheNextPeriodFollowsTheEventRate) {
  struct Case {
    std::size_t taken;
    std::chrono::milliseconds elapsed;
    std::chrono::milliseconds period;
    std::chrono::milliseconds expected;
  };
  const Case cases[] = {
      {0, 33ms, kPumpPeriod, kPumpPeriod},
      {66, 33ms, kPumpPeriod, kPumpPeriod},          // exactly 2,000/s
      {67, 33ms, kPumpPeriod, kBusyPumpPeriod},      // just over
      {1000, 100ms, kPumpPeriod, kBusyPumpPeriod},   // exactly 10,000/s
      {1001, 100ms, kPumpPeriod, kHeavyPumpPeriod},  // just over
      {2500, 100ms, kPumpPeriod, kHeavyPumpPeriod},  // 500 streams, an event each 20 ms
      {11, 0ms, kPumpPeriod, kHeavyPumpPeriod},      // no time at all counts as 1 ms
      {2500, 100ms, 500ms, 500ms},
      {101, 10ms, 1ms, kHeavyPumpPeriod},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_pump_period(c.taken, c.elapsed, c.period), c.expected)
        << c.taken << " events in " << c.elapsed.count() << " ms, period " << c.period.count();
  }
}

TEST(EventPump, TheBusyRateCountsWhatThePageIsSpared) {
  PumpHere pump(10ms);
  auto& [store, page, io, ended, followed] = pump;
  io.poll();
  // A thousand frames the page makes no use of, and one delta it does: the
  // batch sent is one event, but the proxy is busy all the same.
  const auto burst = [&] {
    for (int i = 0; i < 1000; ++i)
      store->publish(store::ProxyEvent(*event_of("F1")));
    publish_text(*store, 1);
  };
  burst();
  ASSERT_TRUE(run_until(io, [&] { return page.sent().size() == 1; }));
  burst();
  ASSERT_TRUE(run_until(io, [&] { return page.sent().size() == 2; }));
  const auto sent = page.sent();
  EXPECT_EQ(sent[0].payload.as_array().size(), 1u);
  EXPECT_GE(sent[1].at - sent[0].at, kBusyPumpPeriod);
}

TEST(EventPump, NoTrafficSendsNothing) {
  PumpHere pump(10ms);
  auto& [store, page, io, ended, followed] = pump;
  io.poll();
  // An idle pump waits in the channel: no timer wakes it, period after period.
  EXPECT_EQ(io.run_for(120ms), 0u);
  EXPECT_TRUE(page.sent().empty());
}

TEST(EventPump, EndsWhenTheStoreIsGoneAndDropsThePendingBatch) {
  PumpHere pump(1h);
  auto& [store, page, io, ended, followed] = pump;
  io.poll();
  publish_text(*store, 1);
  store.reset();
  ASSERT_TRUE(run_until(io, [&] { return ended; }));
  EXPECT_TRUE(page.sent().empty());
}

TEST(EventPump, ABurstBecomesFewLargeBatchesAtTheRealPeriod) {
  auto store = store::Store::create(store::kAppCapacity);
  Recorder page;
  test::IoPool pool(2);
  auto pump = pool.spawn(run_event_pump(store->subscribe(), page.emit()));
  const auto start = Clock::now();
  const std::uint64_t count = 3000;
  for (std::uint64_t id = 1; id <= count; ++id)
    publish_text(*store, id);

  std::uint64_t delivered = 0;
  ASSERT_TRUE(page.wait([&](const std::vector<Sent>& sent) {
    delivered = 0;
    for (const auto& s : sent)
      delivered += s.payload.as_array().size();
    return delivered >= count;
  }));
  const auto elapsed = Clock::now() - start;
  auto sent = page.sent();
  std::vector<std::uint64_t> ids;
  for (const auto& s : sent) {
    ASSERT_EQ(s.event, "proxy-events");
    ASSERT_FALSE(s.payload.as_array().empty());
    for (auto id : ids_of(s.payload))
      ids.push_back(id);
  }
  ASSERT_EQ(ids.size(), count);
  for (std::size_t i = 0; i < ids.size(); ++i)
    ASSERT_EQ(ids[i], i + 1);
  // At most one batch per 33 ms tick (the first tick is immediate).
  EXPECT_LE(sent.size(), static_cast<std::size_t>(elapsed / kPumpPeriod) + 1);
  store.reset();  // closes the channel; the pump ends before the pool stops
  pump.get();
}

TEST(EventPump, DropsOnlyWhatThePageMakesNoUseOf) {
  struct Case {
    std::uint64_t followed;
    std::vector<std::string_view> batch;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases{
      // A whole short exchange in one batch: one "started" with its last summary.
      {0, {"S1", "U1", "F1", "D1", "U1"}, {"S1@4"}},
      // ... every frame and delta when the page shows it in full.
      {1, {"S1", "U1", "F1", "D1", "U1"}, {"S1@0", "F1", "D1", "U1@4"}},
      // Of the others, only output deltas after the last summary.
      {0, {"U1", "F1", "D1", "N1"}, {"U1@0", "D1"}},
      {1, {"U1", "F1", "D1", "N1"}, {"U1@0", "F1", "D1", "N1"}},
      // WebSocket messages only of the connection shown in full.
      {2, {"M1", "M2", "U1", "M2", "M1"}, {"M2", "U1@2", "M2"}},
      {0, {"S1", "D1", "U1", "D1"}, {"S1@2", "D1"}},
      // Exchanges are told apart, and keep their places.
      {0, {"U1", "D2", "U2", "D1", "D2"}, {"U1@0", "U2@2", "D1", "D2"}},
      {0, {"S1", "S2", "U1", "U2"}, {"S1@2", "S2@3"}},
      {2, {"F1", "U1", "F2", "U2"}, {"U1@1", "F2", "U2@3"}},
      // A clear is a barrier: what comes after it replaces nothing before.
      {0, {"U1", "D1", "C", "U1"}, {"U1@0", "D1", "C", "U1@3"}},
      {0, {"S1", "C", "S1", "U1"}, {"S1@0", "C", "S1@3"}},
      {0, {"U1", "C", "U1", "D1", "U1"}, {"U1@0", "C", "U1@4"}},
      {0, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<store::EventPtr> batch;
    for (std::size_t i = 0; i < c.batch.size(); ++i)
      batch.push_back(event_of(c.batch[i], i));
    drop_unused(batch, c.followed);
    std::vector<std::string> sent;
    for (const auto& e : batch)
      sent.push_back(code_of(*e));
    EXPECT_EQ(sent, c.sent) << "followed " << c.followed << ", batch of " << c.batch.size();
  }
}

TEST(EventPump, KeepsEveryEventOfTheFollowedExchange) {
  PumpHere pump(200ms);
  auto& [store, page, io, ended, followed] = pump;
  io.poll();
  const auto publish_exchange = [&](std::uint64_t id) {
    for (auto code : {"U", "F", "D", "U"}) {
      std::string c = code;
      c += std::to_string(id);
      store->publish(store::ProxyEvent(*event_of(c)));
    }
  };
  followed->set(2);
  publish_exchange(1);
  publish_exchange(2);
  ASSERT_TRUE(run_until(io, [&] { return !page.sent().empty(); }));
  const auto sent = page.sent();
  std::vector<std::string> got;
  for (const auto& v : sent[0].payload.as_array()) {
    const auto& e = v.as_object();
    const auto& type = e.at("type").as_string();
    const auto& id = type == "updated" ? e.at("summary").at("id") : e.at("id");
    got.push_back(std::string(type) + std::to_string(id.to_number<std::uint64_t>()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"updated1", "frame2", "delta2", "updated2"}));
}

}  // namespace
}  // namespace vantora::app
