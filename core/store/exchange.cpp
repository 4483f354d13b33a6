/*
 * Turns exchange records, their summaries and live events into JSON through json::Writer, and
 * derives the list-row Summary from an Exchange. Exchange::summary copies the record's fields,
 * picks fallbacks for model and error, derives token counts and rate in derive_tokens, and
 * replaces usage with per-turn totals for WebSocket connections. The write_json overloads nest: an
 * Exchange writes its Timing, frames, marks, body chunks, messages and turns through the smaller
 * ones, and a ProxyEvent visits its variant. The to_json functions render any of these into a
 * string, and the batch form reserves an estimated size before writing.
 */
#include "store/exchange.hpp"

#include <algorithm>
#include <ostream>

#include <boost/beast/core/detail/base64.hpp>

#include "json/writer.hpp"

namespace vantora::store {

namespace beast = boost::beast;

// Empty text keeps no owner, so the view stays the default empty view and no buffer is allocated.
SharedText::SharedText(std::string text) {
  if (text.empty()) return;
  auto owned = std::make_shared<const std::string>(std::move(text));
  // The view is taken before `owned` is moved into owner_; the move keeps the same buffer, so the
  // view stays inside it.
  view_ = *owned;
  owner_ = std::move(owned);
}

std::ostream& operator<<(std::ostream& os, const SharedText& t) {
  return os << t.view();
}

std::string_view state_name(State s) {
  switch (s) {
    case State::pending:
      return "pending";
    case State::streaming:
      return "streaming";
    case State::done:
      return "done";
    case State::error:
      return "error";
    case State::cancelled:
      return "cancelled";
    case State::refused:
      return "refused";
  }
  // Reached only for a value outside the listed enumerators, which falls back to "pending".
  return "pending";
}

namespace {

// A reported output count is final once a stop reason is recorded. Until
// then it may be a provider's early placeholder (Anthropic's message_start
// says 1) or fall short of a cut answer, so the count is the larger of it and
// one token per four output characters, rounded up, and marked estimated.
// Without a reported count the estimate alone; without either, none.
void derive_tokens(const Exchange& e, Summary& s) {
  const auto reported = e.assembled.usage.output_tokens;
  const std::uint64_t chars = e.timing.output_chars;
  // Ceiling of chars / 4: for 10 characters, 10 / 4 is 2 with remainder 2, so the estimate is 3.
  const std::uint64_t estimate = chars / 4 + (chars % 4 != 0 ? 1 : 0);
  // A stop reason makes the reported count final, even when it is below the estimate.
  if (reported && e.assembled.stop_reason) {
    s.output_tokens = reported;
    s.tokens_estimated = false;
  } else if (reported) {
    // For example, a placeholder of 1 with 10 output characters gives max(1, 3) = 3, marked
    // estimated.
    s.output_tokens = std::max<std::uint64_t>(*reported, estimate);
    s.tokens_estimated = true;
  } else if (chars > 0) {
    s.output_tokens = estimate;
    s.tokens_estimated = true;
  }
  const auto& t = e.timing;
  // The rate spans the first to the last output batch; e.g. 50 tokens with ttft 200 ms and last
  // 2700 ms give 50 / 2.5 s = 20 tokens per second. Fewer than 2 tokens or a span of 1 ms or less
  // leaves it absent.
  if (s.output_tokens && *s.output_tokens >= 2 && t.ttft_ms && t.last_token_ms) {
    const double span = *t.last_token_ms - *t.ttft_ms;
    if (span > 1.0) s.tokens_per_sec = static_cast<double>(*s.output_tokens) / (span / 1000.0);
  }
}

void write_pairs(json::Writer& w, const text::HeaderPairs& pairs) {
  w.begin_array();
  for (const auto& [name, value] : pairs) {
    w.begin_array();
    w.string(name);
    w.string(value);
    w.end_array();
  }
  w.end_array();
}

void write_state(json::Writer& w, State s) {
  w.string(state_name(s));
}

template <class T>
std::string to_json_text(const T& v, bool indented) {
  // The writer appends into `out`; the write_json overload for T is chosen by overload resolution.
  std::string out;
  json::Writer w(out, indented);
  write_json(w, v);
  return out;
}

}  // namespace

Summary Exchange::summary() const {
  Summary s;
  s.id = id;
  s.started_at = started_at;
  s.method = method;
  s.path = path;
  s.route = route;
  s.upstream_url = upstream_url;
  // The model the response reported wins over the one the request asked for.
  s.model = assembled.model ? assembled.model : request_model;
  s.request_stream = request_stream;
  s.state = state;
  s.status = status;
  s.content_type = content_type;
  // The error that ended the exchange takes precedence over the first error decoded from the
  // stream.
  if (error) {
    s.error = error;
  } else if (!assembled.errors.empty()) {
    s.error = assembled.errors.front();
  }
  s.timing = timing;
  s.usage = assembled.usage;
  // Uses assembled.usage, so the token count is derived before, and independently of, the per-turn
  // totals that may replace s.usage below.
  derive_tokens(*this, s);
  s.stop_reason = assembled.stop_reason;
  s.tool_calls = assembled.tool_calls.size();
  s.refusals = refusals;
  // Counts every relayed WebSocket message, including those dropped once `messages` was full.
  s.messages = messages.size() + messages_dropped;
  s.turns = turns.size();
  // For a WebSocket connection the summary's usage is replaced by totals over its turns.
  if (!turns.empty()) {
    // A connection's usage is the sum over its responses.
    const auto add = [](std::optional<std::uint64_t>& total, std::optional<std::uint64_t> v) {
      // A total stays absent until some turn reports that field; e.g. input counts of 100 and
      // absent give 100, all absent give none. The sum saturates rather than wrapping.
      if (v) total = text::saturating_add(total.value_or(0), *v);
    };
    decode::Usage sum;
    for (const auto& t : turns) {
      add(sum.input_tokens, t.usage.input_tokens);
      add(sum.output_tokens, t.usage.output_tokens);
      add(sum.reasoning_tokens, t.usage.reasoning_tokens);
      add(sum.cache_read_tokens, t.usage.cache_read_tokens);
      add(sum.cache_write_tokens, t.usage.cache_write_tokens);
    }
    s.usage = sum;
  }
  s.thread_id = thread_id;
  return s;
}

std::string_view type_name(const ProxyEvent& e) {
  // Indices follow the variant's order: Started, Updated, Frame, Delta, Cleared, Message; index 4
  // (Cleared) is handled by the default branch.
  switch (e.value.index()) {
    case 0:
      return "started";
    case 1:
      return "updated";
    case 2:
      return "frame";
    case 3:
      return "delta";
    case 5:
      return "message";
    default:
      return "cleared";
  }
}

void write_json(json::Writer& w, const Timing& t) {
  w.begin_object();
  w.member("ttfb_ms", t.ttfb_ms);
  w.member("ttft_ms", t.ttft_ms);
  w.member("last_token_ms", t.last_token_ms);
  w.member("total_ms", t.total_ms);
  w.member("max_gap_ms", t.max_gap_ms);
  w.member("chunks", t.chunks);
  w.member("events", t.events);
  w.member("bytes", t.bytes);
  w.member("output_chars", t.output_chars);
  w.end_object();
}

void write_json(json::Writer& w, const Frame& f) {
  w.begin_object();
  w.member("t_ms", f.t_ms);
  w.key("raw");
  w.string(f.raw.view());
  w.end_object();
}

void write_json(json::Writer& w, const Mark& m) {
  w.begin_object();
  w.member("t_ms", m.t_ms);
  w.member("chars", m.chars);
  w.end_object();
}

void write_json(json::Writer& w, const Summary& s) {
  w.begin_object();
  w.member("id", s.id);
  w.member("started_at", s.started_at);
  w.member("method", s.method);
  w.member("path", s.path);
  w.member("route", s.route);
  w.member("upstream_url", s.upstream_url);
  w.member("model", s.model);
  w.key("request_stream");
  // An unknown streaming flag is written as null, not omitted.
  s.request_stream ? w.boolean(*s.request_stream) : w.null();
  w.key("state");
  write_state(w, s.state);
  w.member("status", s.status);
  w.member("content_type", s.content_type);
  w.member("error", s.error);
  w.key("timing");
  write_json(w, s.timing);
  w.key("usage");
  decode::write_json(w, s.usage);
  w.member("output_tokens", s.output_tokens);
  w.member("tokens_estimated", s.tokens_estimated);
  w.member("tokens_per_sec", s.tokens_per_sec);
  w.member("stop_reason", s.stop_reason);
  w.member("tool_calls", s.tool_calls);
  w.member("messages", s.messages);
  w.member("turns", s.turns);
  w.member("thread_id", s.thread_id);
  w.member("refusals", s.refusals);
  w.end_object();
}

void write_json(json::Writer& w, const Turn& t) {
  w.begin_object();
  w.member("asked_ms", t.asked_ms);
  w.member("started_ms", t.started_ms);
  w.member("ttft_ms", t.ttft_ms);
  w.member("last_ms", t.last_ms);
  w.member("ended_ms", t.ended_ms);
  w.member("max_gap_ms", t.max_gap_ms);
  w.member("output_chars", t.output_chars);
  w.member("tool_calls", t.tool_calls);
  w.key("usage");
  decode::write_json(w, t.usage);
  // Output tokens per second from the first output to the last, when both
  // the count and a span are there.
  std::optional<double> rate;
  // Needs at least 2 reported output tokens plus first and last output times.
  if (t.usage.output_tokens && *t.usage.output_tokens >= 2 && t.ttft_ms && t.last_ms) {
    // ttft_ms counts from asked_ms when present, else from started_ms, so the first output time is
    // that base plus ttft. E.g. asked 1000, ttft 300 and last 3300 give first 1300 and a 2000 ms
    // span; 60 tokens then give 30 per second.
    const double first = t.asked_ms.value_or(t.started_ms) + *t.ttft_ms;
    if (*t.last_ms - first > 1.0)
      rate = static_cast<double>(*t.usage.output_tokens) / ((*t.last_ms - first) / 1000.0);
  }
  w.member("tokens_per_sec", rate);
  w.end_object();
}

void write_json(json::Writer& w, const WsMessage& m) {
  w.begin_object();
  w.member("t_ms", m.t_ms);
  w.member("direction", m.from_client ? "client" : "server");
  w.member("opcode", m.opcode);
  w.member("size", m.size);
  w.member("text", m.text);
  w.key("cut");
  w.boolean(m.cut);
  w.member("close_code", m.close_code);
  w.end_object();
}

void write_json(json::Writer& w, const BodyChunk& c) {
  w.begin_object();
  w.member("t_ms", c.t_ms);
  // Valid UTF-8 bytes go out as a text member; anything else is base64-encoded under "b64", so a
  // reader must check which member is present.
  if (text::is_valid_utf8(c.bytes)) {
    w.member("text", c.bytes);
  } else {
    // encoded_size gives the buffer needed; the string is then resized to the count encode reports
    // it wrote.
    std::string b64(beast::detail::base64::encoded_size(c.bytes.size()), '\0');
    b64.resize(beast::detail::base64::encode(b64.data(), c.bytes.data(), c.bytes.size()));
    w.member("b64", b64);
  }
  w.end_object();
}

void write_json(json::Writer& w, const Exchange& e) {
  w.begin_object();
  w.member("id", e.id);
  w.member("started_at", e.started_at);
  w.member("method", e.method);
  w.member("path", e.path);
  w.member("route", e.route);
  w.member("upstream_url", e.upstream_url);
  w.member("request_model", e.request_model);
  w.key("request_stream");
  e.request_stream ? w.boolean(*e.request_stream) : w.null();
  w.member("request_tools", e.request_tools);
  w.key("request_headers");
  write_pairs(w, e.request_headers);
  w.member("request_body", e.request_body);
  w.key("request_body_truncated");
  w.boolean(e.request_body_truncated);
  w.member("request_body_sha256", e.request_body_sha256);
  w.member("request_body_canonical_sha256", e.request_body_canonical_sha256);
  w.key("request_parts");
  write_json(w, e.request_parts);
  w.key("state");
  write_state(w, e.state);
  w.member("status", e.status);
  w.member("content_type", e.content_type);
  w.key("response_headers");
  write_pairs(w, e.response_headers);
  w.member("error", e.error);
  w.key("timing");
  write_json(w, e.timing);
  w.key("assembled");
  decode::write_json(w, e.assembled);
  w.key("frames");
  w.begin_array();
  // Frames, marks, body chunks, messages and turns are written as arrays in their stored order.
  for (const auto& f : e.frames)
    write_json(w, f);
  w.end_array();
  w.member("frames_dropped", e.frames_dropped);
  w.key("marks");
  w.begin_array();
  for (const auto& m : e.marks)
    write_json(w, m);
  w.end_array();
  w.key("body_chunks");
  w.begin_array();
  for (const auto& c : e.body_chunks)
    write_json(w, c);
  w.end_array();
  w.key("body_chunks_cut");
  w.boolean(e.body_chunks_cut);
  w.key("messages");
  w.begin_array();
  for (const auto& m : e.messages)
    write_json(w, m);
  w.end_array();
  w.member("messages_dropped", e.messages_dropped);
  w.key("turns");
  w.begin_array();
  for (const auto& t : e.turns)
    write_json(w, t);
  w.end_array();
  w.member("seq", e.seq);
  w.member("thread_id", e.thread_id);
  w.member("refusals", e.refusals);
  w.end_object();
}

void write_json(json::Writer& w, const ProxyEvent& e) {
  w.begin_object();
  w.member("type", type_name(e));
  // The members of the held alternative follow `type` in the same flat object. A Cleared without
  // up_to_id writes nothing beyond `type`.
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Started and Updated both carry a boxed summary and are written the same way; only `type`
        // tells them apart.
        if constexpr (std::is_same_v<T, ProxyEvent::Started> ||
                      std::is_same_v<T, ProxyEvent::Updated>) {
          w.key("summary");
          write_json(w, *v.summary);
        } else if constexpr (std::is_same_v<T, ProxyEvent::Frame>) {
          w.member("id", v.id);
          w.member("seq", v.seq);
          w.key("frame");
          write_json(w, v.frame);
        } else if constexpr (std::is_same_v<T, ProxyEvent::Delta>) {
          w.member("id", v.id);
          w.member("seq", v.seq);
          w.member("t_ms", v.t_ms);
          w.key("delta");
          decode::write_json(w, v.delta);
        } else if constexpr (std::is_same_v<T, ProxyEvent::Cleared>) {
          if (v.up_to_id) w.member("up_to_id", *v.up_to_id);
        } else if constexpr (std::is_same_v<T, ProxyEvent::Message>) {
          w.member("id", v.id);
          w.member("index", v.index);
          w.key("message");
          write_json(w, v.message);
        }
      },
      e.value);
  w.end_object();
}

std::string to_json(const Summary& s, bool indented) {
  return to_json_text(s, indented);
}
std::string to_json(const Exchange& e, bool indented) {
  return to_json_text(e, indented);
}
std::string to_json(const ProxyEvent& e, bool indented) {
  return to_json_text(e, indented);
}

std::string to_json(const std::vector<std::shared_ptr<const ProxyEvent>>& events) {
  // Room for the whole batch at once: growing a string of some hundred KB
  // step by step copies it several times over.
  std::size_t room = 2;
  for (const auto& e : events) {
    if (const auto* f = std::get_if<ProxyEvent::Frame>(&e->value)) {
      // A fixed 96 for the object's members plus the raw text and a quarter more for escaping; a
      // 400-byte frame reserves 96 + 400 + 100 = 596.
      room += 96 + f->frame.raw.size() + f->frame.raw.size() / 4;  // quotes escaped
    } else if (const auto* m = std::get_if<ProxyEvent::Message>(&e->value)) {
      room += 160 + m->message.text.size() + m->message.text.size() / 4;
    } else if (e->value.index() <= 1) {
      room += 1024;  // a summary
    } else {
      room += 160;
    }
  }
  std::string out;
  // Reserving once means writing the batch does not repeatedly reallocate and copy the growing
  // string.
  out.reserve(room);
  json::Writer w(out);
  w.begin_array();
  for (const auto& e : events)
    write_json(w, *e);
  w.end_array();
  return out;
}

}  // namespace vantora::store
