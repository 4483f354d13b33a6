// libFuzzer target: the session-file reader. Whatever the text holds, it
// gives exchanges numbered 1, 2, 3, ... or a one-line error, and every
// exchange it gives is written back in a form that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/exchange.hpp"
#include "store/session_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantora::store;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ExchangeReader reader;
  std::uint64_t next_id = 1;
  auto read = read_session(text, [&](Exchange&& e) {
    if (e.id != next_id++) std::abort();
    if (e.frames.size() > kMaxFrames || e.marks.size() > kMaxMarks) std::abort();
    auto back = reader.read(to_json(e));
    if (!back || !(back.value() == e)) std::abort();
  });
  if (!read) {
    const std::string& message = read.error().message;
    if (message.find('\n') != std::string::npos || !message.starts_with(kNotASession)) std::abort();
    return 0;
  }
  if (read.value().exchanges != next_id - 1) std::abort();
  return 0;
}
