/*
 * Turns JSON text, or an already parsed Boost.JSON value, into a flat vector of nodes in document
 * order, and writes any subtree back out as compact JSON. TapeParser moves one cursor over the
 * text. A container pushes its own node first, then its members through recursive calls, and only
 * afterwards fills in its span and size. Escaped strings are unescaped into the arena, while plain
 * ones stay views into the input. Readers step from a node to its next sibling with end(), which
 * is how write walks the children of a container.
 */
#include "decode/tape.hpp"

#include <charconv>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include <boost/json/value.hpp>

#include "json/writer.hpp"

namespace vantora::decode::detail {

namespace {

// A JSON (RFC 8259) parser that appends nodes straight to the tape: strict
// grammar, well-formed UTF-8 inside strings, no lone surrogate escapes, at
// most `max_depth` nested containers. Integers that fit stay integers
// (negative ones in 64-bit signed, others unsigned); every other number is a
// double, an out-of-range one becoming an infinity or zero.
class TapeParser {
 public:
  // depth_left_ counts down from max_depth, so a max_depth of 0 rejects every container but still
  // accepts a scalar document such as "42".
  TapeParser(std::string_view text, std::vector<Node>& nodes, std::string& arena,
             std::size_t max_depth)
      : p_(text.data()),
        end_(text.data() + text.size()),
        nodes_(nodes),
        arena_(arena),
        depth_left_(max_depth) {}

  // Empty text fails inside value, and anything after the one value, as in "1 2", fails because p_
  // stops short of end_.
  bool document() {
    skip_ws();
    // The root has no parent object, so it gets an empty key.
    if (!value({})) return false;
    skip_ws();
    return p_ == end_;
  }

 private:
  static bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  void skip_ws() {
    while (p_ != end_ && is_ws(*p_))
      ++p_;
  }

  // The reference is valid only until the next push, since emplace_back may reallocate nodes_;
  // callers set its fields at once, and container keeps an index instead.
  Node& push(Node::Type t, std::string_view key) {
    Node& n = nodes_.emplace_back();
    n.type = t;
    n.key = key;
    return n;
  }

  bool value(std::string_view key) {
    if (p_ == end_) return false;
    // Any other first byte goes to number, which also rejects bytes that cannot start a value.
    switch (*p_) {
      case '{':
        return container(key, Node::Type::object, '}');
      case '[':
        return container(key, Node::Type::array, ']');
      case '"': {
        std::string_view text;
        if (!string(text)) return false;
        push(Node::Type::string, key).text = text;
        return true;
      }
      case 't':
        return literal("true", key, Node::Type::boolean, true);
      case 'f':
        return literal("false", key, Node::Type::boolean, false);
      case 'n':
        return literal("null", key, Node::Type::null, false);
      default:
        return number(key);
    }
  }

  bool literal(std::string_view word, std::string_view key, Node::Type t, bool flag) {
    // "tru" at the end fails the length test; "trueX" passes here, and the caller then rejects the
    // 'X'.
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    push(t, key).flag = flag;
    return true;
  }

  bool container(std::string_view key, Node::Type t, char close) {
    // A nesting level past max_depth ends the whole parse.
    if (depth_left_ == 0) return false;
    --depth_left_;
    // An index rather than a reference, because members pushed later may move the vector.
    const std::size_t at = nodes_.size();
    push(t, key);
    // Steps over the opening bracket or brace.
    ++p_;
    skip_ws();
    std::uint32_t count = 0;
    if (p_ != end_ && *p_ == close) {
      ++p_;
    } else {
      for (;;) {
        std::string_view member;
        if (t == Node::Type::object) {
          // An object member must open with a quoted name.
          if (p_ == end_ || *p_ != '"' || !string(member)) return false;
          skip_ws();
          if (p_ == end_ || *p_ != ':') return false;
          ++p_;
          skip_ws();
        }
        // Array elements keep member empty, so they get no key.
        if (!value(member)) return false;
        ++count;
        skip_ws();
        if (p_ == end_) return false;
        // After a comma the loop demands another value, so a trailing comma as in "[1,]" fails
        // when number meets ']'.
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          continue;
        }
        if (*p_ != close) return false;
        ++p_;
        break;
      }
    }
    Node& n = nodes_[at];
    // For [1,[2,3]] the outer node sits at 0 and the inner at 2; five nodes exist at the end, so
    // the outer span is 5 and the inner span is 3.
    n.span = static_cast<std::uint32_t>(nodes_.size() - at);
    n.size = count;
    // Restored only on success; a failure aborts the whole document anyway.
    ++depth_left_;
    return true;
  }

  // Moves p_ to the first quote, backslash, control character or byte above
  // 0x7F at or after it (or to the last few bytes, which the caller scans).
  void skip_plain() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    // Only whole 16-byte blocks are scanned here; the shorter tail and builds without SSE2 fall to
    // the caller's byte loop.
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // Signed: bytes above 0x7F are negative, so one compare finds them and
      // the control characters alike.
      const __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmplt_epi8(v, space));
      const int mask = _mm_movemask_epi8(hit);
      if (mask != 0) {
        // The lowest set bit marks the first stop byte: a mask of 0b1000 skips 3 bytes.
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
#endif
  }

  // A string at p_ (on its opening quote). Without escapes it is returned in
  // place; with them it is unescaped into the arena.
  bool string(std::string_view& out) {
    // Steps over the opening quote.
    ++p_;
    const char* start = p_;
    for (;;) {
      skip_plain();
      if (p_ == end_) return false;
      // Unsigned, so bytes above 0x7F compare as large rather than negative.
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      // Leaves p_ on the backslash for the unescaping loop below.
      if (c == '\\') break;
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence(p_, end_);
        if (n == 0) return false;
        p_ += n;
      } else {
        ++p_;
      }
    }
    // Escapes: copy what came before them, then unescape the rest.
    const std::size_t from = arena_.size();
    arena_.append(start, static_cast<std::size_t>(p_ - start));
    // Reaching end_ here means the closing quote is missing, which returns false after the loop.
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        out = std::string_view(arena_.data() + from, arena_.size() - from);
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence(p_, end_);
        if (n == 0) return false;
        arena_.append(p_, n);
        p_ += n;
        continue;
      }
      if (c != '\\') {
        arena_.push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      if (++p_ == end_) return false;
      // The post-increment consumes the escape letter.
      switch (*p_++) {
        case '"':
          arena_.push_back('"');
          break;
        case '\\':
          arena_.push_back('\\');
          break;
        case '/':
          arena_.push_back('/');
          break;
        case 'b':
          arena_.push_back('\b');
          break;
        case 'f':
          arena_.push_back('\f');
          break;
        case 'n':
          arena_.push_back('\n');
          break;
        case 'r':
          arena_.push_back('\r');
          break;
        case 't':
          arena_.push_back('\t');
          break;
        case 'u': {
          char32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(cp);
          break;
        }
        // Any other escape letter, such as \x, is rejected.
        default:
          return false;
      }
    }
    return false;
  }

  // Shifts in one hex digit per byte, in either case; "00e9" yields 0xE9. The caller starts cp at
  // 0.
  bool hex4(char32_t& cp) {
    if (end_ - p_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      cp <<= 4;
      if (c >= '0' && c <= '9') {
        cp |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        cp |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        cp |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // Picks 1 to 4 bytes by range; 0xE9 becomes 0xC3 0xA9. Pairs cap cp at 0x10FFFF.
  void append_utf8(char32_t cp) {
    if (cp < 0x80) {
      arena_.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      arena_.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      arena_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      arena_.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      arena_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      arena_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      arena_.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      arena_.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      arena_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      arena_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Length of the well-formed UTF-8 sequence at p (2 to 4 bytes), or 0.
  static std::size_t utf8_sequence(const char* p, const char* end) {
    const auto b0 = static_cast<unsigned char>(p[0]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms, and lead bytes above 0xF4 would exceed
    // U+10FFFF, so all of them fall to the final else.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      // Narrowing the second byte's range rejects overlong three-byte forms (after E0), encoded
      // surrogates (after ED), overlong four-byte forms (after F0) and code points above U+10FFFF
      // (after F4).
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return 0;
    }
    // need continuation bytes must follow the lead byte within the text.
    if (static_cast<std::size_t>(end - p) <= need) return 0;
    const auto b1 = static_cast<unsigned char>(p[1]);
    if (b1 < lo || b1 > hi) return 0;
    // Each later byte must have the form 10xxxxxx.
    for (std::size_t k = 2; k <= need; ++k) {
      if ((static_cast<unsigned char>(p[k]) & 0xC0) != 0x80) return 0;
    }
    return need + 1;
  }

  static bool digit(char c) {
    return c >= '0' && c <= '9';
  }

  // Decimal exponent of the first significant digit of a valid, unsigned,
  // non-zero number text: 2 for 123.4, -3 for 0.001, 7 for 1e7.
  static long magnitude(std::string_view t) {
    // The text starts after any minus sign, so i ends the integer digits.
    std::size_t i = 0;
    while (i < t.size() && digit(t[i]))
      ++i;
    long lead = 0;
    std::size_t k = 0;
    while (k < i && t[k] == '0')
      ++k;
    if (k < i) {
      // Significant integer digits minus one: "123.4" has three digits, giving 2.
      lead = static_cast<long>(i - k) - 1;
    } else if (i < t.size() && t[i] == '.') {
      // An all-zero integer part counts the zeros after the point: "0.001" has two, giving -3.
      long zeros = 0;
      for (std::size_t j = i + 1; j < t.size() && t[j] == '0'; ++j)
        ++zeros;
      lead = -(zeros + 1);
    }
    long exp = 0;
    if (const std::size_t e = t.find_first_of("eE"); e != std::string_view::npos) {
      std::size_t j = e + 1;
      const bool negative = t[j] == '-';
      if (t[j] == '+' || t[j] == '-') ++j;
      for (; j < t.size(); ++j) {
        // Accumulation stops once exp reaches 10^8, so a very long exponent cannot overflow long.
        if (exp < 100000000) exp = exp * 10 + (t[j] - '0');
      }
      if (negative) exp = -exp;
    }
    return lead + exp;
  }

  bool number(std::string_view key) {
    // start keeps the minus sign.
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    // Rejects "+1", ".5", a lone "-" and any other non-number byte.
    if (p_ == end_ || !digit(*p_)) return false;
    // Integer part: 0, or a digit 1-9 and more digits.
    std::uint64_t mag = 0;
    bool overflow = false;
    const char* int_start = p_;
    // A leading zero takes only itself, so in "01" the '1' is left for the caller to reject.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && digit(*p_)) {
        const auto d = static_cast<std::uint64_t>(*p_ - '0');
        // mag * 10 + d exceeds the maximum exactly when mag > (max - d) / 10. Digits are still
        // consumed, so an overflowing integer ends up as a double.
        if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        mag = mag * 10 + d;
        ++p_;
      }
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_))
        ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_))
        ++p_;
    }
    if (integral && !overflow) {
      if (!negative) {
        // 9223372036854775807 stays int64, while 18446744073709551615 becomes uint64. "-0" takes
        // the negative branch below and becomes int64 0.
        if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          push(Node::Type::int64, key).num.i = static_cast<std::int64_t>(mag);
        } else {
          push(Node::Type::uint64, key).num.u = mag;
        }
        return true;
      }
      // 2^63 is the magnitude of the smallest int64 and cannot be negated as a signed value, so it
      // is mapped directly; -9223372036854775809 falls through to a double.
      if (mag <= (std::uint64_t{1} << 63)) {
        push(Node::Type::int64, key).num.i = mag == (std::uint64_t{1} << 63)
                                                 ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(mag);
        return true;
      }
    }
    double d = 0;
    // The sign is applied after parsing, so the out-of-range fallback keeps it: -1e400 becomes
    // minus infinity.
    const auto [ptr, ec] = std::from_chars(negative ? start + 1 : start, p_, d);
    if (ec == std::errc::result_out_of_range) {
      // Too large or too small for a double.
      d = magnitude(std::string_view(int_start, static_cast<std::size_t>(p_ - int_start))) > 0
              ? std::numeric_limits<double>::infinity()
              : 0.0;
    } else if (ec != std::errc() || ptr != p_) {
      return false;
    }
    push(Node::Type::dbl, key).num.d = negative ? -d : d;
    return true;
  }

  // Cursor into the text; end_ is one past its last byte.
  const char* p_;
  const char* end_;
  // Storage owned by the Tape, borrowed for one parse.
  std::vector<Node>& nodes_;
  std::string& arena_;
  std::size_t depth_left_;
};

}  // namespace

const Node* Tape::parse(std::string_view text, std::size_t max_depth) {
  // clear keeps capacity, so a reused Tape avoids reallocating for documents of similar size.
  nodes_.clear();
  arena_.clear();
  // Unescaped strings are never longer than the text they come from, so the
  // arena never moves while a document is parsed.
  arena_.reserve(text.size());
  TapeParser parser(text, nodes_, arena_, max_depth);
  // A failed parse leaves partial nodes behind but returns none of them.
  if (!parser.document()) return nullptr;
  // The root is always the first node.
  return nodes_.data();
}

namespace {

void load_value(std::vector<Node>& nodes, const boost::json::value& v, std::string_view key) {
  const std::size_t at = nodes.size();
  nodes.emplace_back();
  // Looks the node up by index each time, because the recursive calls below may reallocate nodes.
  auto node = [&]() -> Node& { return nodes[at]; };
  node().key = key;
  switch (v.kind()) {
    case boost::json::kind::null:
      node().type = Node::Type::null;
      break;
    case boost::json::kind::bool_:
      node().type = Node::Type::boolean;
      node().flag = v.get_bool();
      break;
    case boost::json::kind::int64:
      node().type = Node::Type::int64;
      node().num.i = v.get_int64();
      break;
    case boost::json::kind::uint64:
      node().type = Node::Type::uint64;
      node().num.u = v.get_uint64();
      break;
    case boost::json::kind::double_:
      node().type = Node::Type::dbl;
      node().num.d = v.get_double();
      break;
    case boost::json::kind::string:
      node().type = Node::Type::string;
      node().text = std::string_view(v.get_string());
      break;
    case boost::json::kind::array:
      node().type = Node::Type::array;
      // size is set before the children are appended, and span after them.
      node().size = static_cast<std::uint32_t>(v.get_array().size());
      for (const auto& e : v.get_array())
        load_value(nodes, e, {});
      break;
    case boost::json::kind::object:
      node().type = Node::Type::object;
      node().size = static_cast<std::uint32_t>(v.get_object().size());
      for (const auto& m : v.get_object())
        load_value(nodes, m.value(), std::string_view(m.key()));
      break;
  }
  node().span = static_cast<std::uint32_t>(nodes.size() - at);
}

}  // namespace

// Strings of a loaded value point into the value itself, which outlives the
// decoding of it.
const Node* Tape::load(const boost::json::value& v) {
  // The arena is left alone; loaded strings do not use it.
  nodes_.clear();
  load_value(nodes_, v, {});
  return nodes_.data();
}

void Tape::trim() {
  // 1 MiB; below it storage is kept for reuse.
  constexpr std::size_t kKeepBytes = 1 << 20;
  // Swapping with an empty container releases the capacity, which clear would keep.
  if (nodes_.capacity() * sizeof(Node) > kKeepBytes) std::vector<Node>().swap(nodes_);
  if (arena_.capacity() > kKeepBytes) std::string().swap(arena_);
}

namespace {

void write(json::Writer& w, const Node& n) {
  switch (n.type) {
    case Node::Type::null:
      w.null();
      break;
    case Node::Type::boolean:
      w.boolean(n.flag);
      break;
    case Node::Type::int64:
      w.number(n.num.i);
      break;
    case Node::Type::uint64:
      w.number(n.num.u);
      break;
    case Node::Type::dbl:
      w.number(n.num.d);
      break;
    case Node::Type::string:
      w.string(n.text);
      break;
    case Node::Type::array:
      w.begin_array();
      // Each hop to c->end() skips a child's whole subtree. For [1,[2,3]] the children sit at 1
      // and 2, and the next hop reaches 5, the root's end.
      for (const Node* c = &n + 1; c != n.end(); c = c->end())
        write(w, *c);
      w.end_array();
      break;
    case Node::Type::object: {
      // A repeated name keeps the place of its first member and the value of
      // its last, as a parsed DOM does.
      std::vector<std::pair<std::string_view, const Node*>> members;
      // n.size counts duplicate names too, so this is an upper bound.
      members.reserve(n.size);
      std::unordered_map<std::string_view, std::size_t> seen;  // large objects only
      constexpr std::size_t kLinear = 16;
      for (const Node* c = &n + 1; c != n.end(); c = c->end()) {
        std::size_t at = members.size();
        // The choice rests on the raw member count, duplicates included; small objects are
        // searched linearly.
        if (n.size <= kLinear) {
          at = 0;
          while (at < members.size() && members[at].first != c->key)
            ++at;
        } else {
          // try_emplace stores the next slot for a new name and returns the stored slot for a
          // repeat, so {"a":1,"b":2,"a":3} writes {"a":3,"b":2}.
          at = seen.try_emplace(c->key, members.size()).first->second;
        }
        if (at == members.size()) {
          members.emplace_back(c->key, c);
        } else {
          members[at].second = c;
        }
      }
      w.begin_object();
      // Members are written in the order their names first appeared.
      for (const auto& [key, value] : members) {
        w.key(key);
        write(w, *value);
      }
      w.end_object();
      break;
    }
  }
}

}  // namespace

std::string to_compact(const Node& n) {
  std::string out;
  json::Writer w(out);
  write(w, n);
  return out;
}

}  // namespace vantora::decode::detail
