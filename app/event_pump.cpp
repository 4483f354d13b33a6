#include "app/event_pump.hpp"

#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/writer.hpp"

namespace vantora::app {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

void emit_quietly(const EmitFn& emit, std::string_view event, std::string payload) {
  try {
    emit(event, std::move(payload));
  } catch (...) {
    // A failed emit loses that batch; the pump goes on.
  }
}

std::string batch_json(const std::vector<store::EventPtr>& batch) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& e : batch)
    store::write_json(w, *e);
  w.end_array();
  return out;
}

}  // namespace

asio::awaitable<void> run_event_pump(store::Subscription subscription, EmitFn emit,
                                     std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::vector<store::EventPtr> batch;  // arrival order, unbounded
  Clock::time_point next_tick = Clock::now();
  std::minstd_rand coin(std::random_device{}());

  auto tick = [&] {
    if (!batch.empty()) {
      emit_quietly(emit, kEventsEvent, batch_json(batch));
      batch.clear();
    }
    // Ticks missed while the task was delayed are skipped, not caught up.
    next_tick += period;
    if (auto now = Clock::now(); next_tick <= now) next_tick = now + period;
  };

  for (;;) {
    bool tick_due = Clock::now() >= next_tick;
    std::optional<store::RecvResult> received = subscription.try_recv();
    if (!tick_due && !received) {
      timer.expires_at(next_tick);
      auto first = co_await (subscription.recv() || timer.async_wait(asio::use_awaitable));
      if (first.index() == 0) {
        received = std::move(std::get<0>(first));
      } else {
        tick_due = true;
      }
    }

    // When both are ready neither has priority, so a steady stream of events
    // cannot hold back the tick.
    const bool tick_first = tick_due && (!received || (coin() & 1) != 0);
    if (tick_first) tick();

    if (received) {
      if (auto* event = std::get_if<store::EventPtr>(&*received)) {
        batch.push_back(std::move(*event));
      } else if (std::holds_alternative<store::Lagged>(*received)) {
        batch.clear();
        emit_quietly(emit, kResyncEvent, "null");
      } else {
        co_return;  // closed: the store is gone; a pending batch is dropped
      }
    }

    if (tick_due && !tick_first) tick();
  }
}

void spawn_event_pump(const asio::any_io_executor& ex, const store::Store& store, EmitFn emit,
                      std::chrono::milliseconds period) {
  asio::co_spawn(ex, run_event_pump(store.subscribe(), std::move(emit), period),
                 [](std::exception_ptr) {});
}

}  // namespace vantora::app
