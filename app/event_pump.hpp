#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

// Forwards the store's live events to the page in batches: one "proxy-events"
// array at most once per period while events arrive, "proxy-resync" when the
// subscription lagged (the pending batch is dropped then). The first event
// after a quiet period goes out at once. Returns when the channel closes.
boost::asio::awaitable<void> run_event_pump(store::Subscription subscription, EmitFn emit,
                                            std::chrono::milliseconds period = kPumpPeriod);

// Subscribes to `store` before returning, then runs the pump as a task on
// `ex`. The task is never joined; it ends when the store is gone.
void spawn_event_pump(const boost::asio::any_io_executor& ex, const store::Store& store,
                      EmitFn emit, std::chrono::milliseconds period = kPumpPeriod);

}  // namespace vantora::app
