#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace vantora::json {

// Streaming JSON writer that keeps members in the order they are written.
//
// Compact form: no white space at all. Indented form: two spaces per level, a
// newline before every member and element, one space after each colon, `[]` and
// `{}` for empty containers and no trailing newline.
//
// Strings are written as UTF-8; each maximal ill-formed subpart of invalid
// UTF-8 is replaced by one U+FFFD so the output is always valid JSON. Floats use the shortest text
// that reads back to the same double; NaN and infinities are written as null.
//
// The writer trusts its caller to nest calls correctly (a key before each
// member value inside objects); misuse is a programming error, not outside
// input.
class Writer {
 public:
  explicit Writer(std::string& out, bool indented = false) : out_(out), indented_(indented) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void string(std::string_view text);
  // One string value written in pieces, for text too large to join first:
  // begin_string(), any number of string_piece(), end_string(). Each piece
  // is escaped on its own, so a piece must not end inside a UTF-8 sequence.
  void begin_string();
  void string_piece(std::string_view text);
  void end_string();
  void null();
  void boolean(bool v);
  void number(std::uint64_t v);
  void number(std::int64_t v);
  void number(std::uint32_t v) { number(static_cast<std::uint64_t>(v)); }
  void number(std::uint16_t v) { number(static_cast<std::uint64_t>(v)); }
  void number(int v) { number(static_cast<std::int64_t>(v)); }
  void number(double v);
  // A parsed JSON value, written with this writer's rules (floats included).
  void value(const boost::json::value& v);

  // Exact overloads so that strings and literals do not also match the
  // optional overload below (both would be one user-defined conversion).
  void string(const std::string& text) { string(std::string_view(text)); }
  void string(const char* text) { string(std::string_view(text)); }

  // Optional values: null when absent.
  void string(const std::optional<std::string>& text) { text ? string(*text) : null(); }
  template <class N>
  void number(const std::optional<N>& v) {
    v ? number(*v) : null();
  }

  // key(name) followed by the value.
  template <class T>
  void member(std::string_view name, const T& v) {
    key(name);
    write(v);
  }

 private:
  void write(std::string_view v) { string(v); }
  void write(const std::string& v) { string(std::string_view(v)); }
  void write(const char* v) { string(std::string_view(v)); }
  void write(const std::optional<std::string>& v) { string(v); }
  void write(bool v) { boolean(v); }
  void write(std::uint64_t v) { number(v); }
  void write(std::int64_t v) { number(v); }
  void write(std::uint32_t v) { number(v); }
  void write(std::uint16_t v) { number(v); }
  void write(int v) { number(v); }
  void write(double v) { number(v); }
  void write(const boost::json::value& v) { value(v); }
  template <class N>
  void write(const std::optional<N>& v) {
    number(v);
  }

  void before_value();
  void newline_indent(std::size_t depth);
  void open(char c);
  void close(char c);

  struct Level {
    std::size_t count = 0;
    bool after_key = false;
  };
  std::string& out_;
  bool indented_;
  std::vector<Level> stack_;
};

// Appends `text` as a JSON string literal (quotes included) to `out`.
void append_string(std::string& out, std::string_view text);

// Compact JSON text of a parsed value, with this module's float format.
std::string to_compact(const boost::json::value& v);

// The shortest decimal text that reads back to `v` ("null" when not finite).
void append_double(std::string& out, double v);

}  // namespace vantora::json
