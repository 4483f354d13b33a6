#include "app/event_pump.hpp"

#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantora::app {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// The pump's state, shared by its two halves. Both run on one strand, so
// they take turns in arrival order and neither has priority over the other.
struct Pump {
  Pump(const asio::any_io_executor& strand, EmitFn emit_, std::chrono::milliseconds period_)
      : timer(strand), emit(std::move(emit_)), period(period_) {}

  asio::steady_timer timer;
  EmitFn emit;
  std::chrono::milliseconds period;
  std::vector<store::EventPtr> batch;  // pending, in arrival order, unbounded
  bool closed = false;                 // the channel closed; the pump is ending

  void send(std::string_view event, std::string payload) {
    try {
      emit(event, std::move(payload));
    } catch (...) {
      // A failed emit loses that batch; the pump goes on.
    }
  }
};

// Takes one result into the pump; false once the channel has closed.
bool take(Pump& pump, store::RecvResult& r) {
  if (auto* event = std::get_if<store::EventPtr>(&r)) {
    pump.batch.push_back(std::move(*event));
  } else if (std::holds_alternative<store::Lagged>(r)) {
    // Events were overwritten before they were read: what is pending is no
    // longer a consistent sequence, so the page refetches its snapshots.
    pump.batch.clear();
    pump.send(kResyncEvent, "null");
  } else {
    pump.closed = true;  // the store is gone; a pending batch is dropped
    pump.timer.cancel();
    return false;
  }
  return true;
}

// Moves everything the channel yields into the pending batch. Each receive
// runs to completion (it is never raced and cancelled), so nothing taken from
// the channel is lost on the way.
asio::awaitable<void> receive(Pump& pump, store::Subscription& subscription) {
  for (;;) {
    store::RecvResult r = co_await subscription.recv();
    if (!take(pump, r)) co_return;
    // Whatever else is ready is taken without suspending again.
    while (auto more = subscription.try_recv()) {
      if (!take(pump, *more)) co_return;
    }
  }
}

// Sends the pending batch at every tick; the first tick is due at once.
// Ticks missed while the task was delayed are skipped, not caught up.
asio::awaitable<void> tick(Pump& pump) {
  Clock::time_point next = Clock::now();
  for (;;) {
    pump.timer.expires_at(next);
    co_await pump.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (pump.closed) co_return;
    if (!pump.batch.empty()) {
      std::vector<store::EventPtr> batch;
      batch.swap(pump.batch);
      pump.send(kEventsEvent, store::to_json(batch));
    }
    next += pump.period;
    if (auto now = Clock::now(); next <= now) next = now + pump.period;
  }
}

}  // namespace

asio::awaitable<void> run_event_pump(store::Subscription subscription, EmitFn emit,
                                     std::chrono::milliseconds period) {
  const asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  Pump pump(strand, std::move(emit), period);
  co_await (asio::co_spawn(strand, receive(pump, subscription), asio::use_awaitable) &&
            asio::co_spawn(strand, tick(pump), asio::use_awaitable));
}

void spawn_event_pump(const asio::any_io_executor& ex, const store::Store& store, EmitFn emit,
                      std::chrono::milliseconds period) {
  asio::co_spawn(ex, run_event_pump(store.subscribe(), std::move(emit), period),
                 [](std::exception_ptr) {});
}

}  // namespace vantora::app
