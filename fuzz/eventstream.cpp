// libFuzzer target: the binary event-stream reader and the Bedrock decoding
// of its messages. The input is split into chunks at positions taken from
// its first byte; the messages and faults must not depend on the cuts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "decode/eventstream.hpp"
#include "decode/stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 61;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr std::size_t kMax = 1 << 20;

  using vantora::decode::EventItem;
  vantora::decode::EventStreamReader whole(kMax);
  std::vector<EventItem> expected;
  whole.push(body, expected);
  whole.finish(expected);

  vantora::decode::EventStreamReader cut(kMax);
  std::vector<EventItem> got;
  for (std::size_t at = 0; at < body.size(); at += step)
    cut.push(body.substr(at, step), got);
  cut.finish(got);
  if (got != expected) std::abort();

  // The messages decoded as a Bedrock stream, whatever they hold.
  vantora::decode::StreamDecoder stream(vantora::decode::StreamFormat::EventStream);
  std::vector<vantora::decode::Delta> deltas;
  const auto raw = [](std::string_view) {};
  for (std::size_t at = 0; at < body.size(); at += step)
    stream.push(body.substr(at, step), deltas, raw);
  stream.finish(deltas, raw);
  return 0;
}
