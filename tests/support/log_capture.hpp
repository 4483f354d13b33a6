#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantora::test {

// Collects every line logged while it lives, formatted as on standard error.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far.
  std::vector<std::string> lines() const;
  // Waits until a line containing `needle` has been logged (from any thread)
  // and returns it; nothing once `timeout` has passed.
  std::optional<std::string> wait_for(std::string_view needle,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  class MemorySink;
  std::shared_ptr<MemorySink> sink_;
};

}  // namespace vantora::test
