#pragma once

// Reading rules shared by every dialect. Internal to the decode module.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode/delta.hpp"
#include "decode/document.hpp"

namespace vantora::decode::detail {

using Type = simdjson::dom::element_type;

inline bool is_object(Ref v) {
  return v.is(Type::OBJECT);
}
inline bool is_array(Ref v) {
  return v.is(Type::ARRAY);
}
inline bool is_true(Ref v) {
  return v.is(Type::BOOL) && v.element().get_bool().value_unsafe();
}
inline bool is_null(Ref v) {
  return !v || v.is(Type::NULL_VALUE);
}

// Calls f(key, value) for each member of an object, in document order,
// duplicate names included; nothing for anything else.
template <class F>
void for_each_member(Ref v, F&& f) {
  if (!is_object(v)) return;
  simdjson::dom::object object;
  if (v.element().get(object) != simdjson::SUCCESS) return;
  for (const auto [key, value] : object)
    f(key, Ref(value));
}

// Member `name` of `v`; nothing when `v` is not an object or lacks it. Of
// repeated names the last member counts, as in a parsed DOM.
inline Ref get(Ref v, std::string_view name) {
  Ref found;
  for_each_member(v, [&](std::string_view k, Ref m) {
    if (k == name) found = m;
  });
  return found;
}

// Several members of `v` found in one pass over it: element i is the member
// named names[i], as get(v, names[i]) finds it. The names must differ.
template <std::size_t N>
std::array<Ref, N> pick(Ref v, const std::array<std::string_view, N>& names) {
  std::array<Ref, N> found{};
  for_each_member(v, [&](std::string_view k, Ref m) {
    for (std::size_t i = 0; i < N; ++i) {
      if (k == names[i]) {
        found[i] = m;
        break;
      }
    }
  });
  return found;
}

// Dotted paths: get(v, "a", "b") is the member b of the member a.
template <class... Names>
Ref get(Ref v, std::string_view first, std::string_view second, Names... rest) {
  return get(get(v, first), second, rest...);
}

// `v` has member `name`, whatever its value (null included).
inline bool has(Ref v, std::string_view name) {
  return static_cast<bool>(get(v, name));
}

// Number of members of an object (0 for anything else).
inline std::size_t member_count(Ref v) {
  simdjson::dom::object object;
  if (!is_object(v) || v.element().get(object) != simdjson::SUCCESS) return 0;
  return object.size();
}

// The elements of an array, in order; none when `v` is not an array.
struct Items {
  struct Iterator {
    simdjson::dom::array::iterator at;
    Ref operator*() const { return Ref(*at); }
    Iterator& operator++() {
      ++at;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return at != o.at; }
  };
  simdjson::dom::array array;
  bool present = false;
  Iterator begin() const { return {present ? array.begin() : simdjson::dom::array::iterator()}; }
  Iterator end() const { return {present ? array.end() : simdjson::dom::array::iterator()}; }
  bool empty() const { return !present || !(begin() != end()); }
  Ref front() const { return *begin(); }
};
inline Items items(Ref v) {
  Items out;
  if (is_array(v)) out.present = v.element().get(out.array) == simdjson::SUCCESS;
  return out;
}

// A JSON string; any other type counts as absent.
inline std::optional<std::string_view> str(Ref v) {
  if (v.is(Type::STRING)) return v.element().get_string().value_unsafe();
  return std::nullopt;
}

inline std::optional<std::string> owned(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}

// A non-negative integer that fits in 64 bits; negative numbers, fractions
// and numbers written as strings count as absent.
inline std::optional<std::uint64_t> integer(Ref v) {
  if (v.is(Type::UINT64)) return v.element().get_uint64().value_unsafe();
  if (v.is(Type::INT64)) {
    const std::int64_t i = v.element().get_int64().value_unsafe();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// Any JSON number as a double; anything else counts as absent.
inline std::optional<double> number(Ref v) {
  if (v.is(Type::DOUBLE)) return v.element().get_double().value_unsafe();
  if (v.is(Type::INT64)) return static_cast<double>(v.element().get_int64().value_unsafe());
  if (v.is(Type::UINT64)) return static_cast<double>(v.element().get_uint64().value_unsafe());
  return std::nullopt;
}

// An index: an integer that fits in 32 bits. A larger one counts as absent
// like any other unusable index (cutting it to 32 bits would merge it with
// another tool call's index).
inline std::optional<std::uint32_t> index32(Ref v) {
  if (auto i = integer(v); i && *i <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(*i);
  }
  return std::nullopt;
}

// The text rule: one delta of the kind only for a non-empty string.
template <class D>
void text_rule(Ref v, std::vector<Delta>& out) {
  if (auto s = str(v); s && !s->empty()) out.emplace_back(D{std::string(*s)});
}

// Compact JSON text of a value; "null" for nothing.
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
// Cohere v2 stream events ("message-start", "content-delta", ...).
bool is_cohere_event(std::string_view type);
void cohere_event(std::string_view type, Ref payload, std::vector<Delta>& out);
// One ConverseStream event of this `:event-type`; `started` holds the block
// indexes begun so far (at most kMaxBlocksTracked).
void bedrock_converse(std::string_view type, Ref payload, std::vector<Delta>& out,
                      std::vector<std::uint32_t>& started);
// Bedrock's `amazon-bedrock-invocationMetrics` of a model's last event.
void bedrock_invocation_metrics(Ref metrics, std::vector<Delta>& out);
inline constexpr std::size_t kMaxBlocksTracked = 10'000;

// The parser of this thread, shared by every decoder on it.
Document& scratch_document();

}  // namespace vantora::decode::detail
