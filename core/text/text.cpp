/*
 * Implements the shared text helpers. sequence_at checks one UTF-8 sequence against the
 * well-formed byte ranges, and validation, lossy repair and decoding all rely on it, so they agree
 * on what is ill-formed. Trimming decodes scalars inward from both ends with decode_first and
 * decode_last. The ASCII helpers change only A–Z and strip only spaces, tabs or slashes. No state
 * is kept between calls.
 */
#include "text/text.hpp"

#include <cstring>

namespace vantora::text {

std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t* subpart) {
  // Indexes relative to i; the loop below checks i + k against s.size() before each read past the
  // lead byte.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = byte(0);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // Only the second byte gets the tighter range that rules out overlongs, surrogates and values
    // above U+10FFFF; later bytes need only be continuation bytes.
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    *subpart = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    // A sequence cut off by the end of s stops here, and the bytes present so far become the
    // subpart.
    if (i + k >= s.size()) break;
    const unsigned char b = byte(k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    if (!ok) break;
  }
  if (k > need) return need + 1;
  *subpart = k;
  return 0;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // ASCII fast path, 32 and then 8 bytes at a time.
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    while (i + 32 <= n) {
      std::uint64_t w[4];
      std::memcpy(w, s.data() + i, 32);
      // OR-ing the four words tests all 32 bytes for a high bit at once; memcpy reads them without
      // alignment requirements.
      if ((w[0] | w[1] | w[2] | w[3]) & kHigh) break;
      i += 32;
    }
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & kHigh) break;
      i += 8;
    }
    if (i >= n) break;
    // After a fast-path loop stops on a word with a high bit, its leading ASCII bytes are stepped
    // over one at a time before the outer loop tries the fast path again.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t subpart = 0;
    const std::size_t len = sequence_at(s, i, &subpart);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void append_utf8_lossy(std::string& out, std::string_view s) {
  std::size_t i = 0;
  std::size_t run = 0;  // start of the pending run of well-formed bytes
  while (i < s.size()) {
    std::size_t subpart = 0;
    const std::size_t len = sequence_at(s, i, &subpart);
    if (len > 0) {
      i += len;
      continue;
    }
    // Well-formed bytes are copied in runs, flushed only before each replacement and once at the
    // end.
    out.append(s.data() + run, i - run);
    out.append(kReplacement);
    i += subpart;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

std::size_t count_scalars(std::string_view utf8) {
  std::size_t n = 0;
  for (const char c : utf8)
    n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::size_t decode_first(std::string_view s, std::size_t begin, char32_t* cp) {
  std::size_t subpart = 0;
  const std::size_t n = sequence_at(s, begin, &subpart);
  if (n == 0) return 0;
  const auto b0 = static_cast<unsigned char>(s[begin]);
  // The lead byte's mask keeps its payload bits: for E2 82 AC, c starts at 0x02 and becomes 0x82,
  // then 0x20AC.
  char32_t c = n == 1 ? b0 : n == 2 ? b0 & 0x1F : n == 3 ? b0 & 0x0F : b0 & 0x07;
  for (std::size_t k = 1; k < n; ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[begin + k]) & 0x3F);
  *cp = c;
  return n;
}

std::size_t decode_last(std::string_view s, std::size_t end, char32_t* cp) {
  std::size_t start = end - 1;
  // Steps back over at most three continuation bytes to a candidate lead byte.
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  const std::size_t n = decode_first(s, start, cp);
  // If the sequence decoded from there does not end exactly at end, the tail is not one scalar and
  // 0 is returned.
  return start + n == end ? n : 0;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  char32_t c = 0;
  while (begin < end) {
    const std::size_t n = decode_first(s, begin, &c);
    // An ill-formed byte stops trimming like any non-space, so it stays in the result.
    if (n == 0 || !is_unicode_space(c)) break;
    begin += n;
  }
  while (end > begin) {
    const std::size_t n = decode_last(s, end, &c);
    if (n == 0 || !is_unicode_space(c)) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_text(std::string_view s) {
  for (const unsigned char c : s)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
  return true;
}

std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/')
    s.remove_prefix(1);
  while (!s.empty() && s.back() == '/')
    s.remove_suffix(1);
  return s;
}

}  // namespace vantora::text
