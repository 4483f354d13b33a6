#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/emit.hpp"
#include "store/store.hpp"

namespace vantora::app {

// Names of the events the pump sends.
inline constexpr const char* kEventsEvent = "proxy-events";  // JSON array of ProxyEvent
inline constexpr const char* kResyncEvent = "proxy-resync";  // null: events were lost

// At most one batch of events per period.
inline constexpr std::chrono::milliseconds kPumpPeriod{33};
// The period while the proxy records more than kBusyEventRate events a
// second: every batch costs the window a redraw whatever its size, and under
// heavy traffic the live view may lag a little so that the streams never do.
// The rate counts every event taken, before those the page makes no use of
// are left out: counted after, a batch trimmed small by the longer period
// would bring the short one back, and the period would swing between them.
inline constexpr std::chrono::milliseconds kBusyPumpPeriod{100};
inline constexpr std::size_t kBusyEventRate = 2000;
// The period above kHeavyEventRate (hundreds of streams at once). Each batch
// costs the window a repaint of the page and of the window, in software
// under a display without a GPU, and at this rate those repaints take CPU
// the streams' own forwarding then waits for.
inline constexpr std::chrono::milliseconds kHeavyPumpPeriod{250};
inline constexpr std::size_t kHeavyEventRate = 10000;
// At most one "proxy-resync" per interval; see run_event_pump.
inline constexpr std::chrono::milliseconds kResyncInterval{1000};

// The exchange the page shows in full (its detail view), named by the page
// when it fetches that exchange. Exchange ids start at 1; 0 names none.
class FollowedExchange {
 public:
  void set(std::uint64_t id) { id_.store(id); }
  std::uint64_t get() const { return id_.load(); }

 private:
  std::atomic<std::uint64_t> id_{0};
};

// Drops from `batch` the events the page would make no use of, keeping the
// order of the rest. The page keeps the list of summaries and, for the one
// `followed` exchange it shows in full, every frame, delta and WebSocket
// message. So it needs:
// - of an exchange not followed, no frame, and only the deltas of output
//   (text, reasoning, tool calls), which move its listed summary on until a
//   later summary replaces it: those before a later summary of the same
//   batch are dropped too;
// - of any exchange, no "updated" summary that a later summary of the same
//   batch replaces (the page stores summaries whole);
// - for an exchange not followed, a "started" followed by later summaries
//   carries the last of them, which are dropped.
// A "cleared" event is a barrier: nothing after it replaces what came before.
void drop_unused(std::vector<store::EventPtr>& batch, std::uint64_t followed);

// Forwards the store's live events to the page in batches: one "proxy-events"
// array at most once per period while events arrive, "proxy-resync" when the
// subscription lagged (the pending batch is dropped then). A lag within
// kResyncInterval of the last resync owes the page one, sent once the
// interval has passed; until then everything taken is dropped, since the
// snapshots the page fetches on it hold all of it. After a batch that
// took more than kBusyEventRate events a second, the next waits longer
// (next_pump_period). The first event after a quiet
// period goes out at once. Each batch goes out without the events the page
// makes no use of (drop_unused), `followed` (may be null) naming the exchange
// whose events are all kept; a batch left empty is not sent. Returns when the
// channel closes.
boost::asio::awaitable<void> run_event_pump(
    store::Subscription subscription, Emit emit,
    std::shared_ptr<const FollowedExchange> followed = nullptr,
    std::chrono::milliseconds period = kPumpPeriod);

// The wait before the next batch, after a batch that took `taken` events
// `elapsed` after the one before it: `period`, or the busy or heavy period
// (whichever is longer than `period`) above their event rates.
std::chrono::milliseconds next_pump_period(std::size_t taken, std::chrono::milliseconds elapsed,
                                           std::chrono::milliseconds period);

// Subscribes to `store` before returning, then runs the pump as a task on
// `ex`. The task is never joined; it ends when the store is gone.
void spawn_event_pump(const boost::asio::any_io_executor& ex, const store::Store& store, Emit emit,
                      std::shared_ptr<const FollowedExchange> followed = nullptr,
                      std::chrono::milliseconds period = kPumpPeriod);

}  // namespace vantora::app
