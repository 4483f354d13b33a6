// libFuzzer target: the passive WebSocket frame reader. The first byte picks
// the sender, whether permessage-deflate was agreed (with or without context
// takeover), a small kept limit and the size of the pieces the rest is cut
// into; the messages and the error must not depend on the cuts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "proxy/websocket_frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using namespace vantora::proxy::ws;
  const std::uint8_t knobs = data[0];
  const Sender sender = (knobs & 1) ? Sender::client : Sender::server;
  const DeflateParams deflate{.enabled = (knobs & 2) != 0, .no_context_takeover = (knobs & 4) != 0};
  const std::size_t keep = (knobs & 8) ? 16 : kMaxMessageKept;
  const std::size_t step = 1 + (knobs >> 4) * 3;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  FrameReader whole(sender, deflate, keep);
  std::vector<Message> expected;
  whole.push(body, expected);

  FrameReader cut(sender, deflate, keep);
  std::vector<Message> got;
  for (std::size_t at = 0; at < body.size(); at += step)
    cut.push(body.substr(at, step), got);
  if (got != expected || cut.error() != whole.error()) std::abort();
  // Data messages keep at most the limit; control frames carry 125 bytes at most.
  for (const auto& m : got)
    if (m.data.size() > std::max(keep, kMaxControlPayload) || m.data.size() > m.size) std::abort();
  return 0;
}
