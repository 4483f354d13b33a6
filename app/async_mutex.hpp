#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace vantora::app {

// A mutex for coroutines: waiting for it suspends the task instead of blocking
// the thread, and a holder may keep it across suspension points. One holder at
// a time; waiters are admitted in the order they asked.
//
// Built on a channel with room for one message: locking sends (and waits while
// the slot is taken), unlocking takes the message out again.
template <class T>
class AsyncMutex {
 public:
  class Guard;

  template <class Executor>
  AsyncMutex(const Executor& ex, T value) : slot_(ex, 1), value_(std::move(value)) {}

  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits until the lock is free and takes it; the guard releases it.
  boost::asio::awaitable<Guard> lock() {
    co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Guard(*this);
  }

  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    explicit operator bool() const { return owner_ != nullptr; }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Releases the lock early; the guard is empty afterwards.
    void unlock() {
      if (auto* m = std::exchange(owner_, nullptr)) {
        m->slot_.try_receive([](boost::system::error_code) {});
      }
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex& owner) : owner_(&owner) {}
    AsyncMutex* owner_ = nullptr;
  };

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
  T value_;
};

}  // namespace vantora::app
