// libFuzzer target: the configuration reader. Whatever the file holds, it
// gives a configuration or a one-line error, and a configuration it gives is
// written back in a form that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = vantora::proxy::parse_config(text);
  if (!parsed) {
    if (parsed.error().message.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  for (bool indented : {false, true}) {
    auto back = vantora::proxy::parse_config(vantora::proxy::to_json(*parsed, indented));
    if (!back || !(*back == *parsed)) std::abort();
  }
  return 0;
}
