#include "app/event_pump.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"

namespace vantora::app {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The pump's state: the batch it is gathering and what it sends it with.
struct Pump {
  Pump(const asio::any_io_executor& ex, Emit emit_,
       std::shared_ptr<const FollowedExchange> followed_, std::chrono::milliseconds period_)
      : timer(ex), emit(std::move(emit_)), followed(std::move(followed_)), period(period_) {}

  asio::steady_timer timer;
  Emit emit;
  std::shared_ptr<const FollowedExchange> followed;  // may be null: none followed
  std::chrono::milliseconds period;
  std::vector<store::EventPtr> batch;  // taken, not yet sent, in arrival order
  std::size_t taken = 0;               // events taken since the last flush
  bool closed = false;                 // the channel closed; the pump is ending
  // A resync the page is owed but that waits for resync_due: until it goes
  // out, everything taken is dropped (the snapshots it makes the page fetch
  // hold all of it).
  bool owed = false;
  Clock::time_point resync_due = Clock::time_point::min();

  void send(std::string_view event, std::string payload) {
    try {
      emit(event, std::move(payload));
    } catch (...) {
      // A failed emit loses that batch; the pump goes on.
      log::dropped("app", std::current_exception(), "a batch of {} events was lost", event);
    }
  }

  // Takes one result into the batch; false once the channel has closed.
  bool take(store::RecvResult& r) {
    if (auto* event = std::get_if<store::EventPtr>(&r)) {
      batch.push_back(std::move(*event));
      ++taken;
    } else if (std::holds_alternative<store::Lagged>(r)) {
      // Events were overwritten before they were read: what is pending is no
      // longer a consistent sequence, so the page refetches its snapshots.
      // Under traffic the channel outruns the pump again and again, and each
      // refetch copies the whole list under the store's lock: at most one per
      // kResyncInterval, the page meanwhile getting nothing.
      batch.clear();
      if (Clock::now() < resync_due) {
        owed = true;
      } else {
        send_resync();
      }
    } else {
      closed = true;  // the store is gone; a pending batch is dropped
      return false;
    }
    return true;
  }

  // Takes whatever the channel holds, without waiting.
  bool drain(store::Subscription& subscription) {
    while (auto more = subscription.try_recv()) {
      if (!take(*more)) return false;
    }
    return true;
  }

  // The next may go out a whole interval after this one has gone.
  void send_resync() {
    owed = false;
    send(kResyncEvent, "null");
    resync_due = Clock::now() + kResyncInterval;
  }

  // Sends the resync owed once it is due, then the batch, less what the page
  // makes no use of (nothing at all when that leaves it empty). While the
  // resync waits, the batch is dropped. Returns how many events were taken
  // since the last flush.
  std::size_t flush(Clock::time_point now) {
    std::vector<store::EventPtr> out;
    out.swap(batch);
    if (owed) {
      if (now < resync_due) return std::exchange(taken, 0);
      send_resync();
    }
    drop_unused(out, followed ? followed->get() : 0);
    if (!out.empty()) send(kEventsEvent, store::to_json(out));
    return std::exchange(taken, 0);
  }

  asio::awaitable<void> sleep_until(Clock::time_point when) {
    timer.expires_at(when);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

// What the page makes of an event.
struct About {
  std::uint64_t id = 0;
  bool summary = false;  // "started" or "updated": a whole summary
  bool cleared = false;
  bool listed = false;  // an output delta: it also moves the listed summary on
};

About about(const store::ProxyEvent& e) {
  using E = store::ProxyEvent;
  return std::visit(
      [](const auto& v) -> About {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, E::Started> || std::is_same_v<T, E::Updated>)
          return {.id = v.summary->id, .summary = true};
        else if constexpr (std::is_same_v<T, E::Cleared>)
          return {.cleared = true};
        else if constexpr (std::is_same_v<T, E::Delta>)
          return {.id = v.id, .listed = decode::is_output(v.delta)};
        else
          return {.id = v.id};
      },
      e.value);
}

}  // namespace

void drop_unused(std::vector<store::EventPtr>& batch, std::uint64_t followed) {
  using E = store::ProxyEvent;
  // Walking back: the exchanges a later summary replaces, each with the
  // index of its last summary in the batch.
  std::unordered_map<std::uint64_t, std::size_t> last_summary;
  std::vector<char> keep(batch.size(), 1);
  for (std::size_t i = batch.size(); i-- > 0;) {
    const About a = about(*batch[i]);
    if (a.cleared) {
      last_summary.clear();
      continue;
    }
    const auto later = last_summary.find(a.id);
    const bool replaced = later != last_summary.end();
    if (!a.summary) {
      if (a.id != followed && (replaced || !a.listed)) keep[i] = 0;
    } else if (!replaced) {
      last_summary.emplace(a.id, i);
    } else if (std::holds_alternative<E::Updated>(batch[i]->value)) {
      keep[i] = 0;
    } else if (a.id != followed) {
      // A "started" places the exchange in the list's order; with nothing of
      // it in between kept, it can carry the last summary itself.
      const auto& last = std::get<E::Updated>(batch[later->second]->value).summary;
      batch[i] = std::make_shared<const E>(E{E::Started{last}});
      keep[later->second] = 0;
    }
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (keep[i]) batch[out++] = std::move(batch[i]);
  }
  batch.resize(out);
}

// While traffic flows the pump wakes once per period and takes everything
// the channel gathered meanwhile, so the proxy's threads never wake it per
// event. With nothing to send it parks in the channel until the next event,
// so an idle app does not tick; that event goes out at once, or when a
// period has passed since the last batch.
asio::awaitable<void> run_event_pump(store::Subscription subscription, Emit emit,
                                     std::shared_ptr<const FollowedExchange> followed,
                                     std::chrono::milliseconds period) {
  Pump pump(co_await asio::this_coro::executor, std::move(emit), std::move(followed), period);
  Clock::time_point last = Clock::now();  // when the last batch went out
  Clock::time_point next = last;          // the earliest time of the next batch
  for (;;) {
    store::RecvResult first = co_await subscription.recv();
    if (!pump.take(first)) co_return;
    // Traffic: one batch per period until a period brings nothing.
    for (;;) {
      if (Clock::now() < next) co_await pump.sleep_until(next);
      if (!pump.drain(subscription)) co_return;
      if (pump.batch.empty() && !pump.owed) break;
      const std::size_t taken = pump.flush(Clock::now());
      const auto now = Clock::now();
      next = now +
             next_pump_period(
                 taken, std::chrono::duration_cast<std::chrono::milliseconds>(now - last), period);
      last = now;
    }
  }
}

std::chrono::milliseconds next_pump_period(std::size_t taken, std::chrono::milliseconds elapsed,
                                           std::chrono::milliseconds period) {
  const auto ms =
      static_cast<std::size_t>(std::max<std::chrono::milliseconds::rep>(elapsed.count(), 1));
  if (taken * 1000 > kHeavyEventRate * ms) return std::max(period, kHeavyPumpPeriod);
  if (taken * 1000 > kBusyEventRate * ms) return std::max(period, kBusyPumpPeriod);
  return period;
}

void spawn_event_pump(const asio::any_io_executor& ex, const store::Store& store, Emit emit,
                      std::shared_ptr<const FollowedExchange> followed,
                      std::chrono::milliseconds period) {
  asio::co_spawn(ex,
                 run_event_pump(store.subscribe(), std::move(emit), std::move(followed), period),
                 [](std::exception_ptr e) {
                   if (e) log::dropped("app", e, "the event pump ended");
                 });
}

}  // namespace vantora::app
