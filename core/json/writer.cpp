#include "json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/text.hpp"

namespace vantora::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Member names up to this long take the short way in Writer::key.
constexpr std::size_t kShortKey = 32;

// True for the bytes that cannot be copied as they are: control characters,
// '"', '\\' and every byte of a multi-byte sequence (which is checked).
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}();

// Whether any of the 8 bytes of `w` is special (see kSpecial).
constexpr bool any_special(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (ones * '"');
  const std::uint64_t backslash = w ^ (ones * '\\');
  // A byte is zero in `x` exactly when (x - 1) & ~x has its high bit set,
  // for bytes below 0x80; bytes of 0x80 and above are caught by `w & highs`.
  const std::uint64_t control = (w - ones * 0x20) & ~w;
  const std::uint64_t zero_quote = (quote - ones) & ~quote;
  const std::uint64_t zero_backslash = (backslash - ones) & ~backslash;
  return ((control | zero_quote | zero_backslash | w) & highs) != 0;
}

}  // namespace

namespace {

// Writes the escaped form of s[i] (a byte that needs care, at a place where
// no valid multi-byte sequence starts) at `p`; returns the end.
char* write_escaped(char* p, unsigned char c) {
  auto two = [&](char second) {
    *p++ = '\\';
    *p++ = second;
  };
  switch (c) {
    case '"':
      two('"');
      break;
    case '\\':
      two('\\');
      break;
    case '\n':
      two('n');
      break;
    case '\r':
      two('r');
      break;
    case '\t':
      two('t');
      break;
    case '\b':
      two('b');
      break;
    case '\f':
      two('f');
      break;
    default:
      if (c < 0x20) {
        std::memcpy(p, "\\u00", 4);
        p[4] = kHex[c >> 4];
        p[5] = kHex[c & 0xF];
        p += 6;
      } else {
        std::memcpy(p, text::kReplacement.data(), 3);  // ill-formed UTF-8
        p += 3;
      }
  }
  return p;
}

// Writes the escaped form of s[i, end) at `p` and returns the end of what
// was written; `i` is left after the last byte taken. A valid multi-byte
// sequence starting before `end` is taken whole, so `i` may pass `end` by up
// to 3 bytes. Writes at most 6 bytes per byte taken.
char* escape_range(char* p, std::string_view s, std::size_t& i, std::size_t end) {
  const char* const data = s.data();
  while (i < end) {
#if defined(__SSE2__)
    // Sixteen bytes at a time: plain bytes are copied and quotes and
    // backslashes escaped straight from one comparison of the block; at a
    // control byte or a byte of a multi-byte sequence the block stops and
    // the byte is taken below.
    while (i + 16 <= end) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
      const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
      // As signed bytes, both the control bytes and those of 0x80 and above
      // are below 0x20.
      const __m128i other = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
      const auto stop = static_cast<unsigned>(_mm_movemask_epi8(other));
      const std::size_t take = stop ? static_cast<std::size_t>(__builtin_ctz(stop)) : 16;
      auto escapes = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(quote, backslash)));
      escapes &= (1u << take) - 1;
      std::size_t at = 0;
      while (escapes) {
        const auto b = static_cast<std::size_t>(__builtin_ctz(escapes));
        std::memcpy(p, data + i + at, b - at);
        p += b - at;
        *p++ = '\\';
        *p++ = data[i + b];
        at = b + 1;
        escapes &= escapes - 1;
      }
      std::memcpy(p, data + i + at, take - at);
      p += take - at;
      i += take;
      if (stop) break;
    }
#endif
    // Plain bytes are copied eight at a time, then one at a time.
    while (i + 8 <= end) {
      std::uint64_t w;
      std::memcpy(&w, data + i, 8);
      if (any_special(w)) break;
      std::memcpy(p, &w, 8);
      p += 8;
      i += 8;
    }
    while (i < end && !kSpecial[static_cast<unsigned char>(data[i])])
      *p++ = data[i++];
    if (i >= end) break;
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) {
      // A well-formed sequence is copied; each maximal ill-formed subpart
      // becomes one U+FFFD.
      std::size_t subpart = 0;
      if (const std::size_t n = text::sequence_at(s, i, &subpart)) {
        std::memcpy(p, data + i, n);
        p += n;
        i += n;
      } else {
        p = write_escaped(p, c);
        i += subpart;
      }
      continue;
    }
    p = write_escaped(p, c);
    ++i;
  }
  return p;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  const std::size_t size = s.size();
  std::size_t i = 0;
  if (size <= 16) {
    // Short texts (member names, most values) go through a buffer on the
    // stack: one append, no resizing.
    char buf[16 * 6 + 2];
    char* p = buf;
    *p++ = '"';
    p = escape_range(p, s, i, size);
    *p++ = '"';
    out.append(buf, static_cast<std::size_t>(p - buf));
    return;
  }
  // Written in blocks of input; each block first makes room for its worst
  // case (every byte as \u00XX, plus a sequence running past the block's end
  // and the closing quote), and the string is cut back to what was written.
  constexpr std::size_t kBlock = 4096;
  std::size_t len = out.size();
  out.resize(len + 1);
  out[len++] = '"';
  while (i < size) {
    const std::size_t block_end = std::min(size, i + kBlock);
    out.resize(len + (block_end - i + 4) * 6 + 1);
    char* const begin = out.data();
    len = static_cast<std::size_t>(escape_range(begin + len, s, i, block_end) - begin);
  }
  out.resize(len + 1);
  out[len] = '"';
}

void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void Writer::before_value() {
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.after_key) {  // inside an object: key() already placed the separator
    top.after_key = false;
    return;
  }
  if (top.count++ > 0) out_.push_back(',');
  if (indented_) newline_indent(stack_.size());
}

void Writer::key(std::string_view name) {
  Level& top = stack_.back();
  if (!indented_ && name.size() <= kShortKey && std::none_of(name.begin(), name.end(), [](char c) {
        return kSpecial[static_cast<unsigned char>(c)];
      })) {
    // A plain name (every member name this program writes itself): the
    // separator, the quoted name and the colon in one append.
    char buf[kShortKey + 4];
    char* p = buf;
    if (top.count++ > 0) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = '"';
    *p++ = ':';
    out_.append(buf, static_cast<std::size_t>(p - buf));
    top.after_key = true;
    return;
  }
  if (top.count++ > 0) out_.push_back(',');
  if (indented_) newline_indent(stack_.size());
  append_string(out_, name);
  out_ += indented_ ? ": " : ":";
  top.after_key = true;
}

void Writer::open(char c) {
  before_value();
  out_.push_back(c);
  stack_.push_back({});
}

void Writer::close(char c) {
  const bool empty = stack_.back().count == 0;
  stack_.pop_back();
  if (indented_ && !empty) newline_indent(stack_.size());
  out_.push_back(c);
}

void Writer::begin_object() {
  open('{');
}
void Writer::end_object() {
  close('}');
}
void Writer::begin_array() {
  open('[');
}
void Writer::end_array() {
  close(']');
}

void Writer::string(std::string_view text) {
  before_value();
  append_string(out_, text);
}

void Writer::begin_string() {
  before_value();
  out_.push_back('"');
}

void Writer::string_piece(std::string_view text) {
  if (text.empty()) return;
  const std::size_t at = out_.size();
  append_string(out_, text);
  out_.erase(at, 1);  // the quotes append_string puts around it
  out_.pop_back();
}

void Writer::end_string() {
  out_.push_back('"');
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::number(std::uint64_t v) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::number(std::int64_t v) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::number(double v) {
  before_value();
  append_double(out_, v);
}

void Writer::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      null();
      break;
    case boost::json::kind::bool_:
      boolean(v.get_bool());
      break;
    case boost::json::kind::int64:
      number(v.get_int64());
      break;
    case boost::json::kind::uint64:
      number(v.get_uint64());
      break;
    case boost::json::kind::double_:
      number(v.get_double());
      break;
    case boost::json::kind::string:
      string(std::string_view(v.get_string()));
      break;
    case boost::json::kind::array:
      begin_array();
      for (const auto& e : v.get_array())
        value(e);
      end_array();
      break;
    case boost::json::kind::object:
      begin_object();
      for (const auto& m : v.get_object()) {
        key(std::string_view(m.key()));
        value(m.value());
      }
      end_object();
      break;
  }
}

std::string to_compact(const boost::json::value& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}

}  // namespace vantora::json
