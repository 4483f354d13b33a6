#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "proxy/observer.hpp"
#include "store/broadcast.hpp"
#include "store/exchange.hpp"
#include "store/threads.hpp"

namespace vantora::store {

// The ended exchanges kept in the application; exchanges in flight are never
// evicted and do not count here.
inline constexpr std::uint64_t kAppCapacity = 500;
// The most bytes of recorded text kept in all: past it, the oldest ended
// exchanges are evicted first; once only exchanges in flight are left, they
// stop keeping raw events (counted in `frames_dropped`) until the store is
// back under it. Their decoded message and timing are still recorded.
inline constexpr std::uint64_t kStoreByteBudget = 512ull * 1024 * 1024;
// The most records of refused requests held at once: past it the oldest
// refused record makes room (a forwarded exchange never does).
inline constexpr std::size_t kMaxRefusedRecords = 64;
// The most text, reasoning and tool arguments kept in the assembled message
// of one exchange, in bytes; what comes later is only counted.
inline constexpr std::uint64_t kMaxAssembledBytes = 16ull * 1024 * 1024;
// The most response body bytes kept as body chunks in one exchange while a
// recording is on; past it the chunks stop and the record says it was cut.
inline constexpr std::uint64_t kMaxBodyChunkBytes = 64ull * 1024 * 1024;

// Limits a store applies to what it keeps. Tests make them small.
struct StoreLimits {
  std::uint64_t byte_budget = kStoreByteBudget;
  std::uint64_t max_assembled_bytes = kMaxAssembledBytes;
  std::uint64_t max_body_chunk_bytes = kMaxBodyChunkBytes;
};

// Receives a copy of each exchange as it ends (see Store::set_finished_hook).
using FinishedHook = std::function<void(Exchange&&)>;

// The most recent exchanges, in memory, and the one place live events come
// from. Shared by the application, the proxy server and every live recorder.
//
// One plain mutex guards the queue; it is held only for in-memory work (a
// search plus an update, the summaries of a list, one deep copy). Nothing
// parses, decodes, writes JSON or publishes while holding it, with one
// exception: `clear` sends its ready-made Cleared event under it, so that
// the event marks exactly where the records went.
//
// To the proxy it is the sink of its exchanges: each one it opens is
// recorded by a Recorder.
class Store final : public proxy::ExchangeSink, public std::enable_shared_from_this<Store> {
 public:
  static std::shared_ptr<Store> create(std::uint64_t capacity,
                                       std::uint64_t byte_budget = kStoreByteBudget);
  static std::shared_ptr<Store> create(std::uint64_t capacity, StoreLimits limits);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A new receiver of live events, positioned after the last event sent.
  Subscription subscribe() const { return sender_.subscribe(); }

  // The summary of every record, oldest first.
  std::vector<Summary> list() const;

  // An independent deep copy of the record with this id, or nothing.
  std::optional<Exchange> get(std::uint64_t id) const;

  // The credentials held for the record with this id, for a resend; empty
  // when the record is gone or holds none.
  Credentials credentials(std::uint64_t id) const;

  // Removes every record and publishes Cleared. Ids are not reset. No event
  // about a removed record follows the Cleared event, and none about a later
  // one comes before it.
  //
  // With `up_to_id`, only the records whose id is at most that go, and
  // Cleared carries the id. When a record stays, the era does not move (the
  // events of the records that stay must not be dropped), so an event about
  // a removed record already on its way may follow the Cleared event: ids
  // only grow, and a reader drops what it hears about ids up to `up_to_id`.
  void clear(std::optional<std::uint64_t> up_to_id = std::nullopt);

  // Starts recording an exchange (Recorder::start).
  std::unique_ptr<proxy::ExchangeObserver> open(
      proxy::RequestInfo info, std::chrono::steady_clock::time_point started) override;

  // Records a request the proxy answered itself, as a refused record, and
  // publishes Started. A refusal of the same kind, path and origin as a
  // refused record still held is folded into it instead: its `refusals`
  // count goes up and Updated is published. At most kMaxRefusedRecords
  // refused records are held; the oldest of them makes room for a new one.
  void refuse(proxy::Refusal refusal) override;

  // The threads the recorded exchanges form; recorders add each exchange as
  // it ends. Its own lock, never taken under the store's.
  ThreadIndex& threads() const { return threads_; }

  // --- For recordings ------------------------------------------------------

  // Hands every exchange to `hook` once, as it reaches a final state (done,
  // error, cancelled), with the record as it is then; a refused record is
  // handed over once, when it is first recorded (later refusals folded into
  // it are not). The hook runs on the thread that ended the exchange, without
  // the lock; it must not block or do I/O: it takes the copy and queues it.
  // The record's body chunks are moved into the copy and leave the store.
  // While a hook is set, recorders keep body chunks, and an exchange cleared
  // before it ends is still followed until it does. An empty hook stops all
  // this. Without `keep_body_chunks` (a hook that reads only the record, such
  // as the trace exporter), recorders keep no body chunks: the hook then costs
  // nothing per chunk.
  void set_finished_hook(FinishedHook hook, bool keep_body_chunks = true);

  // Whether a hook that wants body chunks is set: recorders keep them only
  // then.
  bool recording() const { return recording_.load(std::memory_order_relaxed); }

  // Ends every exchange still pending or streaming as cancelled with
  // `message` (handing each to the hook); their recorders change nothing
  // more that a recording would see. Returns how many were ended.
  std::size_t end_unfinished(const std::string& message);

  // --- For recorders -------------------------------------------------------

  // How many clears came before: a record found or inserted in one era is
  // gone once the era has moved on. Events about a record are published with
  // the era the record was seen in, and are dropped if a clear has come
  // since, so nothing about a cleared record follows the Cleared event.
  using Era = std::uint64_t;

  // The id for a new exchange: 1, 2, 3, ... never reused in a run.
  std::uint64_t next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // Appends a record at the newest end, then evicts the oldest ended records
  // while more than `capacity` ended ones are held and while more than the
  // byte budget is held. A record in flight is never evicted. Returns the era
  // the record went into.
  Era insert(Exchange&& exchange);

  // Runs f(Exchange&) under the lock on the record with this id (found by
  // binary search: the lock is held as long with 5,000 open as with 50) and
  // returns the era it was found in; returns nothing,
  // without calling f, when the record is gone. f must do in-memory work
  // only. Finished records evicted because the byte budget ran out are
  // destroyed after the lock is released.
  template <class F>
  std::optional<Era> update(std::uint64_t id, F&& f) {
    std::vector<Exchange> evicted;
    const ReleaseAfterUnlock release{evicted};
    std::optional<Exchange> ended;
    std::shared_ptr<const FinishedHook> hook;
    std::optional<Era> era;
    {
      std::lock_guard lock(mu_);
      if (const auto it = find_locked(id); it != exchanges_.end()) {
        const std::uint64_t before = it->kept_bytes.value;
        const bool was_final = is_final(it->state);
        f(*it);
        const bool ends = !was_final && is_final(it->state);
        if (ends && hook_) {
          hook = hook_;
          ended = hand_over(*it);
        }
        kept_bytes_ += it->kept_bytes.value;
        kept_bytes_ -= before;
        if (ends) ++ended_count_;
        // `it` is not used past here: evicting may move records.
        evict_over_capacity(evicted);
        evict_over_budget(evicted);
        era = era_.load(std::memory_order_relaxed);
      }
      // Followed for a recording only: changed, never published.
      if (!era && !followed_.empty()) {
        for (auto it = followed_.begin(); it != followed_.end(); ++it) {
          if (it->id != id) continue;
          f(*it);
          if (is_final(it->state)) {
            if (hook_) {
              hook = hook_;
              ended = std::move(*it);
            }
            followed_.erase(it);
          }
          break;
        }
      }
    }
    if (ended && hook) (*hook)(std::move(*ended));
    return era;
  }

  // Whether a record in state `s` has ended.
  static bool is_final(State s) {
    return s == State::done || s == State::error || s == State::cancelled || s == State::refused;
  }

  // The most body chunk bytes a recorder keeps for one exchange.
  std::uint64_t max_body_chunk_bytes() const { return max_body_chunk_bytes_; }

  // Sends one event to every subscriber; never waits. Call without the lock.
  void publish(ProxyEvent event) const;

  // Sends the events of one batch in order, as consecutive events, with one
  // allocation for all of them.
  void publish(std::vector<ProxyEvent> events) const;

  // The same for events about a record seen in `era`: sent only if no clear
  // has come since.
  void publish(ProxyEvent event, Era era) const;
  void publish(std::vector<ProxyEvent> events, Era era) const;

  // Whether anyone receives live events now; recorders skip preparing events
  // nobody would see.
  bool has_subscribers() const { return sender_.has_subscribers(); }

  // Whether the records held are over the byte budget with no ended record
  // left to evict: recorders then keep no raw events until it is not.
  bool over_budget() const { return over_budget_.load(std::memory_order_relaxed); }

  // The most bytes of text, reasoning and tool arguments a recorder keeps in
  // one exchange's assembled message.
  std::uint64_t max_assembled_bytes() const { return max_assembled_bytes_; }

 private:
  Store(std::uint64_t capacity, StoreLimits limits)
      : capacity_(capacity),
        byte_budget_(limits.byte_budget),
        max_assembled_bytes_(limits.max_assembled_bytes),
        max_body_chunk_bytes_(limits.max_body_chunk_bytes) {}
  // With mu_ held: the copy a hook receives; the record's body chunks move
  // into it and their bytes leave the record's count.
  static Exchange hand_over(Exchange& e);
  // With mu_ held: the record with this id, or exchanges_.end().
  std::deque<Exchange>::iterator find_locked(std::uint64_t id);
  std::deque<Exchange>::const_iterator find_locked(std::uint64_t id) const;
  // With mu_ held: puts a record in its place by id (nearly always the end)
  // and evicts over capacity and budget.
  void insert_locked(Exchange&& exchange, std::vector<Exchange>& evicted);
  // With mu_ held: moves the oldest ended records out while more than
  // `capacity_` ended ones are held.
  void evict_over_capacity(std::vector<Exchange>& out);
  // With mu_ held: moves the oldest ended records out while more than the
  // byte budget is held, then notes whether it still is (`over_budget_`).
  void evict_over_budget(std::vector<Exchange>& out);
  // With mu_ held: takes the record at `it` out of the queue and its counts.
  std::deque<Exchange>::iterator evict(std::deque<Exchange>::iterator it,
                                       std::vector<Exchange>& out);
  // With mu_ held: a record leaves the queue; a refused one leaves its key.
  void forget(const Exchange& leaving);
  // Destroys records (without the lock) and gives their memory back to the
  // system when it is worth it.
  static void release(std::vector<Exchange>&& records);
  // Declared before the lock guard, so that evicted records are released
  // once the lock is gone.
  struct ReleaseAfterUnlock {
    std::vector<Exchange>& records;
    ~ReleaseAfterUnlock() { release(std::move(records)); }
  };
  // One batch as one block; with `era`, only if no clear has come since.
  void publish_block(std::vector<ProxyEvent> events, const Era* era) const;

  const std::uint64_t capacity_;
  const std::uint64_t byte_budget_;
  const std::uint64_t max_assembled_bytes_;
  const std::uint64_t max_body_chunk_bytes_;
  // The recording's hook, if any; copied under mu_ and called without it.
  std::shared_ptr<const FinishedHook> hook_;
  std::atomic<bool> recording_{false};
  // Unfinished records that left exchanges_ (cleared) while a hook was set;
  // each leaves when it ends. Under mu_; not in the byte budget.
  std::vector<Exchange> followed_;
  std::uint64_t kept_bytes_ = 0;  // sum of kept_bytes over exchanges_; under mu_
  // Records in exchanges_ in a final state; under mu_. At most capacity_ once
  // an insert or update has returned.
  std::uint64_t ended_count_ = 0;
  // kept_bytes_ > byte_budget_ with only records in flight left; written
  // under mu_, read by recorders without it.
  std::atomic<bool> over_budget_{false};
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex mu_;
  // Moved on by `clear` under `mu_`, before its Cleared event is sent.
  std::atomic<Era> era_{0};
  // In id order, so in the order the exchanges started: the oldest at the
  // front, the newest at the back.
  std::deque<Exchange> exchanges_;
  // What a refused record held in exchanges_ was refused for, oldest first;
  // one entry per refused record, at most kMaxRefusedRecords. Under mu_.
  struct RefusedKey {
    std::uint64_t id = 0;
    proxy::RefusalKind kind{};
    std::string path;
    std::optional<std::string> origin;
  };
  std::vector<RefusedKey> refused_;
  EventSender sender_{kEventCapacity};
  mutable ThreadIndex threads_;
};

}  // namespace vantora::store
