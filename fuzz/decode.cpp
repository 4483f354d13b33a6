// libFuzzer target: the stream decoder and the assembled message. Each line
// of the input is one event's text, decoded with the decoder's state carried
// across lines, as a stream is; every delta is folded into the message.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "decode/assembled.hpp"
#include "decode/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  vantora::decode::Decoder decoder;
  vantora::decode::Assembled assembled;
  std::vector<vantora::decode::Delta> deltas;
  while (!input.empty()) {
    const auto nl = input.find('\n');
    const std::string_view line = input.substr(0, nl);
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    deltas.clear();
    decoder.decode_text(line, deltas);
    for (const auto& d : deltas)
      assembled.apply(d);
  }
  // A whole body goes another way: the input as one document.
  deltas.clear();
  vantora::decode::Decoder whole;
  whole.decode_body(std::string_view(reinterpret_cast<const char*>(data), size), deltas);
  return 0;
}
