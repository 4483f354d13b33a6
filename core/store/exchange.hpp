#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "decode/assembled.hpp"
#include "decode/delta.hpp"
#include "result.hpp"
#include "store/request_parts.hpp"
#include "text/text.hpp"

namespace vantora::json {
class Writer;
}

namespace vantora::store {

// Frames and timeline marks kept per exchange; further raw events are only
// counted, further output batches only update the timing.
inline constexpr std::size_t kMaxFrames = 20'000;
inline constexpr std::size_t kMaxMarks = 20'000;

// The state of an exchange. Only moves forward: pending, streaming, then one of
// the three final values (pending may go straight to a final value). A
// request the proxy answered itself is recorded as refused from the start and
// never changes state.
enum class State : std::uint8_t {
  pending,    // recorded; no response headers yet
  streaming,  // response headers received; body in progress
  done,       // ended normally
  error,      // transport or upstream failure, HTTP status >= 400, or an in-stream error
  cancelled,  // abandoned before the response ended (the client went away)
  refused,    // answered by the proxy itself, never forwarded (final)
};

// "pending", "streaming", "done", "error", "cancelled", "refused".
std::string_view state_name(State s);

// Times are milliseconds from the request's start instant (monotonic clock).
struct Timing {
  std::optional<double> ttfb_ms;        // response head arrived; absent before
  std::optional<double> ttft_ms;        // first output batch; never changes once set
  std::optional<double> last_token_ms;  // latest output batch; only grows
  std::optional<double> total_ms;       // set when, and only when, the recorder finished
  double max_gap_ms = 0.0;              // longest interval between consecutive output batches
  std::uint64_t chunks = 0;             // response body chunks received
  std::uint64_t events = 0;             // raw events seen, kept or not (= frames + frames_dropped)
  std::uint64_t bytes = 0;              // response body bytes received
  std::uint64_t output_chars = 0;       // Unicode scalar values of all output batches

  bool operator==(const Timing&) const = default;
};

// Immutable text whose copies share one buffer: copying it takes a
// reference, not an allocation. The raw events of one batch live in one
// buffer that the kept frames and their live events share. Reads like a
// std::string_view and compares by content.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text);  // NOLINT: implicit, as for a std::string member
  SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT
  // `view` must stay inside memory that `owner` keeps alive.
  SharedText(std::shared_ptr<const void> owner, std::string_view view)
      : owner_(std::move(owner)), view_(view) {}

  std::string_view view() const { return view_; }
  operator std::string_view() const { return view_; }  // NOLINT
  const char* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  std::string str() const { return std::string(view_); }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.view_ == b.view_; }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view_ == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.view_ == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view_ == b; }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

std::ostream& operator<<(std::ostream& os, const SharedText& t);

// One raw event kept for display.
struct Frame {
  double t_ms = 0.0;  // time of its batch
  SharedText raw;     // an SSE event's raw lines, one NDJSON line, or a whole body's display text

  bool operator==(const Frame&) const = default;
};

// One point of the timeline: an output batch.
struct Mark {
  double t_ms = 0.0;
  std::uint32_t chars = 0;  // output characters of the batch; 0 for tool_start-only batches

  bool operator==(const Mark&) const = default;
};

// One piece of the response body exactly as read from the upstream.
struct BodyChunk {
  double t_ms = 0.0;  // when it arrived, from the request's start
  std::string bytes;  // unchanged, whatever they hold

  bool operator==(const BodyChunk&) const = default;
};

// The unmasked values behind a record's masked credentials, kept in memory
// only so that the request can be sent again. Never written, shown or
// exported: no JSON form exists, a copy of a record leaves them behind (a
// copy of this is empty), and they go with their record. Only an explicit
// clone() carries them, for the one command that resends.
class Credentials {
 public:
  Credentials() = default;
  // `headers`: (name, original value) of each masked request header, in
  // order; `url`: the upstream URL before its query was masked.
  Credentials(text::HeaderPairs headers, std::string url)
      : headers_(std::move(headers)), url_(std::move(url)), held_(true) {}

  Credentials(const Credentials&) {}
  Credentials& operator=(const Credentials&) {
    *this = Credentials{};
    return *this;
  }
  Credentials(Credentials&&) noexcept = default;
  Credentials& operator=(Credentials&&) noexcept = default;

  Credentials clone() const {
    Credentials c;
    c.headers_ = headers_;
    c.url_ = url_;
    c.held_ = held_;
    return c;
  }

  bool held() const { return held_; }
  const text::HeaderPairs& headers() const { return headers_; }
  const std::string& url() const { return url_; }

  // Not part of a record's value: records compare equal whatever they hold.
  bool operator==(const Credentials&) const { return true; }

 private:
  text::HeaderPairs headers_;
  std::string url_;
  bool held_ = false;
};

// WebSocket messages kept per exchange; further ones are only counted.
inline constexpr std::size_t kMaxMessages = 20'000;
// The most text of one WebSocket message kept in the record.
inline constexpr std::size_t kMaxMessageText = 256 * 1024;
// The most text of one WebSocket message its live event carries: the event
// channel holds thousands of events, and a connection streaming audio sends
// large messages many times a second.
inline constexpr std::size_t kLiveMessageText = 8 * 1024;
// Bytes at the start of a binary WebSocket message shown, as hex.
inline constexpr std::size_t kBinaryHeadBytes = 64;

// One message of a WebSocket exchange (one per connection).
struct WsMessage {
  double t_ms = 0.0;         // when it was relayed, from the exchange's start
  bool from_client = false;  // JSON "direction": "client" (to the upstream) or "server"
  std::string opcode;        // "text", "binary", "close", "ping", "pong"
  std::uint64_t size = 0;    // payload bytes, whole (inflated when compressed)
  // Text messages (and close reasons, pings, pongs): the payload as text, at
  // most kMaxMessageText bytes; binary messages: the hex of their first
  // kBinaryHeadBytes bytes.
  std::string text;
  bool cut = false;                         // `text` holds only the start
  std::optional<std::uint16_t> close_code;  // close messages with a status code

  bool operator==(const WsMessage&) const = default;
};

// One response within a WebSocket connection. Times are milliseconds from
// the exchange's start.
struct Turn {
  std::optional<double> asked_ms;  // the client message that asked for it; absent if none did
  double started_ms = 0.0;         // the first server message of the response
  std::optional<double> ttft_ms;   // first output, counted from asked_ms (else started_ms)
  std::optional<double> last_ms;   // latest output
  std::optional<double> ended_ms;  // done, turn complete or interrupted; absent while open
  double max_gap_ms = 0.0;         // longest interval between consecutive outputs
  std::uint64_t output_chars = 0;
  std::uint64_t tool_calls = 0;
  decode::Usage usage;  // as the response reported it

  bool operator==(const Turn&) const = default;
};

// The list-row view of an exchange, derived on demand and never stored.
struct Summary {
  std::uint64_t id = 0;
  std::uint64_t started_at = 0;
  std::string method;
  std::string path;
  std::optional<std::string> route;
  std::string upstream_url;
  std::optional<std::string> model;  // reported model, else the requested one
  std::optional<bool> request_stream;
  State state = State::pending;
  std::optional<std::uint16_t> status;
  std::optional<std::string> content_type;
  std::optional<std::string> error;  // the ending error, else the first decoded error
  Timing timing;
  decode::Usage usage;
  std::optional<std::uint64_t>
      output_tokens;  // reported once stopped, else the larger of it and ceil(output_chars / 4)
  bool tokens_estimated = false;         // true when output_tokens is the estimate
  std::optional<double> tokens_per_sec;  // needs >= 2 tokens over a span > 1 ms
  std::optional<std::string> stop_reason;
  std::uint64_t tool_calls = 0;
  std::uint64_t messages = 0;  // WebSocket messages, kept or not (0 for HTTP exchanges)
  // WebSocket responses; with any, `usage` holds the totals over them.
  std::uint64_t turns = 0;
  std::uint64_t refusals = 0;              // see Exchange::refusals
  std::optional<std::uint64_t> thread_id;  // see Exchange::thread_id

  bool operator==(const Summary&) const = default;
};

// The full record of one proxied request and its response. Owned by the
// store and changed in place, under the store's lock, only by its recorder.
struct Exchange {
  std::uint64_t id = 0;          // from 1, increasing, never reused in a run
  std::uint64_t started_at = 0;  // wall-clock ms since the Unix epoch; 0 before the epoch
  std::string method;
  std::string path;
  std::optional<std::string> route;  // absent when x-upstream-base chose the upstream
  std::string upstream_url;          // secrets masked
  std::optional<std::string> request_model;
  std::optional<bool> request_stream;
  std::optional<std::uint64_t> request_tools;
  text::HeaderPairs request_headers;  // in the order received, secrets masked
  std::string request_body;           // display text, at most 1 MiB of the body
  // The display text holds only the start of the body (it then ends with a
  // note of the whole size): the body cannot be sent again from it.
  bool request_body_truncated = false;
  // Lower-case hex SHA-256 of the whole request body as received, and of its
  // canonical JSON form (object keys sorted, no whitespace; absent when the
  // body is not JSON): a request can be matched against this record however
  // much of its body the display text kept.
  std::optional<std::string> request_body_sha256;
  std::optional<std::string> request_body_canonical_sha256;
  // The whole request body's parts (tools, system, messages), hashed when it
  // was recorded; empty when the body has no message list.
  RequestParts request_parts;
  State state = State::pending;
  std::optional<std::uint16_t> status;      // set together with timing.ttfb_ms, once
  std::optional<std::string> content_type;  // lower-cased
  text::HeaderPairs response_headers;       // masked; empty until the head arrives
  std::optional<std::string> error;         // message of the error that ended it
  Timing timing;
  decode::Assembled assembled;
  std::vector<Frame> frames;         // at most kMaxFrames, arrival order
  std::uint64_t frames_dropped = 0;  // raw events not kept: frames was full, or the store over its byte budget
  std::vector<Mark> marks;           // one per output batch, at most kMaxMarks
  // The response body exactly as read from the upstream, chunk by chunk, so
  // that it can be served again. Kept only while a recording is on; counted
  // in kept_bytes. In JSON each chunk is {"t_ms", "text"} when its bytes are
  // valid UTF-8, else {"t_ms", "b64"}.
  std::vector<BodyChunk> body_chunks;
  // A limit stopped keeping body_chunks before the body ended: they hold
  // only its start.
  bool body_chunks_cut = false;
  // A WebSocket connection's messages in the order they were relayed, at
  // most kMaxMessages; empty for an HTTP exchange.
  std::vector<WsMessage> messages;
  std::uint64_t messages_dropped = 0;  // messages not kept because `messages` was full
  // The responses of a WebSocket connection, in order; at most kMaxMessages.
  std::vector<Turn> turns;
  // Bytes of text the record holds (request body and headers, frames,
  // marks), counted toward the store's byte budget. The store's bookkeeping,
  // not part of the record: in no JSON form, and records equal whatever it
  // holds (a record read back from a file has none).
  struct KeptBytes {
    std::uint64_t value = 0;
    bool operator==(const KeptBytes&) const { return true; }
  };
  KeptBytes kept_bytes;
  std::uint64_t seq = 0;  // batches applied so far; never decreases
  // 0 for a forwarded exchange; for a refused one, how many requests of one
  // kind, path and origin were refused into this record (>= 1).
  std::uint64_t refusals = 0;
  // What the masking hid, for a resend only; empty in copies and in records
  // read from a file.
  Credentials credentials;
  // The conversation or agent run the request belongs to (see ThreadIndex);
  // absent when it was not grouped.
  std::optional<std::uint64_t> thread_id;

  Summary summary() const;

  bool operator==(const Exchange&) const = default;
};

// A summary carried by an event, held out of line so that the frequent
// frame and delta events stay small. Immutable; copies share it; compares by
// value.
class SummaryBox {
 public:
  SummaryBox() : SummaryBox(Summary{}) {}
  SummaryBox(Summary s)  // NOLINT: implicit, as for a Summary member
      : p_(std::make_shared<const Summary>(std::move(s))) {}

  const Summary& operator*() const { return *p_; }
  const Summary* operator->() const { return p_.get(); }

  bool operator==(const SummaryBox& o) const { return *p_ == *o.p_; }

 private:
  std::shared_ptr<const Summary> p_;
};

// One live change notice, published through the store's broadcast channel.
struct ProxyEvent {
  // A new exchange was recorded.
  struct Started {
    SummaryBox summary;
    bool operator==(const Started&) const = default;
  };
  // The summary changed at a milestone: response head, first reported model, finish.
  struct Updated {
    SummaryBox summary;
    bool operator==(const Updated&) const = default;
  };
  // A raw event was kept in `frames`; `seq` is the exchange's seq after its batch.
  struct Frame {
    std::uint64_t id = 0;
    std::uint64_t seq = 0;
    store::Frame frame;
    bool operator==(const Frame&) const = default;
  };
  // A decoded delta was applied to `assembled`.
  struct Delta {
    std::uint64_t id = 0;
    std::uint64_t seq = 0;
    double t_ms = 0.0;
    decode::Delta delta;
    bool operator==(const Delta&) const = default;
  };
  // The store was emptied, or with `up_to_id` only of the records whose id
  // is at most that.
  struct Cleared {
    std::optional<std::uint64_t> up_to_id;  // none: every record went
    bool operator==(const Cleared&) const = default;
  };

  // A WebSocket message was kept in `messages` at `index`. Its text is at
  // most kLiveMessageText bytes (`cut` then set): the record holds the rest.
  struct Message {
    std::uint64_t id = 0;
    std::uint64_t index = 0;
    WsMessage message;
    bool operator==(const Message&) const = default;
  };

  std::variant<Started, Updated, Frame, Delta, Cleared, Message> value;

  bool operator==(const ProxyEvent&) const = default;
};

// "started", "updated", "frame", "delta", "cleared", "message".
std::string_view type_name(const ProxyEvent& e);

// JSON forms: every member always written, in declaration order, absent values
// as null; a ProxyEvent is one flat object with `type` first.
void write_json(json::Writer& w, const Timing& t);
void write_json(json::Writer& w, const Frame& f);
void write_json(json::Writer& w, const Mark& m);
void write_json(json::Writer& w, const BodyChunk& c);
void write_json(json::Writer& w, const WsMessage& m);
void write_json(json::Writer& w, const Turn& t);
void write_json(json::Writer& w, const Summary& s);
void write_json(json::Writer& w, const Exchange& e);
void write_json(json::Writer& w, const ProxyEvent& e);

// Compact (or two-space indented) JSON text of a record.
std::string to_json(const Summary& s, bool indented = false);
std::string to_json(const Exchange& e, bool indented = false);
std::string to_json(const ProxyEvent& e, bool indented = false);

// Compact JSON array of live events, in order: the form a batch of them is
// sent in.
std::string to_json(const std::vector<std::shared_ptr<const ProxyEvent>>& events);

// Reads exchanges back from the JSON form write_json gives them, one at a
// time, reusing its parser's memory. Unknown members are ignored; a missing
// one keeps its default. Whatever the text holds, the record keeps at most
// kMaxFrames frames (the rest are counted in frames_dropped) and kMaxMarks
// marks. Bad JSON, a member of the wrong type or a member given twice is an
// error of one line naming the member. A record read back holds no
// credentials and no kept bytes.
class ExchangeReader {
 public:
  ExchangeReader();
  ~ExchangeReader();
  ExchangeReader(const ExchangeReader&) = delete;
  ExchangeReader& operator=(const ExchangeReader&) = delete;

  // One exchange from the JSON text of one object.
  Result<Exchange> read(std::string_view json);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantora::store
