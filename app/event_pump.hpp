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

#include "store/store.hpp"

namespace vantora::app {

// Sends a named event with its JSON payload (text) to the page.
using EmitFn = std::function<void(std::string_view event, std::string payload_json)>;

// Names of the events the pump sends.
inline constexpr const char* kEventsEvent = "proxy-events";  // JSON array of ProxyEvent
inline constexpr const char* kResyncEvent = "proxy-resync";  // null: events were lost

// At most one batch of events per period.
inline constexpr std::chrono::milliseconds kPumpPeriod{33};

// The exchange the page shows in full (its detail view), named by the page
// when it fetches that exchange. Exchange ids start at 1; 0 names none.
class FollowedExchange {
 public:
  void set(std::uint64_t id) { id_.store(id); }
  std::uint64_t get() const { return id_.load(); }

 private:
  std::atomic<std::uint64_t> id_{0};
};

// Drops from `batch` the events whose whole effect on the page a later event
// of the same batch replaces, keeping the order of the rest:
// - an "updated" summary followed by a later summary of the same exchange
//   (the page stores summaries whole);
// - a "frame" or "delta" of such an exchange, unless it is `followed` (the
//   page uses those only to advance the listed summary, which the later one
//   replaces, and to extend the exchange it shows in full);
// - for an exchange not followed, a "started" followed by later summaries
//   carries the last of them, which are dropped.
// A "cleared" event is a barrier: nothing after it replaces what came before.
void drop_superseded(std::vector<store::EventPtr>& batch, std::uint64_t followed);

// Forwards the store's live events to the page in batches: one "proxy-events"
// array at most once per period while events arrive, "proxy-resync" when the
// subscription lagged (the pending batch is dropped then). The first event
// after a quiet period goes out at once. Each batch goes out without the
// events a later one of it supersedes (drop_superseded), `followed` (may be
// null) naming the exchange whose events are all kept. Returns when the
// channel closes.
boost::asio::awaitable<void> run_event_pump(
    store::Subscription subscription, EmitFn emit,
    std::shared_ptr<const FollowedExchange> followed = nullptr,
    std::chrono::milliseconds period = kPumpPeriod);

// Subscribes to `store` before returning, then runs the pump as a task on
// `ex`. The task is never joined; it ends when the store is gone.
void spawn_event_pump(const boost::asio::any_io_executor& ex, const store::Store& store,
                      EmitFn emit, std::shared_ptr<const FollowedExchange> followed = nullptr,
                      std::chrono::milliseconds period = kPumpPeriod);

}  // namespace vantora::app
