#pragma once

// Reading rules shared by every dialect. Internal to the decode module.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode/delta.hpp"
#include "decode/tape.hpp"

namespace vantora::decode::detail {

// A looked-up value: nullptr stands for null, which is what a missing member,
// or any member of something that is not an object, gives.
using Ref = const Node*;

inline bool is_object(Ref v) {
  return v && v->type == Node::Type::object;
}
inline bool is_array(Ref v) {
  return v && v->type == Node::Type::array;
}
inline bool is_true(Ref v) {
  return v && v->type == Node::Type::boolean && v->flag;
}
inline bool is_null(Ref v) {
  return v == nullptr || v->type == Node::Type::null;
}

// Member `name` of `v`; nullptr when `v` is not an object or lacks it. Of
// repeated names the last member counts, as in a parsed DOM.
inline Ref get(Ref v, std::string_view name) {
  if (!is_object(v)) return nullptr;
  Ref found = nullptr;
  for (Ref m = v + 1; m != v->end(); m = m->end()) {
    const std::string_view k = m->key;
    if (k.size() == name.size() && !k.empty() && k[0] == name[0] && k == name) found = m;
  }
  return found;
}

// Dotted paths: get(v, "a", "b") is the member b of the member a.
template <class... Names>
Ref get(Ref v, std::string_view first, std::string_view second, Names... rest) {
  return get(get(v, first), second, rest...);
}

// `v` has member `name`, whatever its value (null included).
inline bool has(Ref v, std::string_view name) {
  return get(v, name) != nullptr;
}

// The elements of an array, in order; none when `v` is not an array.
struct Items {
  struct Iterator {
    Ref at;
    Ref operator*() const { return at; }
    Iterator& operator++() {
      at = at->end();
      return *this;
    }
    bool operator!=(const Iterator& o) const { return at != o.at; }
  };
  Ref first = nullptr;
  Ref last = nullptr;
  Iterator begin() const { return {first}; }
  Iterator end() const { return {last}; }
  bool empty() const { return first == last; }
};
inline Items items(Ref v) {
  return is_array(v) ? Items{v + 1, v->end()} : Items{};
}

// A JSON string; any other type counts as absent.
inline std::optional<std::string_view> str(Ref v) {
  if (v && v->type == Node::Type::string) return v->text;
  return std::nullopt;
}

inline std::optional<std::string> owned(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}

// A non-negative integer that fits in 64 bits; negative numbers, fractions
// and numbers written as strings count as absent.
inline std::optional<std::uint64_t> integer(Ref v) {
  if (v == nullptr) return std::nullopt;
  if (v->type == Node::Type::uint64) return v->num.u;
  if (v->type == Node::Type::int64 && v->num.i >= 0) return static_cast<std::uint64_t>(v->num.i);
  return std::nullopt;
}

// An index read as an integer, kept as its low 32 bits.
inline std::optional<std::uint32_t> index32(Ref v) {
  if (auto i = integer(v)) return static_cast<std::uint32_t>(*i);
  return std::nullopt;
}

// The text rule: one delta of the kind only for a non-empty string.
template <class D>
void text_rule(Ref v, std::vector<Delta>& out) {
  if (auto s = str(v); s && !s->empty()) out.emplace_back(D{std::string(*s)});
}

// Compact JSON text of a value; "null" for nullptr.
std::string compact(Ref v);

// Argument text: null gives "", a string its content, anything else its
// compact JSON.
std::string argument_text(Ref v);

// Error text of an object: error.message, else `error`, else `message` (each
// when a string), else the compact JSON of the whole object.
std::string error_text(Ref v);

// The dialects. `next_tool_index` numbers the tool calls of the dialects
// whose calls carry no index of their own.
void openai_chat(Ref payload, std::vector<Delta>& out);
void openai_response_event(std::string_view type, Ref payload, std::vector<Delta>& out);
void openai_response_object(Ref payload, std::vector<Delta>& out);
void anthropic_event(std::string_view type, Ref payload, std::vector<Delta>& out);
void anthropic_message(Ref payload, std::vector<Delta>& out);
void gemini(Ref payload, std::vector<Delta>& out, std::uint32_t& next_tool_index);
void ollama(Ref payload, std::vector<Delta>& out, std::uint32_t& next_tool_index);

}  // namespace vantora::decode::detail
