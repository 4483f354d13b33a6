#pragma once

// JSON reading for the dialect readers. Internal to the decode module.
//
// Provider payloads are parsed with simdjson's DOM parser (strict RFC 8259:
// one document, well-formed UTF-8, nothing after it) into its flat tape,
// read member by member, and thrown away at the next parse.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

namespace vantora::decode::detail {

// A looked-up JSON value, or nothing: a missing member, or any member of
// something that is not an object. Valid until the next parse on its thread.
class Ref {
 public:
  Ref() = default;
  Ref(simdjson::dom::element e) : e_(e), present_(true) {}  // NOLINT: a found value

  explicit operator bool() const { return present_; }
  bool is(simdjson::dom::element_type t) const { return present_ && e_.type() == t; }
  const simdjson::dom::element& element() const { return e_; }

 private:
  simdjson::dom::element e_;
  bool present_ = false;
};

// Reusable parser storage for one thread.
class Document {
 public:
  Document();

  // Parses `text` as one JSON document (white space around it allowed, at
  // most `max_depth` levels of nesting, well-formed UTF-8 only). Returns the
  // root, or nothing when the text is not one JSON document.
  Ref parse(std::string_view text);

 private:
  simdjson::dom::parser parser_;
  // The text copied with the zeroed padding simdjson reads past the end.
  std::vector<char> padded_;
};

// Compact JSON text of a value ("null" for nothing), written as the JSON
// writer writes a value; a repeated name keeps the place of its first member
// and the value of its last, as in a parsed DOM.
std::string to_compact(Ref v);

}  // namespace vantora::decode::detail
