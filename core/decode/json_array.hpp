#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantora::decode {

// Splits a body that is one JSON array, arriving in pieces of any size, into
// the texts of its elements, each as soon as it is complete (Vertex AI's
// streamGenerateContent without alt=sse). Only the nesting, strings and
// escapes are followed; whether an element is valid JSON is for its reader
// to say. A body that does not begin with "[" is held whole (up to
// `max_element` bytes) and given as one text at the end, as is the
// unfinished last element of a cut body.
class JsonArraySplitter {
 public:
  explicit JsonArraySplitter(std::size_t max_element) : max_element_(max_element) {}

  // Appends the texts of the elements the bytes complete.
  void push(std::string_view bytes, std::vector<std::string>& out);
  // Ends the body: appends what is held, if anything. Only the first call
  // has an effect.
  void finish(std::vector<std::string>& out);

 private:
  enum class State : std::uint8_t { before, between, element, after, whole };
  std::size_t max_element_;
  State state_ = State::before;
  std::string element_;    // the element in progress (or the whole body)
  std::size_t depth_ = 0;  // of brackets and braces inside the element
  bool in_string_ = false;
  bool escaped_ = false;
  bool finished_ = false;

  void keep(char c);
  void end_element(std::vector<std::string>& out);
};

}  // namespace vantora::decode
