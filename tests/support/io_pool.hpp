#pragma once

#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vantora::test {

// An io_context run by a few worker threads, as the application has one.
class IoPool {
 public:
  explicit IoPool(int threads = 2) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  ~IoPool() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
      t.join();
  }

  boost::asio::io_context& io() { return io_; }

  // Runs the awaitable on the pool and waits for its result. Call from a
  // thread that is not one of the pool's.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    auto wrapper = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); };
    boost::asio::co_spawn(io_, wrapper(), boost::asio::use_future).get();
    return std::move(*out);
  }
  void run(boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }
  // Starts the awaitable; the future completes when it ends.
  std::future<void> spawn(boost::asio::awaitable<void> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace vantora::test
