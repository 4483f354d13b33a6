/*
 * Out-of-line parts of the SSE line splitter and event parser. The vector-returning overloads wrap
 * the callback templates and copy each view into an owned SseEvent. The parser gathers a block's
 * data and raw text line by line, dispatches on an empty line, then resets while keeping buffer
 * memory.
 */
#include "sse/sse.hpp"

namespace vantora::sse {

namespace {

void append_event(std::vector<SseEvent>& out, const SseEventView& v) {
  SseEvent& e = out.emplace_back();
  e.data = v.data;
  e.raw = v.raw;
  // Views die after the callback, so every field is copied here.
  if (v.event) e.event.emplace(*v.event);
}

}  // namespace

std::vector<std::string> LineBuffer::push(std::string_view bytes) {
  std::vector<std::string> out;
  push(bytes, out);
  return out;
}

void LineBuffer::push(std::string_view bytes, std::vector<std::string>& out) {
  push_each(bytes, [&](std::string_view line) { out.emplace_back(line); });
}

std::optional<std::string> LineBuffer::finish() {
  if (buf_.empty()) return std::nullopt;
  // Only completed lines pass through the UTF-8 check in push_each, so the held rest may still be
  // invalid; a valid one is moved, not copied.
  std::string line = text::is_valid_utf8(buf_) ? std::move(buf_) : text::to_utf8_lossy(buf_);
  buf_.clear();
  buf_.shrink_to_fit();
  // Unlike push_each, which drops one CR, this strips every trailing CR.
  while (!line.empty() && line.back() == '\r')
    line.pop_back();
  return line;
}

std::vector<SseEvent> SseParser::push(std::string_view bytes) {
  std::vector<SseEvent> out;
  push(bytes, out);
  return out;
}

void SseParser::push(std::string_view bytes, std::vector<SseEvent>& out) {
  push_each(bytes, [&out](const SseEventView& v) { append_event(out, v); });
}

void SseParser::append_capped(std::string& to, std::string_view text) const {
  // Room left is max_size_ minus the current size, floored at 0: with max 10, 8 bytes held and
  // text "abcd", only "ab" is appended.
  to.append(text.substr(0, max_size_ - std::min(max_size_, to.size())));
}

bool SseParser::collect(std::string_view line) {
  if (line.empty()) return true;
  const std::size_t colon = line.find(':');
  // A colon at position 0 marks a comment: no field is read, but the line still goes into raw.
  if (colon != 0) {
    std::string_view field = line;
    std::string_view value;
    if (colon != std::string_view::npos) {
      field = line.substr(0, colon);
      value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
      // "data: a" then "data: b" gives "a\nb"; a lone "data:" counts, leaving empty data with a
      // count of 1.
      if (data_count_++ > 0) append_capped(data_, "\n");
      append_capped(data_, value);
    } else if (field == "event") {
      event_.emplace(value);
    }
  }
  if (raw_count_++ > 0) append_capped(raw_, "\n");
  append_capped(raw_, line);
  return false;
}

std::optional<SseEventView> SseParser::current() const {
  // A block with data lines, or one of only comments and other fields, is an
  // event either way; its `data` is simply empty in the second case.
  if (data_count_ == 0 && raw_count_ == 0) return std::nullopt;
  SseEventView e{data_, raw_, std::nullopt};
  if (event_) e.event = *event_;
  return e;
}

void SseParser::reset() {
  data_.clear();
  data_count_ = 0;
  raw_.clear();
  raw_count_ = 0;
  event_.reset();
}

std::vector<SseEvent> SseParser::finish() {
  std::vector<SseEvent> out;
  finish_each([&out](const SseEventView& v) { append_event(out, v); });
  return out;
}

}  // namespace vantora::sse
