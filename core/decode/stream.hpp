#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decode/decoder.hpp"
#include "decode/delta.hpp"
#include "decode/eventstream.hpp"
#include "decode/json_array.hpp"
#include "sse/sse.hpp"
#include "text/text.hpp"

namespace vantora::decode {

// How a response body is split into raw events.
enum class StreamFormat : std::uint8_t {
  Sse,          // server-sent events
  Ndjson,       // one JSON document per line
  Whole,        // buffered (up to kMaxWholeBody) and decoded as one document at the end
  EventStream,  // binary event-stream messages (Bedrock), each decoded as it completes
  JsonArray,    // one JSON array whose elements are decoded as each completes (Vertex AI)
};

// The stream format a (lower-cased) content type selects: one naming
// text/event-stream is Sse, application/vnd.amazon.eventstream EventStream,
// one naming ndjson, jsonl or jsonlines is Ndjson, anything else (absent
// included) is Whole. A JSON body of a request whose path asks for
// ":streamGenerateContent" without "alt=sse" is JsonArray: Vertex AI and
// Gemini then stream one JSON array.
StreamFormat format_for(std::string_view content_type, std::string_view path = {});

// A body kept whole for decoding at the end is cut here; a stream that never
// ends a line or an event is held no longer than that either.
inline constexpr std::size_t kMaxWholeBody = 16'777'216;

// Splits one response body into raw events and decodes them: the choice of
// format, the event parser or line buffer, the whole-body buffer and the
// per-exchange decoder, fed chunk by chunk.
//
// Raw events: every server-sent event (comments and data-less blocks too,
// as its raw lines), every line of newline-delimited JSON that is not blank,
// every event-stream message as its display text (headers as "name: value"
// lines, a blank line, the payload) and every fault of that framing as its
// one line, which also becomes an error delta; and for a whole body the body
// itself (at most kMaxWholeBody bytes); for a JSON array stream, each
// element's text.
class StreamDecoder {
 public:
  explicit StreamDecoder(StreamFormat format = StreamFormat::Whole) : format_(format) {
    sse_.set_max_size(kMaxWholeBody);
    lines_.set_max_line(kMaxWholeBody);
  }

  StreamFormat format() const { return format_; }

  // Feeds one chunk: appends the deltas of the events it completes to `out`
  // and calls `on_raw(std::string_view)` once per completed raw event, in
  // stream order (the view is valid during the call only).
  template <class OnRaw>
  void push(std::string_view chunk, std::vector<Delta>& out, OnRaw&& on_raw);

  // Ends the body: the unfinished last event or line, or the whole body.
  // Only the first call has an effect.
  template <class OnRaw>
  void finish(std::vector<Delta>& out, OnRaw&& on_raw);

 private:
  StreamFormat format_;
  bool finished_ = false;
  sse::SseParser sse_;
  sse::LineBuffer lines_;
  EventStreamReader events_{kMaxWholeBody};
  JsonArraySplitter elements_{kMaxWholeBody};
  std::vector<std::string> texts_;  // scratch of one push
  std::vector<EventItem> items_;    // scratch of one push
  std::string body_;                // Whole only; never more than kMaxWholeBody bytes
  Decoder decoder_;

  template <class OnRaw>
  void take_items(std::vector<Delta>& out, OnRaw& on_raw);
};

template <class OnRaw>
void StreamDecoder::take_items(std::vector<Delta>& out, OnRaw& on_raw) {
  for (const EventItem& item : items_) {
    if (const auto* m = std::get_if<EventMessage>(&item)) {
      decoder_.decode_event(*m, out);
      on_raw(std::string_view(m->display()));
    } else {
      const std::string& fault = std::get<EventFault>(item).message;
      out.emplace_back(ErrorDelta{fault});
      on_raw(std::string_view(fault));
    }
  }
  items_.clear();
}

// ---------------------------------------------------------------------------

template <class OnRaw>
void StreamDecoder::push(std::string_view chunk, std::vector<Delta>& out, OnRaw&& on_raw) {
  if (finished_) return;
  switch (format_) {
    case StreamFormat::Sse:
      sse_.push_each(chunk, [&](const sse::SseEventView& ev) {
        decoder_.decode_text(ev.data, out);
        on_raw(ev.raw);
      });
      break;
    case StreamFormat::Ndjson:
      lines_.push_each(chunk, [&](std::string_view line) {
        if (text::trim_unicode_space(line).empty()) return;
        decoder_.decode_text(line, out);
        on_raw(line);
      });
      break;
    case StreamFormat::EventStream:
      events_.push(chunk, items_);
      take_items(out, on_raw);
      break;
    case StreamFormat::JsonArray:
      elements_.push(chunk, texts_);
      for (const std::string& t : texts_) {
        decoder_.decode_text(t, out);
        on_raw(std::string_view(t));
      }
      texts_.clear();
      break;
    case StreamFormat::Whole:
      if (body_.size() < kMaxWholeBody) {
        body_.append(chunk.substr(0, kMaxWholeBody - body_.size()));
      }
      break;
  }
}

template <class OnRaw>
void StreamDecoder::finish(std::vector<Delta>& out, OnRaw&& on_raw) {
  if (finished_) return;
  finished_ = true;
  switch (format_) {
    case StreamFormat::Sse:
      sse_.finish_each([&](const sse::SseEventView& ev) {
        decoder_.decode_text(ev.data, out);
        on_raw(ev.raw);
      });
      break;
    case StreamFormat::Ndjson:
      if (auto line = lines_.finish(); line && !text::trim_unicode_space(*line).empty()) {
        decoder_.decode_text(*line, out);
        on_raw(std::string_view(*line));
      }
      break;
    case StreamFormat::EventStream:
      events_.finish(items_);
      take_items(out, on_raw);
      break;
    case StreamFormat::JsonArray:
      elements_.finish(texts_);
      for (const std::string& t : texts_) {
        decoder_.decode_text(t, out);
        on_raw(std::string_view(t));
      }
      texts_.clear();
      break;
    case StreamFormat::Whole: {
      const std::string body = std::exchange(body_, {});
      if (!body.empty()) {
        decoder_.decode_body(body, out);
        on_raw(std::string_view(body));
      }
      break;
    }
  }
}

}  // namespace vantora::decode
