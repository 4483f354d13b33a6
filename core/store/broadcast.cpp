#include "store/broadcast.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "store/exchange.hpp"

namespace vantora::store {
namespace detail {

namespace asio = boost::asio;
using boost::system::error_code;

// A receiver suspended in recv(): its completion handler and the executor it
// resumes on, which counts the wait as outstanding work (as any pending Asio
// operation does) so run() keeps going while it waits. Owned by the ring's
// waiter list until it is woken or cancelled; whoever removes it from the list
// completes it, so it completes once.
struct Waiter {
  // The type-erased completion handler of one wait.
  struct Handler {
    virtual ~Handler() = default;
    virtual void invoke(error_code ec) = 0;
  };
  template <class H>
  struct HandlerOf final : Handler {
    explicit HandlerOf(H&& h) : handler(std::move(h)) {}
    void invoke(error_code ec) override { std::move(handler)(ec); }
    H handler;
  };

  asio::any_io_executor executor;
  std::unique_ptr<Handler> handler;
};

// Resumes a waiter on its own executor, never inline on the sender's thread.
void complete(Waiter& w, error_code ec) {
  asio::post(w.executor, [h = std::move(w.handler), ec]() { h->invoke(ec); });
}

// Ring of `capacity` slots. Event number p lives in slot p % capacity; `pos`
// is the number of the next event to send. A receiver at `next` has nothing to
// read when next == pos and has lost events when pos - next > capacity.
//
// A slot holds a plain pointer; the events are owned by the blocks they were
// sent in, which the ring keeps in send order for as long as any of their
// events is held. Sending a block of a few hundred events so takes one
// reference, not one each, and overwriting them releases one.
class Ring {
 public:
  explicit Ring(std::size_t capacity) : slots_(std::max<std::size_t>(capacity, 1), nullptr) {}

  // With `era_now`, the events go out only while it still holds `era`, read
  // under the lock (see EventSender::send).
  void send(std::shared_ptr<const void> owner, const ProxyEvent* first, std::size_t count,
            const std::atomic<std::uint64_t>* era_now = nullptr, std::uint64_t era = 0) {
    if (count == 0) return;
    // Both lists are short (the waiters are the subscribers): inline, so a
    // send allocates nothing of its own, and the waiter list keeps its room.
    Woken woken;
    // Blocks whose every event was overwritten, released after unlocking.
    boost::container::small_vector<std::shared_ptr<const void>, 4> released;
    {
      std::lock_guard lock(mu_);
      if (subscribers_ == 0 || closed_) return;  // nobody listens: dropped at once
      if (era_now && era_now->load(std::memory_order_relaxed) != era) return;
      for (std::size_t i = 0; i < count; ++i) {
        slots_[pos_ % slots_.size()] = first + i;
        ++pos_;
      }
      blocks_.push_back(Block{pos_, std::move(owner)});
      const std::uint64_t oldest = oldest_held();
      while (blocks_.front().end <= oldest) {
        released.push_back(std::move(blocks_.front().owner));
        blocks_.pop_front();
      }
      take_waiters(woken);
    }
    for (auto& w : woken)
      complete(*w, {});
  }

  // Read without the lock, for a quick check before work only a subscriber
  // would see.
  bool has_subscribers() const { return subscribers_.load(std::memory_order_relaxed) > 0; }

  void close() {
    Woken woken;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      take_waiters(woken);
    }
    for (auto& w : woken)
      complete(*w, {});
  }

  std::uint64_t subscribe() {
    std::lock_guard lock(mu_);
    ++subscribers_;
    return pos_;
  }

  void unsubscribe() {
    std::deque<Block> released;
    std::lock_guard lock(mu_);
    if (--subscribers_ == 0) {
      // Nobody can read the held events any more: release them (after
      // unlocking, as `released` is destroyed after `lock`). A later
      // subscriber starts at `pos_`, past every slot left pointing at them.
      released.swap(blocks_);
      std::fill(slots_.begin(), slots_.end(), nullptr);
    }
  }

  std::optional<RecvResult> try_recv(std::uint64_t& next) {
    std::lock_guard lock(mu_);
    return try_recv_locked(next);
  }

  // Parks `w` unless something is ready for a receiver at `next`; returns
  // false (and leaves `w` alone) when it is ready.
  bool park(std::uint64_t next, const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mu_);
    if (next != pos_ || closed_) return false;
    waiters_.push_back(w);
    return true;
  }

  // Completes `w` with operation_aborted if it is still parked.
  void cancel(const std::shared_ptr<Waiter>& w) {
    {
      std::lock_guard lock(mu_);
      auto it = std::find(waiters_.begin(), waiters_.end(), w);
      if (it == waiters_.end()) return;  // already woken
      waiters_.erase(it);
    }
    complete(*w, asio::error::operation_aborted);
  }

 private:
  using Woken = boost::container::small_vector<std::shared_ptr<Waiter>, 4>;

  // Moves every parked waiter into `out`; the list keeps its room for the
  // next ones. Under the lock.
  void take_waiters(Woken& out) {
    out.assign(std::make_move_iterator(waiters_.begin()), std::make_move_iterator(waiters_.end()));
    waiters_.clear();
  }

  std::optional<RecvResult> try_recv_locked(std::uint64_t& next) {
    const std::uint64_t capacity = slots_.size();
    if (pos_ - next > capacity) {
      const std::uint64_t oldest = pos_ - capacity;
      Lagged lag{oldest - next};
      next = oldest;
      return std::optional<RecvResult>(std::in_place, std::in_place_type<Lagged>, lag);
    }
    if (next == pos_) {
      if (closed_) return std::optional<RecvResult>(std::in_place, std::in_place_type<Closed>);
      return std::nullopt;
    }
    // The block that holds event `next`: the first to end after it. Every
    // event still held has its block in `blocks_`.
    const auto block = std::upper_bound(blocks_.begin(), blocks_.end(), next,
                                        [](std::uint64_t p, const Block& b) { return p < b.end; });
    EventPtr e(block->owner, slots_[next % capacity]);
    ++next;
    return std::optional<RecvResult>(std::in_place, std::in_place_type<EventPtr>, std::move(e));
  }

  // The number of the oldest event still held.
  std::uint64_t oldest_held() const { return pos_ > slots_.size() ? pos_ - slots_.size() : 0; }

  // Events [previous block's end, end) were sent with `owner`.
  struct Block {
    std::uint64_t end = 0;
    std::shared_ptr<const void> owner;
  };

  mutable std::mutex mu_;
  std::vector<const ProxyEvent*> slots_;
  std::deque<Block> blocks_;  // in send order
  std::uint64_t pos_ = 0;
  std::atomic<std::size_t> subscribers_{0};  // changed under mu_ only
  bool closed_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

namespace {

// The wait of recv(): completes when an event is sent after `next`, when the
// channel closes, or with operation_aborted when cancelled.
struct InitiateWait {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<Ring> ring, std::uint64_t next,
                  asio::any_io_executor executor) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_shared<Waiter>();
    w->executor = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    w->handler = std::make_unique<Waiter::HandlerOf<std::decay_t<Handler>>>(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([weak_ring = std::weak_ptr<Ring>(ring),
                   weak_w = std::weak_ptr<Waiter>(w)](asio::cancellation_type) {
        auto r = weak_ring.lock();
        auto waiter = weak_w.lock();
        if (r && waiter) r->cancel(waiter);
      });
    }
    if (!ring->park(next, w)) complete(*w, {});
  }
};

}  // namespace
}  // namespace detail

Subscription::Subscription(std::shared_ptr<detail::Ring> ring, std::uint64_t next)
    : ring_(std::move(ring)), next_(next) {}

Subscription::Subscription(Subscription&& o) noexcept : ring_(std::move(o.ring_)), next_(o.next_) {}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    if (ring_) ring_->unsubscribe();
    ring_ = std::move(o.ring_);
    next_ = o.next_;
  }
  return *this;
}

Subscription::~Subscription() {
  if (ring_) ring_->unsubscribe();
}

std::optional<RecvResult> Subscription::try_recv() {
  if (!ring_) return std::optional<RecvResult>(std::in_place, std::in_place_type<Closed>);
  return ring_->try_recv(next_);
}

boost::asio::awaitable<RecvResult> Subscription::recv() {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (auto r = try_recv()) co_return std::move(*r);
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                         void(boost::system::error_code)>(
        detail::InitiateWait{}, boost::asio::use_awaitable, ring_, next_, executor);
  }
}

EventSender::EventSender(std::size_t capacity) : ring_(std::make_shared<detail::Ring>(capacity)) {}

EventSender::~EventSender() {
  ring_->close();
}

void EventSender::send(EventPtr event) const {
  const ProxyEvent* e = event.get();
  ring_->send(std::move(event), e, 1);
}

void EventSender::send(EventPtr event, const std::atomic<std::uint64_t>& era_now,
                       std::uint64_t era) const {
  const ProxyEvent* e = event.get();
  ring_->send(std::move(event), e, 1, &era_now, era);
}

namespace {

void send_block_to(detail::Ring& ring, EventBlock block, const std::atomic<std::uint64_t>* era_now,
                   std::uint64_t era) {
  if (!block) return;
  const ProxyEvent* first = block->data();
  const std::size_t count = block->size();
  ring.send(std::move(block), first, count, era_now, era);
}

}  // namespace

void EventSender::send_block(EventBlock block) const {
  send_block_to(*ring_, std::move(block), nullptr, 0);
}

void EventSender::send_block(EventBlock block, const std::atomic<std::uint64_t>& era_now,
                             std::uint64_t era) const {
  send_block_to(*ring_, std::move(block), &era_now, era);
}

bool EventSender::has_subscribers() const {
  return ring_->has_subscribers();
}

Subscription EventSender::subscribe() const {
  const std::uint64_t next = ring_->subscribe();
  return Subscription(ring_, next);
}

}  // namespace vantora::store
