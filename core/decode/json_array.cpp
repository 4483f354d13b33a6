/*
 * Splits a JSON array body, arriving in pieces of any size, into the text of each element, using a
 * byte state machine that tracks only brackets, braces, strings and escapes. push moves each byte
 * through the before, between, element, after and whole states, storing bytes with keep and
 * emitting them with end_element. finish emits what is still held. All state lives in members, so
 * an element cut across chunks resumes where it stopped.
 */
#include "decode/json_array.hpp"

#include <utility>

namespace vantora::decode {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

void JsonArraySplitter::keep(char c) {
  // Bytes past max_element_ are dropped, so an oversized element is emitted cut short instead of
  // growing.
  if (element_.size() < max_element_) element_.push_back(c);
}

void JsonArraySplitter::end_element(std::vector<std::string>& out) {
  out.push_back(std::exchange(element_, {}));
  depth_ = 0;
  state_ = State::between;
}

void JsonArraySplitter::push(std::string_view bytes, std::vector<std::string>& out) {
  if (finished_) return;
  for (const char c : bytes) {
    switch (state_) {
      case State::before:
        if (is_space(c)) break;
        if (c == '[') {
          state_ = State::between;
        } else {
          state_ = State::whole;
          keep(c);
        }
        break;
      case State::whole:
        keep(c);
        break;
      case State::after:
        break;
      case State::between:
        if (is_space(c) || c == ',') break;
        if (c == ']') {
          state_ = State::after;
          break;
        }
        state_ = State::element;
        depth_ = 0;
        in_string_ = false;
        escaped_ = false;
        // The element's first byte falls through to the element rules: a leading '"' opens a
        // string and '{' raises depth.
        [[fallthrough]];
      case State::element:
        if (in_string_) {
          keep(c);
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            in_string_ = false;
          }
          break;
        }
        if (depth_ == 0 && is_space(c)) break;  // after a scalar
        // Example: "[1, 2]" gives "1" at the comma, then "2" at ']', which also moves to after.
        if (depth_ == 0 && (c == ',' || c == ']')) {
          // The end of a scalar element.
          end_element(out);
          if (c == ']') state_ = State::after;
          break;
        }
        keep(c);
        if (c == '"') {
          in_string_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if ((c == '}' || c == ']') && depth_ > 0) {
          if (--depth_ == 0) end_element(out);
        }
        break;
    }
  }
}

void JsonArraySplitter::finish(std::vector<std::string>& out) {
  if (finished_) return;
  finished_ = true;
  // An unterminated element or a body that is not an array is given as it stands; an empty one is
  // dropped.
  if (!element_.empty()) out.push_back(std::exchange(element_, {}));
}

}  // namespace vantora::decode
