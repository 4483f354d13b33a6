/*
 * Follows one proxied exchange from request to ending and keeps its record in the store up to
 * date. start reads the model and streaming flag from the request body and path, inserts a pending
 * record and publishes Started. on_headers picks the response decoder and marks the record as
 * streaming. on_chunk and on_message collect raw events and decoded deltas in scratch members, and
 * apply folds them into the record through apply_batch and then publishes them. finish flushes the
 * decoder, derives the request's parts and thread, sets the final state and reports the answer to
 * the thread index.
 */
#include "store/recorder.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include "json/canonical.hpp"
#include "log/log.hpp"
#include "store/store.hpp"
#include "text/text.hpp"

namespace vantora::store {

namespace {

// A system clock set before the epoch yields 0 instead of a negative count cast to a huge unsigned
// value.
std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Model, stream flag and tool count of a request body that is a JSON object.
void read_request_body(std::string_view body, Exchange& e) {
  boost::system::error_code ec;
  boost::json::parse_options opts;
  opts.max_depth = decode::kMaxJsonDepth;
  // Parsing is depth-limited; a body that fails to parse, or is not an object, leaves every
  // request field of the Exchange unset.
  const boost::json::value v = boost::json::parse(body, ec, {}, opts);
  if (ec) return;
  const auto* obj = v.if_object();
  if (!obj) return;
  // Each field is taken only when its JSON type matches, so "stream":"true" as a string is
  // ignored; request_tools counts the array's entries.
  if (const auto* m = obj->if_contains("model"); m && m->is_string()) {
    e.request_model = std::string(m->get_string());
  }
  if (const auto* s = obj->if_contains("stream"); s && s->is_bool()) {
    e.request_stream = s->get_bool();
  }
  if (const auto* t = obj->if_contains("tools"); t && t->is_array()) {
    e.request_tools = t->get_array().size();
  }
}

// The text a delta appends to the assembled message, if it is of a kind that
// does (text, reasoning, tool arguments, a server tool's result).
std::string* piece_of(decode::Delta& d) {
  // Returns a pointer into the delta itself, so callers can shorten or test its text in place;
  // other kinds give nullptr.
  if (auto* t = std::get_if<decode::TextDelta>(&d)) return &t->text;
  if (auto* r = std::get_if<decode::ReasoningDelta>(&d)) return &r->text;
  if (auto* a = std::get_if<decode::ToolArgsDelta>(&d)) return &a->text;
  if (auto* x = std::get_if<decode::ToolResultDelta>(&d)) return &x->content;
  return nullptr;
}

// The name of a WebSocket opcode as the record writes it.
std::string opcode_text(std::uint8_t opcode) {
  switch (opcode) {
    case 0x1:
      return "text";
    case 0x2:
      return "binary";
    case 0x8:
      return "close";
    case 0x9:
      return "ping";
    case 0xA:
      return "pong";
  }
  // Unlisted opcodes keep their number, e.g. 0x3 gives "opcode 3".
  return "opcode " + std::to_string(opcode);
}

// "%3A" and the like decoded; a "%" not followed by two hex digits is kept.
std::string percent_decoded(std::string_view s) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must lie inside the input: "a%3Ab" gives "a:b", while a trailing "%4" is
    // copied unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Bedrock paths name the model and action: ".../model/{id}/{action}", the id
// percent-encoded; the streaming actions end in "-stream".
bool read_bedrock_path(std::string_view path, Exchange& e) {
  // Worked case: "/x/model/m%3A1/converse-stream?q=1" gives id "m%3A1" and action
  // "converse-stream", so the model becomes "m:1" and stream becomes true.
  constexpr std::string_view kModel = "/model/";
  const auto at = path.find(kModel);
  if (at == std::string_view::npos) return false;
  const std::string_view rest = path.substr(at + kModel.size());
  const auto slash = rest.find('/');
  // An empty id ("/model//converse") or an id with no action after it is rejected, so the path
  // falls through to the Gemini-style parse.
  if (slash == std::string_view::npos || slash == 0) return false;
  std::string_view action = rest.substr(slash + 1);
  action = action.substr(0, action.find_first_of("/?"));
  if (action != "converse" && action != "converse-stream" && action != "invoke" &&
      action != "invoke-with-response-stream") {
    return false;
  }
  // A model already taken from the body wins; the streaming flag, by contrast, is always set from
  // the action.
  if (!e.request_model) e.request_model = percent_decoded(rest.substr(0, slash));
  e.request_stream = action.ends_with("-stream");
  return true;
}

// Gemini-style paths name the model and action: ".../models/{model}:{action}".
void read_request_path(std::string_view path, Exchange& e) {
  // Bedrock paths are tried first because a Bedrock id can itself contain text that the "/models/"
  // search would match.
  if (read_bedrock_path(path, e)) return;
  constexpr std::string_view kModels = "/models/";
  const auto at = path.find(kModels);
  if (at == std::string_view::npos) return;
  std::string_view rest = path.substr(at + kModels.size());
  // Only the segment after the first "/models/" is used; a later "/models/" ends it.
  if (const auto next = rest.find(kModels); next != std::string_view::npos) {
    rest = rest.substr(0, next);
  }
  // With no colon the whole rest, including any query, becomes the model and the streaming flag is
  // left as it was.
  const auto colon = rest.find(':');
  const std::string_view model = rest.substr(0, colon);
  if (!e.request_model) e.request_model = std::string(model);
  if (colon != std::string_view::npos) {
    // "g-1:streamGenerateContent" sets stream to true; "g-1:generateContent" sets it to false.
    e.request_stream = rest.substr(colon + 1).starts_with("stream");
  }
}

// The scheme of an AWS Signature Version 4 Authorization header.
constexpr std::string_view kSigV4Scheme = "AWS4-HMAC-SHA256";

}  // namespace

std::string truncate_display(std::string_view bytes) {
  std::string out = text::to_utf8_lossy(bytes.substr(0, kMaxDisplayBytes));
  if (bytes.size() > kMaxDisplayBytes) {
    out += "\n\xE2\x80\xA6 [truncated, ";
    out += std::to_string(bytes.size());
    out += " bytes total]";
  }
  return out;
}

Recorder::Recorder(std::shared_ptr<Store> store, std::uint64_t id, Clock::time_point started,
                   Now now)
    : store_(std::move(store)), id_(id), started_(started), now_(now) {}

Recorder Recorder::start(std::shared_ptr<Store> store, proxy::RequestInfo info,
                         Clock::time_point started, Now now) {
  // A null store gives an inert recorder with id 0; every observer method returns early on the
  // null store_.
  if (!store) return Recorder(nullptr, 0, started, now);
  const std::uint64_t id = store->next_id();

  // Copied now because info.path is moved into the record below.
  std::string path = info.path;
  std::optional<std::string> session;
  if (const std::string header = store->threads().session_header(); !header.empty()) {
    // No break: when a header appears several times, the last matching value is the session.
    for (const auto& [name, value] : info.headers)
      if (text::iequals(name, header)) session = value;
  }
  Exchange e;
  e.id = id;
  // The body is read before the path, so a model named in the body takes precedence over one in
  // the path.
  read_request_body(info.body, e);
  read_request_path(info.path, e);
  // Wall-clock milliseconds are stored for display; all per-exchange timings use the steady clock
  // from `started`.
  e.started_at = wall_clock_ms();
  e.request_body = truncate_display(info.body);
  e.request_body_truncated = info.body.size() > kMaxDisplayBytes;
  e.request_body_sha256 = json::sha256_hex(info.body);
  // The canonical hash is recorded only when the body could be canonicalised.
  if (auto canonical = json::canonical_json(info.body)) {
    e.request_body_canonical_sha256 = json::sha256_hex(*canonical);
  }
  e.method = std::move(info.method);
  e.path = std::move(info.path);
  bool sigv4 = false;
  // The scheme match is case-sensitive on the header value, while the header name is matched
  // case-insensitively.
  for (const auto& [name, value] : info.secret_headers) {
    if (text::iequals(name, "authorization") && value.starts_with(kSigV4Scheme)) sigv4 = true;
  }
  e.route = std::move(info.route);
  e.upstream_url = std::move(info.upstream_url);
  e.request_headers = std::move(info.headers);
  e.credentials = Credentials(std::move(info.secret_headers), std::move(info.secret_url));
  // Route and start time are copied out because e is moved into the store two lines later.
  std::optional<std::string> route = e.route;
  const std::uint64_t started_at = e.started_at;

  // The summary is taken before insert consumes e, then published with the era that insert
  // returned.
  Summary summary = e.summary();
  const Store::Era era = store->insert(std::move(e));
  store->publish(ProxyEvent{ProxyEvent::Started{std::move(summary)}}, era);
  Recorder r(std::move(store), id, started, now);
  r.path_ = std::move(path);
  r.sigv4_ = sigv4;
  // The raw body is held until finish, which derives the request parts from it and then frees it.
  r.body_ = std::move(info.body);
  r.route_ = std::move(route);
  r.session_ = std::move(session);
  r.started_at_ = started_at;
  return r;
}

// A moved-from recorder has a null store_ and does nothing here; the try block keeps the
// destructor from throwing.
Recorder::~Recorder() {
  if (store_ && !finished_) {
    try {
      finish(proxy::Outcome::cancelled());
    } catch (...) {
      // Out of memory while recording the ending: the record stays as it was.
      log::dropped("store", std::current_exception(),
                   "exchange {}: its cancelled ending could not be recorded", id_);
    }
  }
}

// Whole seconds and the remaining nanoseconds are converted separately, so large durations keep
// sub-millisecond precision: 1.5 s becomes 1 + 0.5, i.e. 1500.0.
double Recorder::elapsed_ms() const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now_() - started_);
  const auto secs = ns.count() / 1'000'000'000;
  const auto nanos = ns.count() % 1'000'000'000;
  return (static_cast<double>(secs) + static_cast<double>(nanos) / 1e9) * 1000.0;
}

void Recorder::on_headers(std::uint16_t status, text::HeaderPairs headers) {
  if (!store_ || finished_) return;
  const double t = elapsed_ms();
  std::optional<std::string> content_type;
  for (const auto& [name, value] : headers) {
    // Only the first Content-Type header counts, lowercased so that format matching ignores case.
    if (text::iequals(name, "content-type")) {
      content_type = text::lower_ascii(value);
      break;
    }
  }
  // A missing content type passes an empty view; the path can still choose the format.
  stream_ = decode::StreamDecoder(decode::format_for(
      content_type ? std::string_view(*content_type) : std::string_view(), path_));
  // Status 101 means an upgraded WebSocket, whose messages arrive through on_message.
  if (status == 101) ws_ = decode::WsDecoder(decode::ws_protocol_for(path_));

  std::optional<Summary> summary;
  const auto era = store_->update(id_, [&](Exchange& e) {
    // On a repeated call the record stays as it is and summary stays empty, so nothing is
    // published.
    if (e.state != State::pending) return;  // the head is recorded once
    e.status = status;
    e.content_type = std::move(content_type);
    e.response_headers = std::move(headers);
    e.timing.ttfb_ms = t;
    e.state = State::streaming;
    summary = e.summary();
  });
  // summary is set only when the lambda ran on a pending record, which also means era holds a
  // value.
  if (summary) store_->publish(ProxyEvent{ProxyEvent::Updated{std::move(*summary)}}, *era);
  // A signature over the Host the client saw cannot survive a reverse proxy:
  // name the likely cause beside the upstream's refusal.
  if (summary && sigv4_ && status == 403) {
    // The note goes through apply with zero bytes and chunks, so it is recorded and published like
    // any decoded delta.
    deltas_.emplace_back(decode::NoteDelta{std::string(kSigV4RefusedNote)});
    apply(0, 0, t);
  }
}

void Recorder::on_chunk(std::string_view chunk) {
  if (!store_ || finished_) return;
  const double t = elapsed_ms();
  // The decoder splits the chunk into events, adding decoded deltas to deltas_ and each raw event,
  // capped in size, to raws_.
  stream_.push(chunk, deltas_, [&](std::string_view raw) { raws_.add_event(raw); });
  // The bytes as read, for a recording to serve again; up to the cap.
  std::optional<BodyChunk> kept_chunk;
  bool cut = false;
  if (store_->recording() && !chunks_cut_) {
    // The check is written as a subtraction so it cannot overflow; chunk_bytes_ never exceeds the
    // cap. With a cap of 100, 90 kept and a 20-byte chunk, 20 > 10 cuts, and chunks_cut_ then
    // stops every later chunk, even smaller ones.
    if (chunk.size() > store_->max_body_chunk_bytes() - chunk_bytes_) {
      chunks_cut_ = cut = true;
    } else {
      chunk_bytes_ += chunk.size();
      kept_chunk = BodyChunk{t, std::string(chunk)};
    }
  }
  // One chunk counts as one batch: bytes, chunk count, raws and deltas are folded and published
  // together.
  apply(chunk.size(), 1, t, std::move(kept_chunk), cut);
}

void Recorder::Raws::add_event(std::string_view raw) {
  if (raw.size() <= kMaxFrameBytes) return add(raw);
  // Cut at a character boundary, never inside a UTF-8 sequence.
  std::size_t keep = kMaxFrameBytes;
  // raw[keep] is the first byte dropped; while it is a continuation byte (10xxxxxx) the cut moves
  // back, so a character straddling the limit is dropped whole.
  while (keep > 0 && (static_cast<unsigned char>(raw[keep]) & 0xC0) == 0x80)
    --keep;
  text.append(raw.substr(0, keep));
  // The note counts the bytes left out, and one end offset covers both the text and the note.
  text.append("\n\xE2\x80\xA6 [cut: " + std::to_string(raw.size() - keep) +
              " more bytes not kept]");
  ends.push_back(text.size());
}

BatchResult apply_batch(Exchange& e, Batch& batch, std::uint64_t max_assembled, bool share_frames) {
  BatchResult result;
  // seq advances on every batch, even one that keeps nothing, so live events can be ordered by it.
  result.seq = ++e.seq;
  const double t = batch.t_ms;
  if (batch.body_chunk) {
    // kept_bytes counts payload plus struct overhead, the figure the store's byte budget is
    // checked against.
    e.kept_bytes.value += batch.body_chunk->bytes.size() + sizeof(BodyChunk);
    e.body_chunks.push_back(std::move(*batch.body_chunk));
  }
  if (batch.chunks_cut) e.body_chunks_cut = true;
  auto& timing = e.timing;
  timing.bytes += batch.bytes;
  timing.chunks += batch.chunks;
  // Events counts every frame of the batch, including those dropped below.
  timing.events += batch.frames.size();

  bool output = false;
  std::uint32_t chars = 0;
  // The assembled text's size before the batch, so only its growth is added to kept_bytes.
  const std::uint64_t text_before = e.assembled.text_bytes();
  for (auto& d : batch.deltas) {
    if (decode::is_output(d)) {
      output = true;
      if (!timing.ttft_ms) timing.ttft_ms = t;
    }
    chars = text::saturating_add(chars, decode::output_chars(d));
    // Tested before the delta is applied, so model_due is true only for the batch that first
    // supplies a model.
    if (decode::kind(d) == decode::Kind::model && !e.assembled.model) result.model_due = true;
    // apply returns how many bytes of this delta's piece the assembled message kept under
    // max_assembled.
    const std::size_t kept_piece = e.assembled.apply(d, max_assembled);
    // Live events carry only what the record kept: a cut piece is
    // shortened, one kept not at all is left out by the caller.
    if (std::string* piece = piece_of(d); piece && kept_piece < piece->size()) {
      piece->resize(kept_piece);
    }
  }
  e.kept_bytes.value += e.assembled.text_bytes() - text_before;
  if (output) {
    if (timing.last_token_ms) {
      // Gaps are measured between batches that carried output, and there is one mark per such
      // batch, not per delta.
      timing.max_gap_ms = std::max(timing.max_gap_ms, t - *timing.last_token_ms);
    }
    timing.last_token_ms = t;
    timing.output_chars += chars;
    // Beyond kMaxMarks, marks stop but timing and output_chars keep updating.
    if (e.marks.size() < kMaxMarks) {
      e.marks.push_back(Mark{t, chars});
      e.kept_bytes.value += sizeof(Mark);
    }
  }
  // The frames of one batch that fit are always a prefix of it.
  for (auto& f : batch.frames) {
    // Once the frame limit is reached, or frames are not kept at all, every remaining frame is
    // only counted, so kept frames form a prefix of the batch.
    if (e.frames.size() >= kMaxFrames || !batch.keep_frames) {
      ++e.frames_dropped;
    } else {
      e.kept_bytes.value += f.raw.size() + sizeof(Frame);
      // With live subscribers the frame is copied so that frames_ still holds it for the live
      // events; otherwise it is moved.
      e.frames.push_back(share_frames ? f : std::move(f));
      ++result.kept_frames;
    }
  }
  return result;
}

void Recorder::apply(std::uint64_t bytes, std::uint64_t chunks, double t,
                     std::optional<BodyChunk> body_chunk, bool chunks_cut) {
  // The scratch is cleared on every exit from apply, including early returns and exceptions, so it
  // is empty between calls.
  struct ClearScratch {
    Recorder& r;
    ~ClearScratch() {
      r.raws_.clear();
      r.deltas_.clear();
      r.frames_.clear();
    }
  } clear_scratch{*this};

  // The batch's frames share one buffer; the record keeps them and their live
  // events refer to the same text.
  if (!raws_.ends.empty()) {
    // All raw events are copied into one shared buffer and each frame views its slice: ends {5,
    // 12} give [0,5) and [5,12).
    const std::size_t size = raws_.text.size();
    const std::shared_ptr<char[]> text = std::make_shared<char[]>(size);
    std::copy_n(raws_.text.data(), size, text.get());
    const std::string_view all(text.get(), size);
    std::size_t from = 0;
    for (const std::size_t end : raws_.ends) {
      frames_.push_back(Frame{t, SharedText(text, all.substr(from, end - from))});
      from = end;
    }
  }
  // Subscriber presence is read before the lock and decides both copying frames and publishing.
  const bool live = store_->has_subscribers();
  const std::uint64_t max_assembled = store_->max_assembled_bytes();

  BatchResult result;
  std::optional<Summary> summary;
  const auto era = store_->update(id_, [&](Exchange& e) {
    // keep_frames is evaluated inside the update, under the store's lock, against the current byte
    // budget.
    Batch batch{t,          bytes,
                chunks,     frames_,
                deltas_,    std::move(body_chunk),
                chunks_cut, !store_->over_budget()};
    result = apply_batch(e, batch, max_assembled, live);
    if (result.model_due) summary = e.summary();
  });
  const std::uint64_t seq = result.seq;
  const std::size_t kept = result.kept_frames;
  // No era means the record has left the store; with no subscribers there is nothing to publish.
  if (!era || !live) return;
  // Deltas whose text the record cut to nothing are not published, so live viewers see only what
  // the record holds.
  std::erase_if(deltas_, [](decode::Delta& d) {
    const std::string* piece = piece_of(d);
    return piece && piece->empty();
  });

  std::vector<ProxyEvent> events;
  events.reserve(kept + deltas_.size() + (summary ? 1 : 0));
  // Each event is built in place from its alternative. clang 14 (the fuzz
  // build) has no parenthesized aggregate initialization: there it is moved in.
#if defined(__cpp_aggregate_paren_init)
  const auto add = [&](auto&& alternative) { events.emplace_back(std::move(alternative)); };
#else
  const auto add = [&](auto&& alternative) {
    events.push_back(ProxyEvent{std::move(alternative)});
  };
#endif
  // Only the first kept frames are published, which relies on kept frames being a prefix of the
  // batch.
  for (std::size_t i = 0; i < kept; ++i)
    add(ProxyEvent::Frame{id_, seq, std::move(frames_[i])});
  for (auto& d : deltas_)
    add(ProxyEvent::Delta{id_, seq, t, std::move(d)});
  // Updated follows the frames and deltas, and the whole batch goes out in one publish call.
  if (summary) add(ProxyEvent::Updated{std::move(*summary)});
  store_->publish(std::move(events), *era);
}

void Recorder::on_message(proxy::WebSocketMessage message) {
  if (!store_ || finished_) return;
  WsMessage m;
  // Timed from message.at rather than now_, so the stamp is when the message was read, not when it
  // was recorded.
  m.t_ms = std::chrono::duration<double, std::milli>(message.at - started_).count();
  m.from_client = message.from_client;
  m.opcode = opcode_text(message.opcode);
  m.size = message.size;
  m.close_code = message.close_code;
  m.cut = message.cut;
  if (message.opcode == 2) {
    // Binary: its first bytes, in hex.
    static constexpr char kHex[] = "0123456789abcdef";
    // Binary payloads keep only their first kBinaryHeadBytes as hex, two characters per byte: 0xAF
    // becomes "af".
    const std::size_t n = std::min(message.data.size(), kBinaryHeadBytes);
    m.text.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto b = static_cast<unsigned char>(message.data[i]);
      m.text += kHex[b >> 4];
      m.text += kHex[b & 0xF];
    }
    // Here cut means the message had more bytes than the hex head shows.
    m.cut = message.size > n;
  } else {
    std::string_view payload = message.data;
    // A close payload begins with its two-byte code, which is stripped to leave the reason text.
    if (message.close_code && payload.size() >= 2) payload.remove_prefix(2);
    if (payload.size() > kMaxMessageText) {
      payload = payload.substr(0, kMaxMessageText);
      m.cut = true;
    }
    m.text = text::to_utf8_lossy(payload);
  }
  const double t = m.t_ms;
  // The live copy: the message's start, cut between two characters.
  std::optional<WsMessage> live;
  if (store_->has_subscribers()) {
    live = m;
    if (live->text.size() > kLiveMessageText) {
      // The live copy is cut back to a character boundary, the same way as in Raws::add_event.
      std::size_t end = kLiveMessageText;
      while (end > 0 && (static_cast<unsigned char>(live->text[end]) & 0xC0) == 0x80)
        --end;
      live->text.resize(end);
      live->cut = true;
    }
  }
  std::optional<std::uint64_t> index;
  const auto era = store_->update(id_, [&](Exchange& e) {
    // Past kMaxMessages, messages are only counted; index stays empty, so no live event is sent.
    if (e.messages.size() >= kMaxMessages) {
      ++e.messages_dropped;
      return;
    }
    index = e.messages.size();
    e.kept_bytes.value += m.text.size() + sizeof(WsMessage);
    e.messages.push_back(std::move(m));
  });
  if (era && index && live) {
    store_->publish(ProxyEvent{ProxyEvent::Message{id_, *index, std::move(*live)}}, *era);
  }
  // Only whole text messages are decoded; binary, control and cut messages stop here.
  if (message.opcode != 1 || message.cut) return;

  // A text message: decoded into deltas, and its place in the turns.
  const decode::WsTurnEvent ev = ws_.decode(message.from_client, message.data, deltas_);
  // The ask time is held until a turn opens, which then records it as asked_ms.
  if (ev.asks) ask_ms_ = t;
  const bool output = std::any_of(deltas_.begin(), deltas_.end(),
                                  [](const decode::Delta& d) { return decode::is_output(d); });
  store_->update(id_, [&](Exchange& e) {
    // A turn opens when none is open and the decoder reports a start or any output arrives; turns
    // are capped at kMaxMessages.
    if (!turn_open_ && (ev.starts || output) && e.turns.size() < kMaxMessages) {
      Turn turn;
      turn.asked_ms = ask_ms_;
      turn.started_ms = t;
      e.turns.push_back(turn);
      ask_ms_.reset();
      turn_open_ = true;
    }
    // Before the first turn nothing decoded from messages is attributed.
    if (e.turns.empty()) return;
    // Usage that comes after a turn ended still belongs to it.
    Turn& turn = e.turns.back();
    for (const auto& d : deltas_) {
      if (turn_open_ && decode::is_output(d)) {
        // Time to first token is measured from the ask when one was seen, otherwise from the
        // turn's start.
        if (!turn.ttft_ms) turn.ttft_ms = t - turn.asked_ms.value_or(turn.started_ms);
        if (turn.last_ms) turn.max_gap_ms = std::max(turn.max_gap_ms, t - *turn.last_ms);
        turn.last_ms = t;
        turn.output_chars += decode::output_chars(d);
        if (std::holds_alternative<decode::ToolStartDelta>(d)) ++turn.tool_calls;
      } else if (const auto* u = std::get_if<decode::UsageDelta>(&d)) {
        const auto take = [](std::optional<std::uint64_t>& to, std::optional<std::uint64_t> v) {
          // Only fields the usage reports overwrite earlier ones, so partial usage reports
          // combine.
          if (v) to = v;
        };
        take(turn.usage.input_tokens, u->usage.input_tokens);
        take(turn.usage.output_tokens, u->usage.output_tokens);
        take(turn.usage.reasoning_tokens, u->usage.reasoning_tokens);
        take(turn.usage.cache_read_tokens, u->usage.cache_read_tokens);
        take(turn.usage.cache_write_tokens, u->usage.cache_write_tokens);
      }
    }
    if (ev.ends && turn_open_) {
      turn.ended_ms = t;
      turn_open_ = false;
    }
  });
  // The decoded deltas go through apply, which records them in the assembled message, publishes
  // them and clears deltas_.
  if (!deltas_.empty()) apply(0, 0, t);
}

void Recorder::on_framing_error(bool from_client, std::string_view what) {
  if (!store_ || finished_) return;
  // The note names the direction, e.g. "server messages: <what>; the rest were relayed unread",
  // and is stored without being published.
  std::string note = std::string(from_client ? "client" : "server") +
                     " messages: " + std::string(what) + "; the rest were relayed unread";
  store_->update(id_, [&](Exchange& e) { e.assembled.notes.push_back(std::move(note)); });
}

void Recorder::finish(proxy::Outcome outcome) {
  if (!store_ || finished_) return;
  // Set first, so the destructor and any later call do nothing.
  finished_ = true;
  const double t = elapsed_ms();

  stream_.finish(deltas_, [&](std::string_view raw) {
    // A whole body is shown as display text.
    if (stream_.format() == decode::StreamFormat::Whole) {
      raws_.add(truncate_display(raw));
    } else {
      raws_.add_event(raw);
    }
  });
  if (!raws_.ends.empty() || !deltas_.empty()) apply(0, 0, t);

  // The request's parts and its thread, now that the caller has its answer.
  ThreadIndex& threads = store_->threads();
  // The held body is released as soon as its parts are derived.
  RequestParts parts = request_parts(std::string_view(body_), path_);
  body_ = {};
  std::optional<std::uint64_t> thread;
  // A request with no parts joins no thread, and the answer is not reported.
  if (!parts.empty()) {
    thread = threads.join(ThreadIndex::Request{id_, started_at_, route_, session_, parts});
  }
  std::optional<ThreadIndex::Answer> answer;

  std::optional<Summary> summary;
  const auto era = store_->update(id_, [&](Exchange& e) {
    e.timing.total_ms = t;
    for (const auto& p : parts.parts) {
      e.kept_bytes.value += sizeof(RequestPart) + p.path.size() + p.text.size() + p.role.size() +
                            p.hash.size() + p.text_hash.size();
    }
    e.request_parts = std::move(parts);
    e.thread_id = thread;
    // Final state, in order: an explicit failure, a cancellation, an HTTP status of 400 or above,
    // decoded errors, otherwise done. A 429 with no decoded errors gives error "HTTP 429"; with
    // decoded errors the error field is left as it was.
    if (auto* failed = std::get_if<proxy::Outcome::Failed>(&outcome.value)) {
      e.state = State::error;
      e.error = std::move(failed->message);
    } else if (std::holds_alternative<proxy::Outcome::Cancelled>(outcome.value)) {
      e.state = State::cancelled;
      e.error = std::string(kCancelledMessage);
    } else if (e.status && *e.status >= 400) {
      e.state = State::error;
      if (e.assembled.errors.empty()) e.error = "HTTP " + std::to_string(*e.status);
    } else if (!e.assembled.errors.empty()) {
      e.state = State::error;
    } else {
      e.state = State::done;
    }
    summary = e.summary();
    if (thread) {
      // Only what recognising the answer needs, and no more of its text
      // than its hash covers.
      answer.emplace();
      answer->id = id_;
      answer->summary = *summary;
      // Only the prefix is taken under the lock; it is hashed below after the lock is released.
      answer->text_hash = std::string_view(e.assembled.text).substr(0, kMaxHashedText + 4);
      for (const auto& call : e.assembled.tool_calls)
        if (call.id) answer->call_ids.push_back(*call.id);
      answer->response_id = e.assembled.response_id;
    }
  });
  if (answer) {
    answer->text_hash = text_hash(answer->text_hash);
    // The thread index hears the answer only after the record holds its final state.
    threads.answer(std::move(*answer));
  }
  if (summary) store_->publish(ProxyEvent{ProxyEvent::Updated{std::move(*summary)}}, *era);
}

}  // namespace vantora::store
