#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "decode/stream.hpp"
#include "decode/websocket.hpp"
#include "proxy/observer.hpp"
#include "store/exchange.hpp"

namespace vantora::store {

class Store;

// Display texts (the request body, the frame of a whole body) keep at most
// this many bytes of the body.
inline constexpr std::size_t kMaxDisplayBytes = 1'048'576;
// The most text of one raw stream event (an SSE event or an NDJSON line)
// kept in the record; the decoder still sees the whole event.
inline constexpr std::size_t kMaxFrameBytes = 256 * 1024;

// The ending message of an exchange whose recorder was dropped unfinished.
inline constexpr std::string_view kCancelledMessage =
    "client disconnected before the stream finished";

// Records one proxied exchange into the store while the proxy forwards it.
//
// Holds only the exchange's id: each operation finds the record under the
// store's lock, changes it, releases the lock and then publishes. Splitting,
// JSON parsing and decoding happen before the lock is taken. Once the record
// has left the store (evicted or cleared) operations change and publish
// nothing.
//
// Single owner (the request handler, then the response body); move-only. A
// recorder destroyed without finish() finishes as cancelled. It is the
// proxy's observer of the exchange.
// The note a 403 answer to a request signed with AWS Signature Version 4
// gets: the signature covers the Host header the client signed, which the
// proxy replaces with the upstream's.
inline constexpr std::string_view kSigV4RefusedNote =
    "403 for a request signed with AWS Signature Version 4: the signature covers the host the "
    "client signed for, and Vantora sends the request to the upstream's host. Use a Bedrock API "
    "key (Authorization: Bearer) through Vantora, or send signed requests to AWS directly.";

class Recorder final : public proxy::ExchangeObserver {
 public:
  using Clock = std::chrono::steady_clock;
  // The clock the recorder reads every time from: the monotonic clock, or a
  // test's own.
  using Now = Clock::time_point (*)();

  // Creates the record (pending), inserts it with eviction and publishes
  // Started. Never fails; a null store gives a recorder that records nothing.
  static Recorder start(std::shared_ptr<Store> store, proxy::RequestInfo info,
                        Clock::time_point started, Now now = &Clock::now);

  Recorder(Recorder&&) noexcept = default;
  Recorder& operator=(Recorder&&) = delete;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder() override;

  // The response head arrived. `headers` are already masked. Chooses the
  // stream format from the content type; moves the record to streaming.
  void on_headers(std::uint16_t status, text::HeaderPairs headers) override;

  // One response body chunk, as it passes on to the caller.
  void on_chunk(std::string_view chunk) override;

  // The end of the exchange. Only the first call has an effect.
  void finish(proxy::Outcome outcome) override;

  // One WebSocket message of an upgraded exchange, kept in its message list.
  void on_message(proxy::WebSocketMessage message) override;
  // A direction's frames could not be read further: noted in the record.
  void on_framing_error(bool from_client, std::string_view what) override;

  std::uint64_t id() const { return id_; }
  decode::StreamFormat format() const { return stream_.format(); }
  bool finished() const { return finished_; }

 private:
  Recorder(std::shared_ptr<Store> store, std::uint64_t id, Clock::time_point started, Now now);

  // Milliseconds since `started_`, as a 64-bit float.
  double elapsed_ms() const;

  // The raw events of one batch, back to back in one buffer.
  struct Raws {
    std::string text;
    std::vector<std::size_t> ends;  // end offset in `text` of each raw event
    void add(std::string_view raw) {
      text.append(raw);
      ends.push_back(text.size());
    }
    // A stream event: at most kMaxFrameBytes of it, then a note of the cut.
    void add_event(std::string_view raw);
    void clear() {
      text.clear();
      ends.clear();
    }
  };

  // Writes the batch collected in raws_ and deltas_ into the record,
  // publishes its events and empties the scratch.
  // `body_chunk`: the chunk to keep for a recording; `chunks_cut`: the cap
  // was reached with this chunk.
  void apply(std::uint64_t bytes, std::uint64_t chunks, double t,
             std::optional<BodyChunk> body_chunk = std::nullopt, bool chunks_cut = false);

  std::shared_ptr<Store> store_;  // null: moved-from or recording nothing
  std::uint64_t id_ = 0;
  Clock::time_point started_;
  std::string path_;  // the request's path and query: the response's format may depend on it
  // The whole request body, held until the exchange ends: its parts are
  // hashed then, off the way of the request and its response.
  std::string body_;
  std::optional<std::string> route_;
  std::optional<std::string> session_;  // the value of the threads' session header
  std::uint64_t started_at_ = 0;
  Now now_ = &Clock::now;
  decode::StreamDecoder stream_;
  // Scratch of the batch being recorded, kept to reuse its memory; empty
  // between calls.
  Raws raws_;
  std::vector<decode::Delta> deltas_;
  std::vector<Frame> frames_;
  bool finished_ = false;
  bool sigv4_ = false;             // the request carried an AWS Signature Version 4
  std::uint64_t chunk_bytes_ = 0;  // body chunk bytes kept so far
  bool chunks_cut_ = false;        // the cap stopped keeping body chunks
  // A WebSocket connection (after its 101): the decoder of its messages, the
  // time of the last client message that asked for a response not yet
  // begun, and whether the last turn is still open.
  decode::WsDecoder ws_;
  std::optional<double> ask_ms_;
  bool turn_open_ = false;
};

// What arrived at one moment of a response, folded into its record at once.
struct Batch {
  double t_ms = 0.0;                    // from the request's start
  std::uint64_t bytes = 0;              // response body bytes
  std::uint64_t chunks = 0;             // response body chunks
  std::vector<Frame>& frames;           // the raw events, each stamped t_ms
  std::vector<decode::Delta>& deltas;   // what the events decoded to
  std::optional<BodyChunk> body_chunk;  // the bytes as read, while a recording keeps them
  bool chunks_cut = false;              // a limit stopped keeping the bytes here
  bool keep_frames = true;              // false: the store is over its byte budget
};

// What a batch left in its record.
struct BatchResult {
  std::uint64_t seq = 0;        // the record's seq after the batch
  std::size_t kept_frames = 0;  // frames kept: always the first ones of the batch
  bool model_due = false;       // the batch reported the model first
};

// Folds one batch into a record: timing (TTFT at the first output, the
// longest gap between outputs), marks, the assembled message (at most
// `max_assembled` bytes of text; each delta's text is shortened to what was
// kept), frames up to kMaxFrames and only while `keep_frames` (moved unless `share_frames`, when
// their text stays shared with live events), body chunks and kept bytes. Pure: no clock, no lock,
// no I/O. The recorder calls it under the store's lock.
BatchResult apply_batch(Exchange& e, Batch& batch, std::uint64_t max_assembled, bool share_frames);

// The display text of a body: its first kMaxDisplayBytes bytes as UTF-8
// (invalid or cut sequences replaced by U+FFFD) and, when there were more, a
// line break and "… [truncated, N bytes total]".
std::string truncate_display(std::string_view bytes);

}  // namespace vantora::store
