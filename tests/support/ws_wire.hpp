#pragma once

// WebSocket frames written by hand for tests: any opcode, masked or not,
// fragmented, compressed, with any length form, so the reader and the relay
// can be shown exactly the bytes a case needs.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <zlib.h>

namespace vantora::test {

struct WsFrameOptions {
  bool fin = true;
  bool rsv1 = false;
  bool mask = false;
  std::uint32_t key = 0x37FA213D;
  // Length form: 0 = the smallest, 126 = 16-bit, 127 = 64-bit.
  int length_form = 0;
};

inline std::string ws_frame(std::uint8_t opcode, std::string_view payload, WsFrameOptions o = {}) {
  std::string f;
  f += static_cast<char>((o.fin ? 0x80 : 0) | (o.rsv1 ? 0x40 : 0) | (opcode & 0x0F));
  const std::uint64_t n = payload.size();
  const char m = o.mask ? static_cast<char>(0x80) : 0;
  int form = o.length_form;
  if (form == 0) form = n < 126 ? 0 : n <= 0xFFFF ? 126 : 127;
  if (form == 0) {
    f += static_cast<char>(m | static_cast<char>(n));
  } else if (form == 126) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i)
      f += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  std::string body(payload);
  if (o.mask) {
    const char key[4] = {static_cast<char>(o.key >> 24), static_cast<char>(o.key >> 16),
                         static_cast<char>(o.key >> 8), static_cast<char>(o.key)};
    f.append(key, 4);
    for (std::size_t i = 0; i < body.size(); ++i)
      body[i] ^= key[i & 3];
  }
  return f + body;
}

// A permessage-deflate compressor: each message deflated with a sync flush
// and its 00 00 FF FF tail taken off; the context is kept between messages
// unless reset() is called.
class WsDeflater {
 public:
  WsDeflater() {
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
      throw std::runtime_error("deflateInit2");
  }
  ~WsDeflater() { deflateEnd(&z_); }
  WsDeflater(const WsDeflater&) = delete;
  WsDeflater& operator=(const WsDeflater&) = delete;

  std::string message(std::string_view in) {
    std::string out;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    unsigned char buf[16384];
    do {
      z_.next_out = buf;
      z_.avail_out = sizeof buf;
      deflate(&z_, Z_SYNC_FLUSH);
      out.append(reinterpret_cast<char*>(buf), sizeof buf - z_.avail_out);
    } while (z_.avail_out == 0);
    if (out.size() >= 4 && out.compare(out.size() - 4, 4, std::string("\0\0\xFF\xFF", 4)) == 0)
      out.resize(out.size() - 4);
    return out;
  }
  void reset() { deflateReset(&z_); }

 private:
  z_stream z_{};
};

}  // namespace vantora::test
