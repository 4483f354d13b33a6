// libFuzzer target: the server-sent events parser. The input is split into
// chunks at positions taken from its first bytes, so that every way a stream
// can be cut reaches the parser; the events must not depend on the cuts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sse/sse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 61;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  vantora::sse::SseParser whole;
  auto expected = whole.push(body);
  for (auto& e : whole.finish())
    expected.push_back(std::move(e));

  vantora::sse::SseParser cut;
  std::vector<vantora::sse::SseEvent> got;
  for (std::size_t at = 0; at < body.size(); at += step) {
    for (auto& e : cut.push(body.substr(at, step)))
      got.push_back(std::move(e));
  }
  for (auto& e : cut.finish())
    got.push_back(std::move(e));

  if (got.size() != expected.size()) std::abort();
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i].data != expected[i].data || got[i].raw != expected[i].raw) std::abort();
  return 0;
}
