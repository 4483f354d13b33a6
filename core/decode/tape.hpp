#pragma once

// A flat, read-only JSON tree for decoding. Internal to the decode module.
//
// Provider payloads are read once, member by member, and thrown away, so
// instead of a general DOM (an allocation per container and string, hashed
// objects) the parser appends nodes to one vector in document order, with
// every string unescaped into one text arena. A container's members follow
// it directly; `span` skips a whole subtree.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace vantora::decode::detail {

struct Node {
  enum class Type : std::uint8_t { null, boolean, int64, uint64, dbl, string, array, object };

  Type type = Type::null;
  bool flag = false;  // the value of a boolean
  // Number of nodes of this subtree, this one included (1 for scalars).
  std::uint32_t span = 1;
  // Members of an object, elements of an array (duplicate keys included).
  std::uint32_t size = 0;
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
  } num{};
  std::string_view text;  // a string's content
  std::string_view key;   // the member name when the parent is an object

  const Node* end() const { return this + span; }
};

// Reusable storage for one parsed document.
class Tape {
 public:
  // Parses `text` as one JSON document (white space around it allowed, at
  // most `max_depth` levels of nesting, well-formed UTF-8 only). Returns the
  // root, or nullptr when the text is not one JSON document. The nodes stay
  // valid until the next parse or load, and may point into `text`.
  const Node* parse(std::string_view text, std::size_t max_depth);

  // Copies a parsed Boost.JSON value into the tape; returns the root.
  const Node* load(const boost::json::value& v);

  // Drops storage grown by an unusually large document.
  void trim();

 private:
  std::vector<Node> nodes_;
  std::string arena_;  // unescaped strings; reserved up front, never reallocated
};

// Compact JSON text of a subtree, written as the JSON writer writes a value
// (a repeated name keeps the place of its first member and the value of its
// last, as in a parsed DOM).
std::string to_compact(const Node& n);

}  // namespace vantora::decode::detail
