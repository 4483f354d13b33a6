#include "decode/decoder.hpp"

#include <boost/json/value.hpp>

namespace vantora::decode {

std::vector<Delta> Decoder::decode(const boost::json::value& payload) {
  std::vector<Delta> out;
  decode(payload, out);
  return out;
}

void Decoder::decode(const boost::json::value&, std::vector<Delta>&) {}

std::vector<Delta> Decoder::decode_text(std::string_view text) {
  std::vector<Delta> out;
  decode_text(text, out);
  return out;
}

void Decoder::decode_text(std::string_view, std::vector<Delta>&) {}

bool Decoder::decode_body(std::string_view, std::vector<Delta>&) {
  return false;
}

std::string_view trim_unicode_space(std::string_view text) {
  return text;
}

}  // namespace vantora::decode
