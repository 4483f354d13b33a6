#include "decode/decoder.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>

#include "decode/rules.hpp"
#include "json/writer.hpp"

namespace vantora::decode {

namespace detail {

std::string compact(Ref v) {
  return v ? json::to_compact(*v) : std::string("null");
}

std::string argument_text(Ref v) {
  if (v == nullptr || v->is_null()) return {};
  if (auto s = str(v)) return std::string(*s);
  return json::to_compact(*v);
}

std::string error_text(Ref v) {
  if (auto s = str(get(v, "error", "message"))) return std::string(*s);
  if (auto s = str(get(v, "error"))) return std::string(*s);
  if (auto s = str(get(v, "message"))) return std::string(*s);
  return compact(v);
}

}  // namespace detail

namespace {

using namespace detail;

bool is_anthropic_event(std::string_view type) {
  return type == "message_start" || type == "message_delta" || type == "message_stop" ||
         type == "content_block_start" || type == "content_block_delta" ||
         type == "content_block_stop";
}

// Parses one JSON document with the decoder's limits and hands the value to
// `use`; returns false when the text is not one JSON document. Small payloads
// are parsed without touching the heap.
template <class F>
bool with_parsed(std::string_view text, F&& use) {
  boost::json::parse_options opt;
  opt.max_depth = kMaxJsonDepth;
  unsigned char temp[1024];
  alignas(std::max_align_t) unsigned char storage[4096];
  boost::json::monotonic_resource mr(storage, sizeof storage);
  boost::json::parser p(boost::json::storage_ptr(), opt, temp);
  p.reset(&mr);
  boost::system::error_code ec;
  p.write(text.data(), text.size(), ec);
  if (ec) return false;
  const boost::json::value v = p.release();
  use(v);
  return true;
}

// Decodes the well-formed UTF-8 scalar value starting at s[begin]; returns
// its length, or 0 when the bytes there are not one.
std::size_t first_scalar(std::string_view s, std::size_t begin, char32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[begin]);
  const std::size_t n = b0 < 0x80    ? 1
                        : b0 >= 0xF8 ? 0
                        : b0 >= 0xF0 ? 4
                        : b0 >= 0xE0 ? 3
                        : b0 >= 0xC0 ? 2
                                     : 0;
  if (n == 0 || begin + n > s.size()) return 0;
  char32_t c = n == 1 ? b0 : n == 2 ? b0 & 0x1F : n == 3 ? b0 & 0x0F : b0 & 0x07;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[begin + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return n;
}

// The same for the scalar value that ends right before s[end].
std::size_t last_scalar(std::string_view s, std::size_t end, char32_t* cp) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  const std::size_t n = first_scalar(s, start, cp);
  return start + n == end ? n : 0;
}

// The White_Space property of Unicode.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  char32_t c = 0;
  while (begin < end) {
    const std::size_t n = first_scalar(text, begin, &c);
    if (n == 0 || !is_unicode_space(c)) break;
    begin += n;
  }
  while (end > begin) {
    const std::size_t n = last_scalar(text, end, &c);
    if (n == 0 || !is_unicode_space(c)) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::vector<Delta> Decoder::decode(const boost::json::value& payload) {
  std::vector<Delta> out;
  decode(payload, out);
  return out;
}

void Decoder::decode(const boost::json::value& payload, std::vector<Delta>& out) {
  if (const auto* items = payload.if_array()) {
    for (const auto& item : *items)
      decode(item, out);
    return;
  }
  const Ref p = &payload;
  if (payload.if_object() == nullptr) return;
  if (const auto type = str(get(p, "type"))) {
    if (*type == "message" && has(p, "content")) return anthropic_message(p, out);
    if (*type == "ping") return;
    if (*type == "error") {
      out.emplace_back(ErrorDelta{error_text(p)});
      return;
    }
    if (type->starts_with("response.")) return openai_response_event(*type, p, out);
    if (is_anthropic_event(*type)) return anthropic_event(*type, p, out);
  }
  if (str(get(p, "object")) == std::optional<std::string_view>("response")) {
    return openai_response_object(p, out);
  }
  if (has(p, "choices")) return openai_chat(p, out);
  if (has(p, "candidates") || has(p, "usageMetadata")) return gemini(p, out, next_tool_index_);
  if (has(p, "done")) return ollama(p, out, next_tool_index_);
  if (has(p, "error")) out.emplace_back(ErrorDelta{error_text(p)});
}

std::vector<Delta> Decoder::decode_text(std::string_view text) {
  std::vector<Delta> out;
  decode_text(text, out);
  return out;
}

void Decoder::decode_text(std::string_view text, std::vector<Delta>& out) {
  text = trim_unicode_space(text);
  if (text.empty() || text == "[DONE]") return;
  with_parsed(text, [&](const boost::json::value& v) { decode(v, out); });
}

bool Decoder::decode_body(std::string_view body, std::vector<Delta>& out) {
  return with_parsed(body, [&](const boost::json::value& v) { decode(v, out); });
}

}  // namespace vantora::decode
