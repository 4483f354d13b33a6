#pragma once

#include <cstddef>
#include <string_view>

namespace vantora::embedded {

// One file packaged into the binary at build time (see cmake/Embed.cmake).
struct EmbeddedFile {
  const char* name;  // base name, e.g. "index.html"
  const char* data;  // the bytes, followed by a NUL not counted in size
  std::size_t size;

  std::string_view bytes() const { return {data, size}; }
};

}  // namespace vantora::embedded
