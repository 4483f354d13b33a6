/*
 * Captures log output in memory for tests by attaching a MemorySink to the shared log sinks for as
 * long as a LogCapture lives. Each record is formatted with the log's own pattern and stored as
 * one line. The sink then notifies a condition variable, so wait_for can block until a matching
 * line appears.
 */
#include "support/log_capture.hpp"

#include <condition_variable>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "log/log.hpp"

namespace vantora::test {

class LogCapture::MemorySink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() const {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }

  // The predicate rescans every line on each wake-up and keeps the last match, so a line logged
  // before the call is found at once.
  std::optional<std::string> wait_for(std::string_view needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(lines_mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& line : lines_)
        if (line.find(needle) != std::string::npos) found = line;
      return found.has_value();
    });
    return found;
  }

 protected:
  // lines_mutex_ guards lines_ against readers on other threads, and notifying after unlocking
  // lets woken waiters take it right away.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(formatted.data(), formatted.size());
    }
    changed_.notify_all();
  }
  void flush_() override {}

 private:
  mutable std::mutex lines_mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<MemorySink>()) {
  sink_->set_pattern(log::kPattern);
  log::sinks().add_sink(sink_);
}

// After removal no further lines arrive; those already captured are freed along with the sink.
LogCapture::~LogCapture() {
  log::sinks().remove_sink(sink_);
}

std::vector<std::string> LogCapture::lines() const {
  return sink_->lines();
}

std::optional<std::string> LogCapture::wait_for(std::string_view needle,
                                                std::chrono::milliseconds timeout) {
  return sink_->wait_for(needle, timeout);
}

}  // namespace vantora::test
