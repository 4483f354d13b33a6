/*
 * Keeps the store's exchanges in a deque sorted by id and tracks, under one mutex, how many bytes
 * they keep and how many have ended, evicting the oldest ended records whenever capacity or byte
 * budget is exceeded. Records leaving the queue are gathered into local vectors and destroyed only
 * after the lock is released, by ReleaseAfterUnlock or at scope end, with the heap trimmed when
 * enough memory went. When a finished hook is set, each record reaching a final state is copied
 * out through hand_over, and records cleared while still running are followed until they end.
 * Events go out through sender_; events about a record carry the era it was seen in, and clear
 * moves the era on so that stale events are dropped.
 */
#include "store/store.hpp"

#include "store/recorder.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports sanitizers through __has_feature and GCC through the macros below; either one
// turns heap trimming off.
#define VANTORA_SANITIZED_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VANTORA_SANITIZED_HEAP 1
#endif

#if defined(__GLIBC__) && !defined(VANTORA_SANITIZED_HEAP)
#include <malloc.h>
#endif

namespace vantora::store {

// The designated initializer sets only the byte budget, so the assembled-text and body-chunk
// limits keep their defaults.
std::shared_ptr<Store> Store::create(std::uint64_t capacity, std::uint64_t byte_budget) {
  return create(capacity, StoreLimits{.byte_budget = byte_budget});
}

std::shared_ptr<Store> Store::create(std::uint64_t capacity, StoreLimits limits) {
  // Plain new because the constructor is private; the store has to live in a shared_ptr since open
  // calls shared_from_this.
  return std::shared_ptr<Store>(new Store(capacity, limits));
}

namespace {
// Records of at least this many bytes released at once are worth handing
// the freed memory back to the system for.
constexpr std::uint64_t kTrimThreshold = 1024 * 1024;

bool finished(State s) {
  return Store::is_final(s);
}

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives 0 instead of a huge value after the unsigned cast.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Gives freed heap memory back to the system (glibc keeps it otherwise).
// Under a sanitizer the heap is the sanitizer's own: glibc's allocator was
// never set up, and trimming it from two threads at once reads its arenas
// before they exist.
void trim_heap() {
#if defined(__GLIBC__) && !defined(VANTORA_SANITIZED_HEAP)
  ::malloc_trim(0);
#endif
}
}  // namespace

// The chunks are moved out before the copy, so the deep copy never duplicates them and they leave
// the store. Each chunk's byte length plus sizeof(BodyChunk) comes off kept_bytes, clamped so the
// count cannot wrap: kept 100 against a 4000-byte chunk leaves 0. The copy then takes the chunks
// back.
Exchange Store::hand_over(Exchange& e) {
  std::vector<BodyChunk> chunks = std::move(e.body_chunks);
  // Resets the moved-from vector so the record is known to hold no chunks.
  e.body_chunks = {};
  for (const auto& c : chunks)
    e.kept_bytes.value -= std::min<std::uint64_t>(e.kept_bytes.value, c.bytes.size() + sizeof(c));
  Exchange copy = e;
  copy.body_chunks = std::move(chunks);
  return copy;
}

void Store::set_finished_hook(FinishedHook hook, bool keep_body_chunks) {
  // Clearing the hook swaps followed_ into this vector, so the followed records are destroyed
  // after the lock is gone.
  std::vector<Exchange> dropped;
  {
    std::lock_guard lock(mu_);
    if (hook) {
      hook_ = std::make_shared<const FinishedHook>(std::move(hook));
    } else {
      hook_.reset();
      dropped.swap(followed_);
    }
    // Recorders read this flag without the lock; it is true only while a hook is set and it asked
    // for body chunks.
    recording_.store(hook_ != nullptr && keep_body_chunks, std::memory_order_relaxed);
  }
}

// Records still in the queue stay but become cancelled and count as ended, so capacity eviction
// may now remove older ended ones. Every followed record is handed over whole and the list is
// emptied. The hook runs after the lock is released. The return value is the number handed to the
// hook, so it is 0 when no hook is set.
std::size_t Store::end_unfinished(const std::string& message) {
  std::vector<Exchange> evicted;
  const ReleaseAfterUnlock release{evicted};
  std::vector<Exchange> ended;
  std::shared_ptr<const FinishedHook> hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
    for (auto& e : exchanges_) {
      if (finished(e.state)) continue;
      // hand_over lowers the record's kept_bytes, so the value before it is kept and only the
      // difference comes off the store total.
      const std::uint64_t before = e.kept_bytes.value;
      e.state = State::cancelled;
      e.error = message;
      ++ended_count_;
      if (hook) ended.push_back(hand_over(e));
      kept_bytes_ -= before - e.kept_bytes.value;
    }
    // Newly ended records can push ended_count_ past capacity, so eviction runs before the lock is
    // released.
    evict_over_capacity(evicted);
    for (auto& e : followed_) {
      e.state = State::cancelled;
      e.error = message;
      if (hook) ended.push_back(std::move(e));
    }
    followed_.clear();
  }
  if (hook) {
    for (auto& e : ended)
      (*hook)(std::move(e));
  }
  return ended.size();
}

// Takes the record's bytes and, if it has ended, its ended count out of the totals, drops its
// refused key, and returns the iterator after it so that the calling loop keeps walking.
std::deque<Exchange>::iterator Store::evict(std::deque<Exchange>::iterator it,
                                            std::vector<Exchange>& out) {
  kept_bytes_ -= it->kept_bytes.value;
  if (finished(it->state)) --ended_count_;
  forget(*it);
  out.push_back(std::move(*it));
  return exchanges_.erase(it);
}

void Store::evict_over_capacity(std::vector<Exchange>& out) {
  // Walks from the oldest record, skipping those in flight, and stops as soon as the count fits.
  // With capacity 2 and [ended 1, live 2, ended 3, ended 4], only record 1 goes.
  for (auto it = exchanges_.begin(); ended_count_ > capacity_ && it != exchanges_.end();) {
    it = finished(it->state) ? evict(it, out) : std::next(it);
  }
}

void Store::evict_over_budget(std::vector<Exchange>& out) {
  // Same walk as for capacity, but it stops once kept_bytes_ is within the budget; records in
  // flight are never taken.
  for (auto it = exchanges_.begin(); kept_bytes_ > byte_budget_ && it != exchanges_.end();) {
    it = finished(it->state) ? evict(it, out) : std::next(it);
  }
  // Still over budget here means the walk reached the end with no ended record left to evict.
  over_budget_.store(kept_bytes_ > byte_budget_, std::memory_order_relaxed);
}

void Store::forget(const Exchange& leaving) {
  // Only refused records have a key in refused_; keys are matched by record id.
  if (leaving.state != State::refused) return;
  std::erase_if(refused_, [&](const RefusedKey& k) { return k.id == leaving.id; });
}

// The bytes are summed before the records are destroyed, so only a release of at least
// kTrimThreshold (1 MiB) trims the heap. shrink_to_fit also frees the vector's own buffer.
void Store::release(std::vector<Exchange>&& records) {
  std::uint64_t bytes = 0;
  for (const auto& e : records)
    bytes += e.kept_bytes.value;
  records.clear();
  records.shrink_to_fit();
  if (bytes >= kTrimThreshold) trim_heap();
}

std::unique_ptr<proxy::ExchangeObserver> Store::open(
    proxy::RequestInfo info, std::chrono::steady_clock::time_point started) {
  // The recorder holds a shared pointer to this store, so the store outlives every recording it
  // started.
  return std::make_unique<Recorder>(Recorder::start(shared_from_this(), std::move(info), started));
}

std::vector<Summary> Store::list() const {
  std::lock_guard lock(mu_);
  std::vector<Summary> out;
  out.reserve(exchanges_.size());
  for (const auto& e : exchanges_)
    out.push_back(e.summary());
  return out;
}

std::optional<Exchange> Store::get(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so the caller never touches a record the recorders are
  // changing.
  if (const auto it = find_locked(id); it != exchanges_.end()) return *it;
  return std::nullopt;
}

Credentials Store::credentials(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  if (const auto it = find_locked(id); it != exchanges_.end()) return it->credentials.clone();
  return {};
}

// Binary search by id, which depends on exchanges_ staying sorted as insert_locked keeps it. With
// ids [3, 5, 9], id 5 finds the middle record and id 4 gives end().
std::deque<Exchange>::iterator Store::find_locked(std::uint64_t id) {
  const auto it = std::lower_bound(exchanges_.begin(), exchanges_.end(), id,
                                   [](const Exchange& e, std::uint64_t id) { return e.id < id; });
  return it != exchanges_.end() && it->id == id ? it : exchanges_.end();
}

std::deque<Exchange>::const_iterator Store::find_locked(std::uint64_t id) const {
  const auto it = std::lower_bound(exchanges_.begin(), exchanges_.end(), id,
                                   [](const Exchange& e, std::uint64_t id) { return e.id < id; });
  return it != exchanges_.end() && it->id == id ? it : exchanges_.end();
}

void Store::clear(std::optional<std::uint64_t> up_to_id) {
  // The Cleared event is allocated before the lock is taken, so only the send happens under it.
  EventPtr cleared = std::make_shared<const ProxyEvent>(ProxyEvent{ProxyEvent::Cleared{up_to_id}});
  std::deque<Exchange> removed;
  {
    std::lock_guard lock(mu_);
    // Without up_to_id nothing stays, so the else branch below removes everything.
    const auto stays = [&](const Exchange& e) { return up_to_id && e.id > *up_to_id; };
    // A partial clear rebuilds the queue and takes each removed record out of the totals one by
    // one. The era does not move, because events about the records that stay must still arrive.
    if (std::any_of(exchanges_.begin(), exchanges_.end(), stays)) {
      std::deque<Exchange> kept;
      for (auto& e : exchanges_) {
        if (stays(e)) {
          kept.push_back(std::move(e));
          continue;
        }
        kept_bytes_ -= e.kept_bytes.value;
        if (finished(e.state)) --ended_count_;
        forget(e);
        removed.push_back(std::move(e));
      }
      exchanges_.swap(kept);
      over_budget_.store(kept_bytes_ > byte_budget_, std::memory_order_relaxed);
    } else {
      // A full clear resets every total at once and moves the era on, so in-flight events about
      // any old record are dropped.
      removed.swap(exchanges_);
      refused_.clear();
      kept_bytes_ = 0;
      ended_count_ = 0;
      over_budget_.store(false, std::memory_order_relaxed);
      era_.fetch_add(1, std::memory_order_relaxed);
    }
    // With a hook set, removed records that have not ended move to followed_, so that update can
    // still hand them over when they end. Finished ones are destroyed below.
    if (hook_) {
      for (auto& e : removed) {
        if (!finished(e.state)) followed_.push_back(std::move(e));
      }
    }
    // Sent at the instant the records go: the events of an exchange recorded
    // after the clear cannot overtake it, and an event about a record seen
    // before it is dropped by its era (see `publish`). Only a ready event is
    // put in the channel here.
    sender_.send(std::move(cleared));
  }
  // The records are destroyed here, outside the lock, and their memory goes
  // back to the system.
  removed.clear();
  removed.shrink_to_fit();
  // Trims after every clear, whatever the size, because a clear usually frees a large part of the
  // heap.
  trim_heap();
}

Store::Era Store::insert(Exchange&& exchange) {
  // Evicted records are destroyed after unlocking. (A vector: an empty deque
  // would allocate on every insertion.)
  std::vector<Exchange> evicted;
  // Declared before the lock guard, so evicted records are destroyed after the mutex is unlocked.
  const ReleaseAfterUnlock release{evicted};
  std::lock_guard lock(mu_);
  insert_locked(std::move(exchange), evicted);
  return era_.load(std::memory_order_relaxed);
}

void Store::insert_locked(Exchange&& exchange, std::vector<Exchange>& evicted) {
  // kept_bytes is recomputed here, whatever the caller set: request body, path, and each header's
  // name and value. A 100-byte body, a 10-byte path and a header "a: bc" give 113.
  exchange.kept_bytes.value = exchange.request_body.size() + exchange.path.size();
  for (const auto& [name, value] : exchange.request_headers)
    exchange.kept_bytes.value += name.size() + value.size();
  kept_bytes_ += exchange.kept_bytes.value;
  if (finished(exchange.state)) ++ended_count_;
  // Ids are handed out before the lock is taken, so two exchanges starting at
  // once may arrive here in either order.
  auto at = exchanges_.end();
  // Steps back past any newer id; usually no steps at all. With ids [1, 2, 4], inserting 3 lands
  // before 4.
  while (at != exchanges_.begin() && std::prev(at)->id > exchange.id)
    --at;
  exchanges_.insert(at, std::move(exchange));
  evict_over_capacity(evicted);
  evict_over_budget(evicted);
}

// The event is built under the lock but published after it, tagged with the era read under the
// lock, so a clear in between drops it.
void Store::refuse(proxy::Refusal refusal) {
  std::vector<Exchange> evicted;
  const ReleaseAfterUnlock release{evicted};
  std::optional<ProxyEvent> event;
  std::optional<Exchange> ended;
  std::shared_ptr<const FinishedHook> hook;
  Era era = 0;
  {
    std::lock_guard lock(mu_);
    era = era_.load(std::memory_order_relaxed);
    // A refusal like one already held counts into its record.
    const auto key = std::find_if(refused_.begin(), refused_.end(), [&](const RefusedKey& k) {
      return k.kind == refusal.kind && k.path == refusal.path && k.origin == refusal.origin;
    });
    if (key != refused_.end()) {
      const auto held = find_locked(key->id);
      if (held != exchanges_.end()) {
        ++held->refusals;
        event = ProxyEvent{ProxyEvent::Updated{held->summary()}};
      } else {
        refused_.erase(key);  // not expected: keys leave with their records
      }
    }
    if (!event) {
      // The oldest refused record makes room; forwarded ones stay.
      while (refused_.size() >= kMaxRefusedRecords) {
        const std::uint64_t oldest = refused_.front().id;
        refused_.erase(refused_.begin());
        const auto it = find_locked(oldest);
        if (it == exchanges_.end()) continue;
        evict(it, evicted);
      }
      // A refused record is final from the start, so insert_locked counts it as ended at once.
      Exchange e;
      e.id = next_id();
      e.started_at = wall_clock_ms();
      e.method = std::move(refusal.method);
      e.path = refusal.path;
      e.request_headers = std::move(refusal.headers);
      e.state = State::refused;
      e.status = refusal.status;
      e.error = std::move(refusal.reason);
      e.refusals = 1;
      event = ProxyEvent{ProxyEvent::Started{e.summary()}};
      refused_.push_back(
          RefusedKey{e.id, refusal.kind, std::move(refusal.path), std::move(refusal.origin)});
      // The hook's copy is taken before insert_locked moves the record away.
      if (hook_) {
        hook = hook_;
        ended = e;
      }
      insert_locked(std::move(e), evicted);
    }
  }
  // Both branches above set event, so it is always present here; the hook runs before the Started
  // or Updated event is published.
  if (ended) (*hook)(std::move(*ended));
  publish(std::move(*event), era);
}

void Store::publish(ProxyEvent event) const {
  sender_.send(std::make_shared<const ProxyEvent>(std::move(event)));
}

void Store::publish(ProxyEvent event, Era era) const {
  // Passes the live era_ along with the era captured earlier, so the sender can drop the event if
  // a clear has come since.
  sender_.send(std::make_shared<const ProxyEvent>(std::move(event)), era_, era);
}

void Store::publish(std::vector<ProxyEvent> events) const {
  publish_block(std::move(events), nullptr);
}

void Store::publish(std::vector<ProxyEvent> events, Era era) const {
  publish_block(std::move(events), &era);
}

void Store::publish_block(std::vector<ProxyEvent> events, const Era* era) const {
  // With nobody listening, the block is never allocated.
  if (events.empty() || !sender_.has_subscribers()) return;
  auto block = std::make_shared<const std::vector<ProxyEvent>>(std::move(events));
  if (era)
    sender_.send_block(std::move(block), era_, *era);
  else
    sender_.send_block(std::move(block));
}

}  // namespace vantora::store
