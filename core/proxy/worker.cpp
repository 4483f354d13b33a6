#include "proxy/worker.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "log/log.hpp"
#include "proxy/client.hpp"

namespace vantora::proxy {

std::size_t parse_worker_count(std::string_view text) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n >= 1 && n <= kMaxWorkers ? n : 0;
}

std::size_t worker_count(std::size_t requested) {
  if (requested != 0) return std::min(requested, kMaxWorkers);
  if (const char* env = std::getenv("VANTORA_WORKERS")) {
    if (const std::size_t n = parse_worker_count(env)) return n;
  }
  const unsigned cpus = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cpus, 1, kMaxWorkers);
}

Worker::Worker(std::size_t index)
    : index_(index), io_(1), work_(io_.get_executor()), thread_([this] {
        // An exception escaping a handler ends only that handler.
        for (;;) {
          try {
            io_.run();
            return;
          } catch (...) {
            log::dropped("proxy", std::current_exception(), "worker {}: a handler failed", index_);
          }
        }
      }) {}

Worker::~Worker() {
  stop();
}

void Worker::stop() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
  // The loop no longer runs anywhere: what is left queued runs here, once,
  // and the client goes with its last holder.
  client.reset();
  io_.restart();
  io_.poll();
}

}  // namespace vantora::proxy
