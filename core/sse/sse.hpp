#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.hpp"

namespace vantora::sse {

// One complete server-sent event, owned by the caller once returned.
struct SseEvent {
  // The values of the event's data lines joined with "\n"; empty when the
  // event had no data line (a keep-alive comment, a bare `event:` block).
  std::string data;
  // Every non-empty line of the event as received (comments included),
  // without line ends, joined with "\n".
  std::string raw;
  // Value of the last `event` line of the block; absent when there was none.
  std::optional<std::string> event;

  bool operator==(const SseEvent&) const = default;
};

// A complete event seen without copying: views into the parser's own
// buffers, valid only during the callback that receives it.
struct SseEventView {
  std::string_view data;
  std::string_view raw;
  std::optional<std::string_view> event;
};

// Splits a byte stream into text lines. Only LF ends a line; one CR right
// before the LF is dropped; each complete line is converted to UTF-8 with
// every invalid sequence replaced by U+FFFD. Holds at most one unfinished
// line between calls.
class LineBuffer {
 public:
  // Appends a chunk and returns the lines it completes, in stream order.
  std::vector<std::string> push(std::string_view bytes);

  // Same, appending the completed lines to `out`.
  void push(std::string_view bytes, std::vector<std::string>& out);

  // Calls `on_line(std::string_view)` for each line the chunk completes. The
  // view is valid only during the call. Each chunk is scanned once and the
  // consumed bytes are removed once per call.
  template <class F>
  void push_each(std::string_view bytes, F&& on_line);

  // At end of body: the unterminated rest as a last line (every trailing CR
  // removed, possibly empty), or nothing when no byte is left.
  std::optional<std::string> finish();

  // Bytes of the unfinished line currently held.
  std::size_t pending() const { return buf_.size(); }

  // Keeps at most `bytes` of any one line: the rest of a longer line, up to
  // its LF, is dropped, so what is held stays bounded. No limit by default.
  void set_max_line(std::size_t bytes) { max_line_ = bytes; }

 private:
  // Appends to the unfinished line, up to max_line_.
  void hold(std::string_view bytes) {
    buf_.append(bytes.substr(0, max_line_ - std::min(max_line_, buf_.size())));
  }

  std::size_t max_line_ = std::string::npos;
  // Bytes received after the last LF.
  std::string buf_;
  // Scratch for lines that need U+FFFD replacement.
  std::string fixed_;
};

// Server-sent events parser for one response body. Only the `data` and
// `event` fields are read; a block without data lines still yields an event
// (with empty `data`) so comments and bare event lines are recorded too.
// At the end of the stream, `finish` or `finish_each` once.
class SseParser {
 public:
  // Feeds a chunk; returns the events it completes, in stream order.
  std::vector<SseEvent> push(std::string_view bytes);

  // Same, appending the completed events to `out`.
  void push(std::string_view bytes, std::vector<SseEvent>& out);

  // Calls `on_event(const SseEventView&)` for each event the chunk
  // completes, in stream order, without allocating per event.
  template <class F>
  void push_each(std::string_view bytes, F&& on_event) {
    lines_.push_each(bytes, [&](std::string_view line) { handle_line_each(line, on_event); });
  }

  // The end-of-stream sequence with views, as finish().
  template <class F>
  void finish_each(F&& on_event) {
    if (auto last = lines_.finish()) handle_line_each(*last, on_event);
    dispatch_each(on_event);
  }

  // The end-of-stream sequence: the unterminated last line, if any, then one
  // dispatch. Returns the stream's last events.
  std::vector<SseEvent> finish();

  // Keeps at most `bytes` of any one line and of an event's data and raw
  // text; the rest is dropped, so a stream that never ends a line or an
  // event cannot make the parser hold more. No limit by default.
  void set_max_size(std::size_t bytes) {
    lines_.set_max_line(bytes);
    max_size_ = bytes;
  }

 private:
  // Collects the fields of one line; true when the line was empty, that is,
  // when the event being collected is complete.
  bool collect(std::string_view line);
  // The event being collected, if there is one.
  std::optional<SseEventView> current() const;
  // Forgets the event being collected, keeping the buffers' memory.
  void reset();
  // Appends `text` to `to`, up to max_size_ in all.
  void append_capped(std::string& to, std::string_view text) const;

  template <class F>
  void handle_line_each(std::string_view line, F& on_event) {
    if (collect(line)) dispatch_each(on_event);
  }
  template <class F>
  void dispatch_each(F& on_event) {
    if (auto e = current()) on_event(*e);
    reset();
  }

  LineBuffer lines_;
  // The data lines of the event being collected, already joined with "\n";
  // `data_count_` says how many there are (0 means none, even if empty).
  std::string data_;
  std::size_t data_count_ = 0;
  // The raw lines of the event being collected, joined with "\n".
  std::string raw_;
  std::size_t raw_count_ = 0;
  std::optional<std::string> event_;
  std::size_t max_size_ = std::string::npos;
};

// ---------------------------------------------------------------------------

template <class F>
void LineBuffer::push_each(std::string_view bytes, F&& on_line) {
  // Only the bytes that complete a line are ever copied into buf_: a chunk
  // of whole lines is split straight from the caller's memory.
  std::size_t from = 0;  // start of the next line within `bytes`
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (text::is_valid_utf8(line)) {
      on_line(line);
    } else {
      fixed_.clear();
      text::append_utf8_lossy(fixed_, line);
      on_line(std::string_view(fixed_));
    }
  };
  if (!buf_.empty()) {
    const std::size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      hold(bytes);
      return;
    }
    hold(bytes.substr(0, lf));
    emit(buf_);
    buf_.clear();
    from = lf + 1;
  }
  for (;;) {
    const std::size_t lf = bytes.find('\n', from);
    if (lf == std::string_view::npos) break;
    emit(bytes.substr(from, std::min(lf - from, max_line_)));
    from = lf + 1;
  }
  hold(bytes.substr(from));
}

}  // namespace vantora::sse
