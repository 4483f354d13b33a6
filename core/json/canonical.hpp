#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace boost::json {
class value;
}

// The canonical form of a JSON text, so that two requests that differ only in
// key order or whitespace compare equal, and the hashes that stand for a body.
namespace vantora::json {

// A path to leave out of a comparison, written as in "$.metadata.user_id",
// "$.messages[0].content", "$['a key']" or "$.messages[*].id" (every element).
class JsonPath {
 public:
  // One step: a member name, an element index, or every element ("[*]").
  struct Step {
    enum class Kind { member, index, every };
    Kind kind = Kind::member;
    std::string name;       // member
    std::size_t index = 0;  // index
  };

  // Reads a path; the error says what is wrong with it.
  static Result<JsonPath> parse(std::string_view text);

  const std::vector<Step>& steps() const { return steps_; }
  const std::string& text() const { return text_; }

 private:
  std::vector<Step> steps_;
  std::string text_;
};

// The canonical text of a JSON document: object members sorted by name
// (byte order), no whitespace, each value written by one serializer, with
// whatever `ignore` names removed. Nothing when `text` is not one whole JSON
// value.
std::optional<std::string> canonical_json(std::string_view text,
                                          const std::vector<JsonPath>& ignore = {});

// Where two JSON values first differ, walking both depth first with object
// members in name order.
struct Difference {
  // As in "messages[3].content"; empty when the values differ as a whole.
  std::string path;
  // Scalars found equal before the difference: how far the two agree.
  std::size_t agreed = 0;
};

// The first difference between `a` and `b`; nothing when they are equal.
std::optional<Difference> first_difference(const boost::json::value& a,
                                           const boost::json::value& b);

// Lower-case hex SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace vantora::json
