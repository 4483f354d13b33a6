#include "decode/decoder.hpp"

#include "decode/rules.hpp"

namespace vantora::decode {

namespace detail {

std::string compact(Ref v) {
  return v ? to_compact(*v) : std::string("null");
}

std::string argument_text(Ref v) {
  if (is_null(v)) return {};
  if (auto s = str(v)) return std::string(*s);
  return to_compact(*v);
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

// One parse tree per thread, reused by every decoder running on it.
Tape& scratch() {
  thread_local Tape tape;
  return tape;
}

// The members the choice of dialect looks at, found in one pass.
struct Shape {
  Ref type = nullptr;
  Ref object = nullptr;
  bool content = false;
  bool choices = false;
  bool candidates = false;
  bool usage_metadata = false;
  bool done = false;
  bool error = false;

  explicit Shape(Ref p) {
    // Of repeated names the last counts.
    for (Ref m = p + 1; m != p->end(); m = m->end()) {
      const std::string_view k = m->key;
      switch (k.size()) {
        case 4:
          if (k == "type") type = m;
          if (k == "done") done = true;
          break;
        case 5:
          if (k == "error") error = true;
          break;
        case 6:
          if (k == "object") object = m;
          break;
        case 7:
          if (k == "content") content = true;
          if (k == "choices") choices = true;
          break;
        case 10:
          if (k == "candidates") candidates = true;
          break;
        case 13:
          if (k == "usageMetadata") usage_metadata = true;
          break;
        default:
          break;
      }
    }
  }
};

// The choice of dialect by the payload's shape.
void dispatch(Ref p, std::vector<Delta>& out, std::uint32_t& next_tool_index) {
  if (is_array(p)) {
    for (const Ref item : items(p))
      dispatch(item, out, next_tool_index);
    return;
  }
  if (!is_object(p)) return;
  const Shape shape(p);
  if (const auto type = str(shape.type)) {
    if (*type == "message" && shape.content) return anthropic_message(p, out);
    if (*type == "ping") return;
    if (*type == "error") {
      out.emplace_back(ErrorDelta{error_text(p)});
      return;
    }
    if (type->starts_with("response.")) return openai_response_event(*type, p, out);
    if (is_anthropic_event(*type)) return anthropic_event(*type, p, out);
  }
  if (str(shape.object) == std::optional<std::string_view>("response")) {
    return openai_response_object(p, out);
  }
  if (shape.choices) return openai_chat(p, out);
  if (shape.candidates || shape.usage_metadata) return gemini(p, out, next_tool_index);
  if (shape.done) return ollama(p, out, next_tool_index);
  if (shape.error) out.emplace_back(ErrorDelta{error_text(p)});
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
  Tape& tape = scratch();
  dispatch(tape.load(payload), out, next_tool_index_);
  tape.trim();
}

std::vector<Delta> Decoder::decode_text(std::string_view text) {
  std::vector<Delta> out;
  decode_text(text, out);
  return out;
}

void Decoder::decode_text(std::string_view text, std::vector<Delta>& out) {
  text = trim_unicode_space(text);
  if (text.empty() || text == "[DONE]") return;
  decode_body(text, out);
}

bool Decoder::decode_body(std::string_view body, std::vector<Delta>& out) {
  Tape& tape = scratch();
  const Ref root = tape.parse(body, kMaxJsonDepth);
  if (root) dispatch(root, out, next_tool_index_);
  tape.trim();
  return root != nullptr;
}

}  // namespace vantora::decode
