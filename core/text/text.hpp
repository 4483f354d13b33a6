#pragma once

// Text helpers every module shares: UTF-8 validation and lossy repair,
// counting of Unicode scalar values, Unicode white-space trimming, ASCII case
// helpers and small string utilities. Depends on the standard library only.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantora::text {

// (name, value) pairs in stored order: a header list as recorded.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The UTF-8 form of U+FFFD REPLACEMENT CHARACTER.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// --- UTF-8 ---------------------------------------------------------------

// Length (1 to 4) of the well-formed UTF-8 sequence starting at s[i], or 0
// when the bytes there are ill-formed; then `*subpart` receives the length of
// the maximal ill-formed subpart starting there (at least 1), which lossy
// repair replaces by one U+FFFD (the WHATWG Encoding Standard's decoder).
// Requires i < s.size().
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t* subpart);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Appends `bytes` to `out` as UTF-8 text, each maximal ill-formed subpart
// replaced by one U+FFFD (so the cut sequence E2 82 becomes one U+FFFD).
void append_utf8_lossy(std::string& out, std::string_view bytes);

// `bytes` as UTF-8 text, repaired as append_utf8_lossy does.
std::string to_utf8_lossy(std::string_view bytes);

// Number of Unicode scalar values of well-formed UTF-8 text (for other
// bytes: the number of bytes that are not continuation bytes).
std::size_t count_scalars(std::string_view utf8);

// Decodes the well-formed scalar value starting at s[begin]; returns its
// length, or 0 when the bytes there are not one.
std::size_t decode_first(std::string_view s, std::size_t begin, char32_t* cp);

// The same for the scalar value that ends right before s[end] (end > 0).
std::size_t decode_last(std::string_view s, std::size_t end, char32_t* cp);

// The White_Space property of Unicode.
bool is_unicode_space(char32_t c);

// `s` without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_space(std::string_view s);

// --- ASCII ---------------------------------------------------------------

// ASCII lower-case copy; other bytes unchanged.
std::string lower_ascii(std::string_view s);

// ASCII case-insensitive equality.
bool iequals(std::string_view a, std::string_view b);

// `s` without spaces and tabs at either end: the optional white space
// around header values, list items and parameters.
std::string_view trim_ows(std::string_view s);

// True when every byte is visible ASCII (0x20-0x7E) or a tab.
bool is_text(std::string_view s);

// `s` without leading and trailing '/'.
std::string_view strip_slashes(std::string_view s);

// --- numbers -------------------------------------------------------------

// a + b, or the largest value of T when that does not fit.
template <class T>
constexpr T saturating_add(T a, T b) {
  static_assert(std::is_unsigned_v<T>);
  return b > std::numeric_limits<T>::max() - a ? std::numeric_limits<T>::max() : T(a + b);
}

}  // namespace vantora::text
