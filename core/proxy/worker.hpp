#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vantora::proxy {

class UpstreamClient;

// The most workers VANTORA_WORKERS may ask for.
inline constexpr std::size_t kMaxWorkers = 64;

// How many workers a server runs: `requested` when it is not 0, else the
// number in VANTORA_WORKERS (1 to kMaxWorkers; anything else is ignored),
// else one per CPU.
std::size_t worker_count(std::size_t requested);

// The worker count that a VANTORA_WORKERS value asks for; 0 when the text is
// not a number from 1 to kMaxWorkers.
std::size_t parse_worker_count(std::string_view text);

// One thread with its own event loop and its own upstream client. Every
// connection a worker is given stays on it: the caller's side, the upstream
// transfer and the recording of each exchange run on this one thread, so
// nothing on the path of a body chunk is shared with another worker.
class Worker {
 public:
  explicit Worker(std::size_t index);
  // Stops the thread if `stop` was not called. Never call on the worker's
  // own thread.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  std::size_t index() const { return index_; }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

  // The worker's upstream client; set once before the first connection and
  // used only on this worker's thread.
  std::shared_ptr<UpstreamClient> client;
  // Open connections of this worker; the acceptor gives a new connection to
  // the worker with the fewest.
  std::atomic<std::size_t> connections{0};

  // Ends the event loop and waits for the thread. Then, on the calling
  // thread, lets go of the client and runs what was still queued for it, so
  // that nothing of the client outlives its loop. Idempotent.
  void stop();

 private:
  std::size_t index_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace vantora::proxy
