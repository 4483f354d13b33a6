// The store and its live event channel.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "store/store.hpp"

namespace vantora::store {
namespace {

namespace asio = boost::asio;

// The frame's id and seq are both n. number_of reads the id back.
EventPtr make_event(std::uint64_t n) {
  return std::make_shared<const ProxyEvent>(ProxyEvent{ProxyEvent::Frame{n, n, Frame{}}});
}

// std::get throws if r holds no EventPtr or the event is not a Frame, which the test framework
// reports as a failure.
std::uint64_t number_of(const RecvResult& r) {
  const auto& e = std::get<EventPtr>(r);
  return std::get<ProxyEvent::Frame>(e->value).id;
}

Exchange record(std::uint64_t id) {
  Exchange e;
  e.id = id;
  e.method = "POST";
  return e;
}

// --- The channel -----------------------------------------------------------

TEST(Channel, NoSubscriberDropsAtOnce) {
  // The ring holds 4 events. With no subscriber, send keeps no reference, so the event is freed at
  // once and a later subscriber finds nothing.
  EventSender sender(4);
  std::weak_ptr<const ProxyEvent> weak;
  {
    auto e = make_event(1);
    weak = e;
    sender.send(std::move(e));
  }
  EXPECT_TRUE(weak.expired()) << "an event sent with nobody listening must not be held";
  auto sub = sender.subscribe();
  EXPECT_EQ(sub.try_recv(), std::nullopt);
}

// A subscription sees only events sent after it was created: early gets 1 to 3, late gets 2 and 3.
TEST(Channel, SubscriberGetsOnlyLaterEventsInOrder) {
  EventSender sender;
  auto early = sender.subscribe();
  sender.send(make_event(1));
  auto late = sender.subscribe();
  sender.send(make_event(2));
  sender.send(make_event(3));
  for (std::uint64_t n : {1, 2, 3})
    EXPECT_EQ(number_of(*early.try_recv()), n);
  EXPECT_EQ(early.try_recv(), std::nullopt);
  for (std::uint64_t n : {2, 3})
    EXPECT_EQ(number_of(*late.try_recv()), n);
  EXPECT_EQ(late.try_recv(), std::nullopt);
}

// 8,200 sends into 8,192 slots overwrite the first 8. The first receive reports Lagged{8}, then
// events 8 to 8,199 follow in order.
TEST(Channel, LaggingSubscriberIsToldHowManyItLost) {
  EventSender sender;  // the real capacity, 8,192
  auto sub = sender.subscribe();
  for (std::uint64_t n = 0; n < 8200; ++n)
    sender.send(make_event(n));
  EXPECT_EQ(sub.try_recv(), RecvResult(Lagged{8}));
  for (std::uint64_t n = 8; n < 8200; ++n) {
    auto r = sub.try_recv();
    ASSERT_TRUE(r && std::holds_alternative<EventPtr>(*r)) << n;
    ASSERT_EQ(number_of(*r), n);
  }
  EXPECT_EQ(sub.try_recv(), std::nullopt);
}

// Destroying the sender does not discard buffered events. Closed comes only after they are
// drained, and it is repeated on every later receive.
TEST(Channel, ClosedOnlyOnceDrained) {
  auto sender = std::make_unique<EventSender>(8);
  auto sub = sender->subscribe();
  sender->send(make_event(1));
  sender.reset();
  EXPECT_EQ(number_of(*sub.try_recv()), 1u);
  EXPECT_EQ(sub.try_recv(), RecvResult(Closed{}));
  EXPECT_EQ(sub.try_recv(), RecvResult(Closed{}));
}

// The ring holds an event while a subscriber exists. When the last subscriber goes, held events
// are released and has_subscribers turns false.
TEST(Channel, LastSubscriberLeavingReleasesHeldEvents) {
  EventSender sender(8);
  std::weak_ptr<const ProxyEvent> weak;
  {
    auto sub = sender.subscribe();
    auto e = make_event(1);
    weak = e;
    sender.send(std::move(e));
    EXPECT_FALSE(weak.expired());
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(sender.has_subscribers());
}

// A block's events are read like any others, from a lagging subscriber too,
// and the block is held exactly until the last of them is overwritten.
TEST(Channel, ABlockIsHeldUntilItsLastEventIsOverwritten) {
  // Capacity 4 with the block's 10, 11 and 12 followed by 20 and 21 makes five events for four
  // slots. Event 10 is overwritten, hence Lagged{1}.
  EventSender sender(4);
  auto sub = sender.subscribe();
  std::weak_ptr<const std::vector<ProxyEvent>> weak;
  {
    auto block = std::make_shared<std::vector<ProxyEvent>>();
    for (std::uint64_t n : {10, 11, 12})
      block->push_back(ProxyEvent{ProxyEvent::Frame{n, n, Frame{}}});
    weak = block;
    sender.send_block(std::move(block));
  }
  sender.send(make_event(20));
  sender.send(make_event(21));  // overwrites 10
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(sub.try_recv(), RecvResult(Lagged{1}));
  auto eleven = sub.try_recv();
  EXPECT_EQ(number_of(*eleven), 11u);
  for (std::uint64_t n : {12, 20, 21})
    EXPECT_EQ(number_of(*sub.try_recv()), n);
  sender.send(make_event(22));
  EXPECT_FALSE(weak.expired());
  // Event 22 took 11's slot and 23 takes 12's, so no slot of the ring refers to the block any
  // more.
  sender.send(make_event(23));  // overwrites 12, the block's last
  EXPECT_FALSE(weak.expired()) << "an event read from the block keeps it";
  EXPECT_EQ(number_of(*eleven), 11u);
  eleven.reset();
  // The EventPtr returned for a block event shares ownership of the whole vector, so releasing it
  // frees the block.
  EXPECT_TRUE(weak.expired()) << "the ring holds the block no longer";
}

// The coroutine finds nothing, raises the flag and suspends in recv. The other thread sends only
// after the flag is set, and the send wakes the coroutine so that io.run can return.
TEST(Channel, RecvWaitsForASendFromAnotherThread) {
  asio::io_context io;
  EventSender sender;
  auto sub = sender.subscribe();
  std::atomic<bool> waiting{false};
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<RecvResult> {
        // Nothing is ready yet: recv must suspend.
        EXPECT_EQ(sub.try_recv(), std::nullopt);
        waiting = true;
        co_return co_await sub.recv();
      },
      asio::use_future);
  std::thread sender_thread([&] {
    while (!waiting)
      std::this_thread::yield();
    sender.send(make_event(42));
  });
  io.run();
  sender_thread.join();
  EXPECT_EQ(number_of(fut.get()), 42u);
}

// The || operator cancels whichever operation loses the race. A recv cancelled by the timer must
// not consume an event.
TEST(Channel, RecvRacedAgainstATimerLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  EventSender sender;
  auto sub = sender.subscribe();
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::vector<std::uint64_t>> {
        std::vector<std::uint64_t> got;
        asio::steady_timer timer(io);
        // The timer wins: the wait is cancelled.
        timer.expires_after(std::chrono::milliseconds(1));
        // The timer expires after 1 ms with nothing sent, so the result's index 0 means the timer
        // won.
        auto first = co_await (timer.async_wait(asio::use_awaitable) || sub.recv());
        EXPECT_EQ(first.index(), 0u);
        // An event sent afterwards is still delivered, then closing.
        sender.send(make_event(7));
        timer.expires_after(std::chrono::hours(1));
        // Event 7 is already buffered, so recv completes before the hour-long timer, giving index
        // 1. The timer's wait is then cancelled.
        auto second = co_await (timer.async_wait(asio::use_awaitable) || sub.recv());
        EXPECT_EQ(second.index(), 1u);
        got.push_back(number_of(std::get<1>(second)));
        co_return got;
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(fut.get(), std::vector<std::uint64_t>{7});
}

TEST(Channel, RecvReportsClosing) {
  asio::io_context io;
  auto sender = std::make_unique<EventSender>();
  auto sub = sender->subscribe();
  auto fut = asio::co_spawn(io, sub.recv(), asio::use_future);
  // poll runs the coroutine until it suspends in recv, then returns. Destroying the sender must
  // wake it with Closed.
  io.poll();  // the receiver is now parked
  sender.reset();
  io.run();
  EXPECT_EQ(fut.get(), RecvResult(Closed{}));
}

// Four threads each send 1,500 frames, with the thread number as id and a running count as seq.
// The receiver checks that each thread's seq rises by exactly one, so sends from one thread never
// reorder.
TEST(Channel, ConcurrentSendersKeepEachSendersOrder) {
  constexpr int kThreads = 4;
  constexpr std::uint64_t kPerThread = 1500;  // 6,000 in all: no lag
  asio::io_context io;
  EventSender sender;
  auto sub = sender.subscribe();
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<bool> {
        std::vector<std::uint64_t> next(kThreads, 0);
        for (std::uint64_t got = 0; got < kThreads * kPerThread; ++got) {
          auto r = co_await sub.recv();
          const auto& f = std::get<ProxyEvent::Frame>(std::get<EventPtr>(r)->value);
          if (f.seq != next[f.id]++) co_return false;  // id = thread, seq = its counter
        }
        co_return true;
      },
      asio::use_future);
  // io runs on its own thread until the coroutine has received all 6,000 events.
  std::thread runner([&] { io.run(); });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&sender, t] {
      for (std::uint64_t n = 0; n < kPerThread; ++n) {
        sender.send(std::make_shared<const ProxyEvent>(
            ProxyEvent{ProxyEvent::Frame{static_cast<std::uint64_t>(t), n, Frame{}}}));
      }
    });
  }
  for (auto& t : threads)
    t.join();
  runner.join();
  EXPECT_TRUE(fut.get());
}

// --- The store -------------------------------------------------------------

TEST(Store, IdsCountFromOneAndSurviveClear) {
  // Ids start at 1 and are not reset by clear. Clear empties the list and publishes a "cleared"
  // event to subscribers.
  auto store = Store::create(kAppCapacity);
  EXPECT_EQ(store->next_id(), 1u);
  EXPECT_EQ(store->next_id(), 2u);
  store->insert(record(1));
  store->insert(record(2));
  auto sub = store->subscribe();
  store->clear();
  EXPECT_TRUE(store->list().empty());
  auto r = sub.try_recv();
  ASSERT_TRUE(r && std::holds_alternative<EventPtr>(*r));
  EXPECT_EQ(type_name(*std::get<EventPtr>(*r)), "cleared");
  EXPECT_EQ(store->next_id(), 3u);
}

TEST(Store, SubscriberThatReadsNothingLagsBy8After8200Events) {
  auto store = Store::create(kAppCapacity);
  auto sub = store->subscribe();
  // Each clear publishes one event, so 8,200 of them overflow the ring by 8 and leave
  // kEventCapacity readable afterwards.
  for (int i = 0; i < 8200; ++i)
    store->clear();  // each publishes Cleared
  EXPECT_EQ(sub.try_recv(), RecvResult(Lagged{8}));
  std::size_t rest = 0;
  while (auto r = sub.try_recv()) {
    ASSERT_TRUE(std::holds_alternative<EventPtr>(*r));
    ++rest;
  }
  EXPECT_EQ(rest, kEventCapacity);
}

// A batch goes out as consecutive events, counted one by one for lag, and
// its events stay valid while any of them is held.
TEST(Store, BatchIsSentAsConsecutiveEvents) {
  // A published batch goes to subscribers as separate events. With nobody subscribed, it is
  // dropped.
  auto store = Store::create(kAppCapacity);
  auto make_batch = [](std::uint64_t first, std::uint64_t n) {
    std::vector<ProxyEvent> batch;
    batch.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i)
      batch.emplace_back(ProxyEvent::Frame{first + i, 0, Frame{0.5, "data: x"}});
    return batch;
  };
  store->publish(make_batch(1, 3));  // nobody listens: dropped
  auto sub = store->subscribe();
  store->publish(make_batch(10, 3));
  EventPtr held;
  for (std::uint64_t n = 10; n < 13; ++n) {
    auto r = sub.try_recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(number_of(*r), n);
    held = std::get<EventPtr>(*r);
  }
  EXPECT_EQ(sub.try_recv(), std::nullopt);

  // One batch larger than the ring: the first 8 are lost, the rest arrive.
  store->publish(make_batch(100, kEventCapacity + 8));
  EXPECT_EQ(sub.try_recv(), RecvResult(Lagged{8}));
  auto r = sub.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(number_of(*r), 108u);
  // held is event 12 from the earlier batch. It stays readable after the ring has been overwritten
  // many times.
  EXPECT_EQ(std::get<ProxyEvent::Frame>(held->value).frame.raw, "data: x");
}

// Copies of a frame's text share one buffer and compare by content.
TEST(Store, SharedTextCopiesShareTheirText) {
  // Copying SharedText shares the buffer, so the data pointers match. Comparisons, including Frame
  // equality, go by content.
  const SharedText a(std::string(100, 'a'));
  const SharedText b = a;
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a, std::string(100, 'a'));
  EXPECT_TRUE((Frame{1.0, std::string(100, 'a')} == Frame{1.0, b}));
  EXPECT_NE(a, "b");
  EXPECT_TRUE(SharedText().empty());
}

TEST(Store, SubscribersAreToldWhenTheStoreIsGone) {
  auto store = Store::create(kAppCapacity);
  auto sub = store->subscribe();
  store->clear();
  // Destroying the store closes the channel. The buffered Cleared event is still delivered before
  // Closed.
  store.reset();
  ASSERT_TRUE(std::holds_alternative<EventPtr>(*sub.try_recv()));
  EXPECT_EQ(sub.try_recv(), RecvResult(Closed{}));
}

TEST(Store, EvictsTheOldestEndedBeyondCapacity) {
  auto store = Store::create(kAppCapacity);
  // All 501 records are ended (done), so they can be evicted. The list keeps 500, dropping id 1,
  // the oldest.
  for (std::uint64_t i = 0; i < 501; ++i) {
    Exchange e = record(store->next_id());
    e.state = State::done;
    store->insert(std::move(e));
  }
  const auto list = store->list();
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front().id, 2u);
  EXPECT_EQ(list.back().id, 501u);
  EXPECT_EQ(store->get(1), std::nullopt);
  EXPECT_TRUE(store->get(2));
}

// Ids are taken before the lock, so two exchanges starting at once can be
// inserted in either order: the store keeps them in id order (start order)
// and finds each.
TEST(Store, RecordsInsertedOutOfIdOrderAreKeptInIdOrderAndFound) {
  auto store = Store::create(10);
  // Ids are inserted as 2, 1, 4, 3, 6. The list comes back sorted, and each present id is found by
  // get and update.
  for (const std::uint64_t id : {2, 1, 4, 3, 6})
    store->insert(record(id));
  std::vector<std::uint64_t> ids;
  for (const auto& s : store->list())
    ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4, 6}));
  for (const std::uint64_t id : ids) {
    EXPECT_TRUE(store->update(id, [&](Exchange& e) { e.path = "/seen/" + std::to_string(id); }));
    EXPECT_EQ(store->get(id)->path, "/seen/" + std::to_string(id));
  }
  EXPECT_FALSE(store->get(5));
  // update on an absent id reports failure without calling the function, which ADD_FAILURE would
  // flag.
  EXPECT_FALSE(store->update(5, [](Exchange&) { ADD_FAILURE(); }));
}

TEST(Store, GetReturnsAnIndependentCopy) {
  auto store = Store::create(10);
  store->insert(record(1));
  // The copy must not change when the stored record is updated afterwards.
  auto copy = store->get(1);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(store->update(1, [](Exchange& e) {
    e.assembled.text = "later";
    e.frames.push_back(Frame{1.0, "x"});
  }));
  EXPECT_EQ(copy->assembled.text, "");
  EXPECT_TRUE(copy->frames.empty());
  EXPECT_EQ(store->get(1)->assembled.text, "later");
  EXPECT_EQ(store->get(99), std::nullopt);
  EXPECT_FALSE(store->update(99, [](Exchange&) { ADD_FAILURE(); }));
}

// Events about a record are published with the era it was seen in; once a
// clear has moved the era on, they are dropped instead of following the
// Cleared event.
TEST(Store, EventsOfAnEraBeforeTheLastClearAreDropped) {
  auto store = Store::create(kAppCapacity);
  auto sub = store->subscribe();
  // insert returns the era current when the record was added, and update reports the same era for
  // that record.
  const Store::Era first = store->insert(record(store->next_id()));
  EXPECT_EQ(store->update(1, [](Exchange&) {}), first);
  store->publish(ProxyEvent{ProxyEvent::Frame{1, 1, Frame{}}}, first);
  store->clear();
  // After clear, the record is gone, so update returns nullopt and never runs the function.
  EXPECT_EQ(store->update(1, [](Exchange&) { ADD_FAILURE(); }), std::nullopt);
  // Events tagged with the old era are dropped, both single and batched. Only 1/1 (before the
  // clear) and 2/1 (the new era) reach the subscriber.
  store->publish(ProxyEvent{ProxyEvent::Frame{1, 2, Frame{}}}, first);
  std::vector<ProxyEvent> late;
  late.push_back(ProxyEvent{ProxyEvent::Frame{1, 3, Frame{}}});
  store->publish(std::move(late), first);
  const Store::Era second = store->insert(record(store->next_id()));
  EXPECT_NE(second, first);
  std::vector<ProxyEvent> batch;
  batch.push_back(ProxyEvent{ProxyEvent::Frame{2, 1, Frame{}}});
  store->publish(std::move(batch), second);

  std::vector<std::string> seen;
  while (auto r = sub.try_recv()) {
    ASSERT_TRUE(std::holds_alternative<EventPtr>(*r));
    const ProxyEvent& e = *std::get<EventPtr>(*r);
    const auto* frame = std::get_if<ProxyEvent::Frame>(&e.value);
    seen.push_back(frame ? std::to_string(frame->id) + "/" + std::to_string(frame->seq)
                         : std::string(type_name(e)));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1/1", "cleared", "2/1"}));
}

// A clear up to an id removes the records up to it and keeps the later ones,
// whose events still arrive after the Cleared event; once nothing would stay
// it is a whole clear, and the era moves on.
TEST(Store, ClearUpToAnIdKeepsTheLaterRecordsAndTheirEvents) {
  auto store = Store::create(kAppCapacity);
  auto sub = store->subscribe();
  Store::Era era = 0;
  for (int i = 0; i < 3; ++i)
    era = store->insert(record(store->next_id()));
  // clear(2) removes ids 1 and 2 and keeps 3. Something remains, so the era is unchanged and
  // events for record 3 still arrive.
  store->clear(2);
  std::vector<std::uint64_t> ids;
  for (const auto& s : store->list())
    ids.push_back(s.id);
  EXPECT_EQ(ids, std::vector<std::uint64_t>{3});
  EXPECT_EQ(store->update(3, [](Exchange&) {}), era) << "the era stays";
  store->publish(ProxyEvent{ProxyEvent::Frame{3, 1, Frame{}}}, era);
  // clear(7) leaves nothing, which makes it a whole clear. The era moves on, so the later event
  // for record 3 is dropped.
  store->clear(7);
  EXPECT_TRUE(store->list().empty());
  store->publish(ProxyEvent{ProxyEvent::Frame{3, 2, Frame{}}}, era);

  std::vector<std::string> seen;
  while (auto r = sub.try_recv()) {
    ASSERT_TRUE(std::holds_alternative<EventPtr>(*r));
    const ProxyEvent& e = *std::get<EventPtr>(*r);
    seen.push_back(std::get_if<ProxyEvent::Frame>(&e.value) ? "frame" : to_json(e));
  }
  // Each Cleared event serialises with its up_to_id, here 2 and then 7.
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"type":"cleared","up_to_id":2})", "frame",
                                            R"({"type":"cleared","up_to_id":7})"}));
}

// Writers end each record they insert, so the capacity holds them to 50
// however the threads interleave (records in flight are never evicted).
TEST(Store, ConcurrentReadersAndWriters) {
  // Three writers each insert 200 records, so 600 ids are taken and next_id then returns 601.
  // Clears at i = 0, 50, 100 and 150 race with the reader thread.
  auto store = Store::create(50);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      for (const auto& s : store->list())
        (void)store->get(s.id);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const auto id = store->next_id();
        store->insert(record(id));
        store->update(id, [](Exchange& e) {
          e.assembled.text += "x";
          // Marking each record done right after inserting it makes every record evictable, which
          // keeps the list within capacity 50.
          e.state = State::done;
        });
        if (i % 50 == 0) store->clear();
      }
    });
  }
  for (auto& w : writers)
    w.join();
  stop = true;
  reader.join();
  EXPECT_LE(store->list().size(), 50u);
  EXPECT_EQ(store->next_id(), 601u);
}

}  // namespace
}  // namespace vantora::store
