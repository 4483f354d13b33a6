#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "store/broadcast.hpp"
#include "store/exchange.hpp"

namespace vantora::store {

// The exchanges kept in the application.
inline constexpr std::uint64_t kAppCapacity = 500;

// The most recent exchanges, in memory, and the one place live events come
// from. Shared by the application, the proxy server and every live recorder.
//
// One plain mutex guards the queue; it is held only for in-memory work (a
// search plus an update, the summaries of a list, one deep copy). Nothing
// parses, decodes, writes JSON or publishes while holding it.
class Store {
 public:
  static std::shared_ptr<Store> create(std::uint64_t capacity);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A new receiver of live events, positioned after the last event sent.
  Subscription subscribe() const { return sender_.subscribe(); }

  // The summary of every record, oldest first.
  std::vector<Summary> list() const;

  // An independent deep copy of the record with this id, or nothing.
  std::optional<Exchange> get(std::uint64_t id) const;

  // Removes every record, then publishes Cleared. Ids are not reset.
  void clear();

  std::uint64_t capacity() const { return capacity_; }

  // --- For recorders -------------------------------------------------------

  // The id for a new exchange: 1, 2, 3, ... never reused in a run.
  std::uint64_t next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // Appends a record at the newest end and evicts from the oldest end while
  // more than `capacity` are held (whatever their state).
  void insert(Exchange&& exchange);

  // Runs f(Exchange&) under the lock on the record with this id (searched
  // newest first) and returns true; returns false, without calling f, when
  // the record is gone. f must do in-memory work only.
  template <class F>
  bool update(std::uint64_t id, F&& f) {
    std::lock_guard lock(mu_);
    for (auto it = exchanges_.rbegin(); it != exchanges_.rend(); ++it) {
      if (it->id == id) {
        f(*it);
        return true;
      }
    }
    return false;
  }

  // Sends one event to every subscriber; never waits. Call without the lock.
  void publish(ProxyEvent event) const;
  void publish(EventPtr event) const { sender_.send(std::move(event)); }

  // Sends the events of one batch in order, as consecutive events, with one
  // allocation for all of them.
  void publish(std::vector<ProxyEvent> events) const;

  // Whether anyone receives live events now; recorders skip preparing events
  // nobody would see.
  bool has_subscribers() const { return sender_.has_subscribers(); }

 private:
  explicit Store(std::uint64_t capacity) : capacity_(capacity) {}

  const std::uint64_t capacity_;
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex mu_;
  std::deque<Exchange> exchanges_;  // oldest at the front, newest at the back
  EventSender sender_{kEventCapacity};
};

}  // namespace vantora::store
