#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vantora::store {

struct ProxyEvent;

// Events the channel holds; a subscriber further behind than this loses the
// oldest it has not read.
inline constexpr std::size_t kEventCapacity = 8192;

// The receiver fell behind: `lost` events were overwritten before it read them.
// It continues with the oldest event still held.
struct Lagged {
  std::uint64_t lost = 0;
  bool operator==(const Lagged&) const = default;
};
// The sending side is gone and every held event has been read.
struct Closed {
  bool operator==(const Closed&) const = default;
};
using EventPtr = std::shared_ptr<const ProxyEvent>;
// Events sent together; each event a subscriber reads keeps its block alive.
using EventBlock = std::shared_ptr<const std::vector<ProxyEvent>>;
using RecvResult = std::variant<EventPtr, Lagged, Closed>;

namespace detail {
class Ring;
}

// The receiving side of the live event channel. Each subscription has its own
// read position and gets every event sent after it subscribed, in send order.
// Used by one task at a time; may be moved between threads.
class Subscription {
 public:
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // The next result if one is ready; never blocks. Nothing ready -> nullopt.
  std::optional<RecvResult> try_recv();

  // Waits for the next result. Supports per-operation cancellation (any type),
  // so it can be raced against a timer with the awaitable operators; a
  // cancelled wait loses nothing and throws boost::system::system_error with
  // operation_aborted, as every use_awaitable operation does. A wait still
  // pending must be cancelled before its io_context is destroyed, and the
  // subscription must stay in place (not moved or destroyed) until it ends.
  boost::asio::awaitable<RecvResult> recv();

 private:
  friend class EventSender;
  Subscription(std::shared_ptr<detail::Ring> ring, std::uint64_t next);

  std::shared_ptr<detail::Ring> ring_;
  std::uint64_t next_ = 0;  // position of the next event to read
};

// The sending side: a bounded broadcast ring. Sending never waits; with no
// subscriber the event is dropped at once. Destroying the sender closes the
// channel; subscribers see Closed after reading what remains.
class EventSender {
 public:
  explicit EventSender(std::size_t capacity = kEventCapacity);
  ~EventSender();
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;

  // Safe from any thread. Takes the next slot, overwriting the oldest event,
  // and wakes waiting subscribers (after releasing the channel's lock).
  void send(EventPtr event) const;

  // The same, sent only if `era_now` still holds `era` when the channel's
  // lock is taken; otherwise nothing is sent. Whoever moves `era_now` on and
  // then sends an event of its own is sure that no event sent against the
  // old value follows that event.
  void send(EventPtr event, const std::atomic<std::uint64_t>& era_now, std::uint64_t era) const;

  // Sends the events of `block` as consecutive events: one lock, one wake-up.
  // The channel holds the block itself, not a reference per event, until the
  // last of its events has been overwritten. With `era_now`, as `send`.
  void send_block(EventBlock block) const;
  void send_block(EventBlock block, const std::atomic<std::uint64_t>& era_now,
                  std::uint64_t era) const;

  // Whether anyone subscribes at the moment (may change at once after).
  bool has_subscribers() const;

  // A new subscription positioned after the last event sent so far.
  Subscription subscribe() const;

 private:
  std::shared_ptr<detail::Ring> ring_;
};

}  // namespace vantora::store
