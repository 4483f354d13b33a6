// The reading side of an exchange's JSON form (see write_json).
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include <simdjson.h>
#include <boost/beast/core/detail/base64.hpp>

#include "json/writer.hpp"
#include "store/exchange.hpp"

namespace vantora::store {

namespace od = simdjson::ondemand;
namespace beast = boost::beast;

namespace {

// A text from the file as a JSON string, so that any message holding it
// stays on one line.
std::string as_json_text(std::string_view s) {
  // Cuts `s` to its first 64 bytes before conversion, then writes it as a quoted, escaped JSON
  // string. A long or binary value named in an error message therefore stays short and on one
  // line.
  std::string out;
  json::Writer w(out);
  w.string(text::to_utf8_lossy(s.substr(0, 64)));
  return out;
}

// Which of an object's members were seen, so that one given twice is found.
// `names` lists the members read (at most 64).
template <std::size_t N>
class Once {
 public:
  // Keeps a reference to `names`, not a copy; every use below passes one of the namespace-scope
  // arrays, which live for the whole program. A name's position in the array is its bit in
  // `seen_`, so N must not exceed 64.
  explicit Once(const std::array<std::string_view, N>& names) : names_(names) {}
  // Whether `key` is a member read that was seen before.
  bool twice(std::string_view key) {
    // A key that is not in `names` is never tracked. An unknown member may therefore appear any
    // number of times; only listed members are checked for repeats.
    const auto it = std::find(names_.begin(), names_.end(), key);
    if (it == names_.end()) return false;
    // Example: in kTimingMembers "chunks" sits at position 5, so its bit is 1 << 5 = 32. The first
    // "chunks" sets bit 32 and returns false; a second one finds the bit set and returns true.
    const std::uint64_t bit = std::uint64_t{1} << (it - names_.begin());
    const bool seen = (seen_ & bit) != 0;
    seen_ |= bit;
    return seen;
  }

 private:
  const std::array<std::string_view, N>& names_;
  std::uint64_t seen_ = 0;
};

// The members an exchange object may carry, in the order Once assigns bits. The 33 entries fit in
// the 64-bit mask.
constexpr std::array<std::string_view, 33> kExchangeMembers = {"id",
                                                               "started_at",
                                                               "method",
                                                               "path",
                                                               "route",
                                                               "upstream_url",
                                                               "request_model",
                                                               "request_stream",
                                                               "request_tools",
                                                               "request_headers",
                                                               "request_body",
                                                               "request_body_sha256",
                                                               "request_body_canonical_sha256",
                                                               "request_body_truncated",
                                                               "state",
                                                               "status",
                                                               "content_type",
                                                               "response_headers",
                                                               "error",
                                                               "timing",
                                                               "assembled",
                                                               "frames",
                                                               "frames_dropped",
                                                               "marks",
                                                               "seq",
                                                               "refusals",
                                                               "body_chunks",
                                                               "body_chunks_cut",
                                                               "request_parts",
                                                               "thread_id",
                                                               "messages",
                                                               "messages_dropped",
                                                               "turns"};
// tokens_per_sec is listed so that a repeated one is still rejected, even though read_turns
// ignores its value.
constexpr std::array<std::string_view, 10> kTurnMembers = {
    "asked_ms",   "started_ms",   "ttft_ms",    "last_ms", "ended_ms",
    "max_gap_ms", "output_chars", "tool_calls", "usage",   "tokens_per_sec"};
constexpr std::array<std::string_view, 7> kMessageMembers = {
    "t_ms", "direction", "opcode", "size", "text", "cut", "close_code"};
constexpr std::array<std::string_view, 3> kBodyChunkMembers = {"t_ms", "text", "b64"};
constexpr std::array<std::string_view, 9> kTimingMembers = {
    "ttfb_ms", "ttft_ms", "last_token_ms", "total_ms",    "max_gap_ms",
    "chunks",  "events",  "bytes",         "output_chars"};
constexpr std::array<std::string_view, 5> kUsageMembers = {
    "input_tokens", "output_tokens", "reasoning_tokens", "cache_read_tokens", "cache_write_tokens"};
constexpr std::array<std::string_view, 13> kAssembledMembers = {
    "model",       "text",  "reasoning", "tool_calls", "usage", "stop_reason", "errors",
    "response_id", "notes", "timings",   "blocks",     "audio", "cut_chars"};
constexpr std::array<std::string_view, 8> kServerTimingsMembers = {
    "latency_ms",     "first_byte_ms",    "prompt_tokens", "prompt_ms",
    "prompt_per_sec", "predicted_tokens", "predicted_ms",  "predicted_per_sec"};
constexpr std::array<std::string_view, 8> kBlockMembers = {
    "index", "type", "id", "name", "text_from", "reasoning_from", "citations", "result"};
constexpr std::array<std::string_view, 4> kCitationMembers = {"cited_text", "url", "title", "at"};
constexpr std::array<std::string_view, 2> kAudioMembers = {"bytes", "seconds"};
constexpr std::array<std::string_view, 4> kToolCallMembers = {"index", "id", "name", "arguments"};
constexpr std::array<std::string_view, 2> kFrameMembers = {"t_ms", "raw"};
constexpr std::array<std::string_view, 2> kMarkMembers = {"t_ms", "chars"};
constexpr std::array<std::string_view, 4> kRequestPartsMembers = {
    "dialect", "parts", "parts_dropped", "previous_response_id"};
constexpr std::array<std::string_view, 10> kPartMembers = {
    "path",       "kind",        "role",      "hash",     "chars",
    "cache_mark", "tool_result", "text_hash", "call_ids", "text"};

// Reads one exchange. Each read_* returns false after recording what was
// wrong and where; the first failure ends the read.
class Reader {
 public:
  // Stays empty while every read succeeds. After a failure it holds "location: problem", e.g.
  // "timing.chunks: expected a non-negative integer".
  std::string error;

  // Keeps only the first failure, so a later call leaves `error` untouched. It always returns
  // false so callers can write `return fail(...)`.
  bool fail(std::string_view at, std::string_view what) {
    if (error.empty()) error = std::string(at) + ": " + std::string(what);
    return false;
  }
  // For errors simdjson reports while iterating. With the on-demand parser, malformed input often
  // surfaces only when the bad member or element is reached, not at the initial parse.
  bool fail(std::string_view at, simdjson::error_code code) {
    return fail(at, std::string("not valid JSON (") + simdjson::error_message(code) + ")");
  }

  // If the value's type cannot be determined, it counts as not null, and the typed read that
  // follows reports the problem.
  static bool is_null(od::value& v) {
    od::json_type t{};
    return !v.type().get(t) && t == od::json_type::null;
  }

  // The string_view points into the parser's buffers, which the next document reuses, so the text
  // is copied into `out`. A wrong type gives "expected a string"; any other simdjson error gives
  // simdjson's own message.
  bool read(od::value v, std::string& out, std::string_view at) {
    std::string_view s;
    if (auto e = v.get_string().get(s))
      return fail(at,
                  e == simdjson::INCORRECT_TYPE ? "expected a string" : simdjson::error_message(e));
    out.assign(s);
    return true;
  }
  bool read(od::value v, std::optional<std::string>& out, std::string_view at) {
    // JSON null clears the optional; any other value must be a string. The uint64 and double
    // optionals below follow the same pattern.
    if (is_null(v)) return out.reset(), true;
    return read(v, out.emplace(), at);
  }
  bool read(od::value v, std::uint64_t& out, std::string_view at) {
    // get_uint64 fails for negative numbers, fractions and values too large for 64 bits. All of
    // these get the same message.
    if (v.get_uint64().get(out)) return fail(at, "expected a non-negative integer");
    return true;
  }
  template <class N>
  bool read_small(od::value v, N& out, std::string_view at) {
    std::uint64_t n = 0;
    // For unsigned N, ~N{} is N's largest value. The inner cast is needed because ~ on a type
    // narrower than int operates on the promoted int. Example: for a 16-bit N, ~N{} is the int -1;
    // cast back to N it is 65535. So 65535 is accepted and 65536 fails with "in range".
    if (v.get_uint64().get(n) || n > static_cast<std::uint64_t>(static_cast<N>(~N{}))) {
      return fail(at, "expected a non-negative integer in range");
    }
    out = static_cast<N>(n);
    return true;
  }
  bool read(od::value v, std::optional<std::uint64_t>& out, std::string_view at) {
    if (is_null(v)) return out.reset(), true;
    return read(v, out.emplace(), at);
  }
  bool read(od::value v, double& out, std::string_view at) {
    // get_double also accepts integer literals, so 3 and 3.0 both read as 3.0.
    if (v.get_double().get(out)) return fail(at, "expected a number");
    return true;
  }
  bool read(od::value v, std::optional<double>& out, std::string_view at) {
    if (is_null(v)) return out.reset(), true;
    return read(v, out.emplace(), at);
  }
  bool read(od::value v, bool& out, std::string_view at) {
    if (v.get_bool().get(out)) return fail(at, "expected true or false");
    return true;
  }
  bool read(od::value v, std::optional<bool>& out, std::string_view at) {
    // Null clears the optional. Unlike the other optionals, the message for a wrong type lists
    // null among the accepted values.
    if (is_null(v)) return out.reset(), true;
    bool b = false;
    if (v.get_bool().get(b)) return fail(at, "expected true, false or null");
    out = b;
    return true;
  }

  // Calls f(key, value) for each member of an object; a member of `names`
  // given twice is an error.
  template <std::size_t N, class F>
  bool members(od::value v, std::string_view at, const std::array<std::string_view, N>& names,
               F&& f) {
    od::object obj;
    // A non-object, including null, fails here. Callers that allow null check for it before
    // calling.
    if (v.get_object().get(obj)) return fail(at, "expected an object");
    // A fresh Once for each object, so the same member name in two sibling objects is fine.
    Once<N> once(names);
    for (auto field : obj) {
      od::field fd;
      // On-demand iteration reports malformed JSON lazily, so each field is checked as it is
      // reached and the error is tied to `at`.
      if (auto e = std::move(field).get(fd)) return fail(at, e);
      std::string_view key;
      if (auto e = fd.unescaped_key().get(key)) return fail(at, e);
      std::string k(key);  // the key's text lives in a buffer the value may reuse
      // The location reported is the key itself, so a repeat reads e.g. "status: given twice".
      if (once.twice(k)) return fail(k, "given twice");
      // Callbacks return true for keys they do not handle, so unknown members are accepted and
      // their values passed over by the iterator. A false from `f` ends the loop at once, leaving
      // the first error in place.
      if (!f(k, fd.value())) return false;
    }
    return true;
  }

  // Calls f(index, value) for each element of an array.
  template <class F>
  bool elements(od::value v, std::string_view at, F&& f) {
    od::array arr;
    if (v.get_array().get(arr)) return fail(at, "expected an array");
    // Counts elements from zero, so callbacks can compare the index against a limit such as
    // kMaxFrames or kMaxMarks.
    std::size_t i = 0;
    for (auto el : arr) {
      od::value ev;
      if (auto e = std::move(el).get(ev)) return fail(at, e);
      if (!f(i++, ev)) return false;
    }
    return true;
  }

  bool read(od::value v, text::HeaderPairs& out, std::string_view at) {
    return elements(v, at, [&](std::size_t, od::value pair) {
      std::string two[2];
      std::size_t n = 0;
      bool ok = elements(pair, at, [&](std::size_t, od::value s) {
        // A third element fails before it is read. The count is checked again after the loop, so
        // pairs with one or zero elements fail too: ["a"] ends with n = 1 and is rejected.
        if (n == 2) return fail(at, "expected [name, value] pairs");
        return read(s, two[n++], at);
      });
      if (!ok) return false;
      if (n != 2) return fail(at, "expected [name, value] pairs");
      out.emplace_back(std::move(two[0]), std::move(two[1]));
      return true;
    });
  }

  bool read(od::value v, State& out, std::string_view at) {
    std::string s;
    if (!read(v, s, at)) return false;
    // The string must equal state_name of one of these six states exactly. Any other text fails,
    // quoted through as_json_text.
    for (auto st : {State::pending, State::streaming, State::done, State::error, State::cancelled,
                    State::refused}) {
      if (state_name(st) == s) return out = st, true;
    }
    return fail(at, "unknown state " + as_json_text(s));
  }

  bool read(od::value v, Timing& t, std::string_view at) {
    // Each listed member goes into the matching field of `t`, and keys outside the list are
    // ignored. Locations always use the "timing." prefix, whatever `at` is.
    return members(v, at, kTimingMembers, [&](const std::string& k, od::value m) {
      if (k == "ttfb_ms") return read(m, t.ttfb_ms, "timing.ttfb_ms");
      if (k == "ttft_ms") return read(m, t.ttft_ms, "timing.ttft_ms");
      if (k == "last_token_ms") return read(m, t.last_token_ms, "timing.last_token_ms");
      if (k == "total_ms") return read(m, t.total_ms, "timing.total_ms");
      if (k == "max_gap_ms") return read(m, t.max_gap_ms, "timing.max_gap_ms");
      if (k == "chunks") return read(m, t.chunks, "timing.chunks");
      if (k == "events") return read(m, t.events, "timing.events");
      if (k == "bytes") return read(m, t.bytes, "timing.bytes");
      if (k == "output_chars") return read(m, t.output_chars, "timing.output_chars");
      return true;
    });
  }

  bool read(od::value v, decode::Usage& u, std::string_view) {
    // Errors carry the fixed prefixes "usage" and "usage.", whether the object came from assembled
    // or from a turn.
    return members(v, "usage", kUsageMembers, [&](const std::string& k, od::value m) {
      if (k == "input_tokens") return read(m, u.input_tokens, "usage.input_tokens");
      if (k == "output_tokens") return read(m, u.output_tokens, "usage.output_tokens");
      if (k == "reasoning_tokens") return read(m, u.reasoning_tokens, "usage.reasoning_tokens");
      if (k == "cache_read_tokens") return read(m, u.cache_read_tokens, "usage.cache_read_tokens");
      if (k == "cache_write_tokens") {
        return read(m, u.cache_write_tokens, "usage.cache_write_tokens");
      }
      return true;
    });
  }

  bool read(od::value v, decode::ServerTimings& t, std::string_view) {
    // A bad member is reported as "timings.<name>"; a non-object or a repeat is reported as
    // "assembled.timings" or as the key.
    return members(v, "assembled.timings", kServerTimingsMembers,
                   [&](const std::string& k, od::value m) {
                     if (k == "latency_ms") return read(m, t.latency_ms, "timings.latency_ms");
                     if (k == "first_byte_ms") {
                       return read(m, t.first_byte_ms, "timings.first_byte_ms");
                     }
                     if (k == "prompt_tokens") {
                       return read(m, t.prompt_tokens, "timings.prompt_tokens");
                     }
                     if (k == "prompt_ms") return read(m, t.prompt_ms, "timings.prompt_ms");
                     if (k == "prompt_per_sec") {
                       return read(m, t.prompt_per_sec, "timings.prompt_per_sec");
                     }
                     if (k == "predicted_tokens") {
                       return read(m, t.predicted_tokens, "timings.predicted_tokens");
                     }
                     if (k == "predicted_ms")
                       return read(m, t.predicted_ms, "timings.predicted_ms");
                     if (k == "predicted_per_sec") {
                       return read(m, t.predicted_per_sec, "timings.predicted_per_sec");
                     }
                     return true;
                   });
  }

  bool read(od::value v, decode::Citation& c) {
    // A citation has four members; any other key is ignored.
    return members(v, "blocks.citations", kCitationMembers, [&](const std::string& k, od::value m) {
      if (k == "cited_text") return read(m, c.cited_text, "citations.cited_text");
      if (k == "url") return read(m, c.url, "citations.url");
      if (k == "title") return read(m, c.title, "citations.title");
      if (k == "at") return read(m, c.at, "citations.at");
      return true;
    });
  }

  // Blocks and citations past their limits are read and left out.
  bool read(od::value v, decode::Block& b, std::size_t& citations) {
    // `citations` is shared by every block of one assembled object, so kMaxCitations caps
    // citations across all blocks, not per block. Citations past the cap are still fully read, so
    // a malformed one still fails the whole read.
    return members(v, "assembled.blocks", kBlockMembers, [&](const std::string& k, od::value m) {
      if (k == "index") return read_small(m, b.index, "blocks.index");
      if (k == "type") return read(m, b.type, "blocks.type");
      if (k == "id") return read(m, b.id, "blocks.id");
      if (k == "name") return read(m, b.name, "blocks.name");
      if (k == "text_from") return read(m, b.text_from, "blocks.text_from");
      if (k == "reasoning_from") return read(m, b.reasoning_from, "blocks.reasoning_from");
      if (k == "result") return read(m, b.result, "blocks.result");
      if (k == "citations") {
        return elements(m, "blocks.citations", [&](std::size_t, od::value c) {
          decode::Citation citation;
          if (!read(c, citation)) return false;
          if (citations < decode::kMaxCitations) {
            b.citations.push_back(std::move(citation));
            ++citations;
          }
          return true;
        });
      }
      return true;
    });
  }

  bool read(od::value v, decode::Assembled& a, std::string_view) {
    // Lists with a limit are still read element by element; only keeping is limited. An invalid
    // entry past a limit therefore still fails the read.
    return members(v, "assembled", kAssembledMembers, [&](const std::string& k, od::value m) {
      if (k == "model") return read(m, a.model, "assembled.model");
      if (k == "text") return read(m, a.text, "assembled.text");
      if (k == "reasoning") return read(m, a.reasoning, "assembled.reasoning");
      if (k == "usage") return read(m, a.usage, "assembled.usage");
      if (k == "stop_reason") return read(m, a.stop_reason, "assembled.stop_reason");
      if (k == "cut_chars") return read(m, a.cut_chars, "assembled.cut_chars");
      if (k == "response_id") return read(m, a.response_id, "assembled.response_id");
      if (k == "timings") return read(m, a.timings, "assembled.timings");
      if (k == "notes") {
        return elements(m, "assembled.notes", [&](std::size_t, od::value n) {
          std::string note;
          if (!read(n, note, "assembled.notes")) return false;
          // Notes past kMaxNotes are read, checked and discarded, and no count of them is kept.
          if (a.notes.size() < decode::kMaxNotes) a.notes.push_back(std::move(note));
          return true;
        });
      }
      if (k == "blocks") {
        // Starts at zero for the "blocks" member. A repeated "blocks" is rejected by Once, so this
        // counts across one array only.
        std::size_t citations = 0;
        return elements(m, "assembled.blocks", [&](std::size_t, od::value b) {
          decode::Block block;
          if (!read(b, block, citations)) return false;
          // The block is read whether or not it is kept. Its stored citations have already
          // advanced the shared counter by then.
          if (a.blocks.size() < decode::kMaxBlocks) a.blocks.push_back(std::move(block));
          return true;
        });
      }
      if (k == "audio") {
        return members(m, "assembled.audio", kAudioMembers,
                       [&](const std::string& ak, od::value am) {
                         if (ak == "bytes") return read(am, a.audio.bytes, "audio.bytes");
                         if (ak == "seconds") return read(am, a.audio.seconds, "audio.seconds");
                         return true;
                       });
      }
      if (k == "errors") {
        return elements(m, "assembled.errors", [&](std::size_t, od::value e) {
          // Each error string is appended first and then read straight into its slot. Neither
          // errors nor tool calls have a size limit here.
          return read(e, a.errors.emplace_back(), "assembled.errors");
        });
      }
      if (k == "tool_calls") {
        return elements(m, "assembled.tool_calls", [&](std::size_t, od::value c) {
          // The call is appended before its members are read. A member absent from the file leaves
          // the field as a default-constructed ToolCall has it.
          decode::ToolCall& call = a.tool_calls.emplace_back();
          return members(c, "assembled.tool_calls", kToolCallMembers,
                         [&](const std::string& ck, od::value cm) {
                           if (ck == "index") return read_small(cm, call.index, "tool_calls.index");
                           if (ck == "id") return read(cm, call.id, "tool_calls.id");
                           if (ck == "name") return read(cm, call.name, "tool_calls.name");
                           if (ck == "arguments") {
                             return read(cm, call.arguments, "tool_calls.arguments");
                           }
                           return true;
                         });
        });
      }
      return true;
    });
  }

  // Frames: every raw text of one exchange goes into one shared buffer.
  // Frames past kMaxFrames are skipped and counted in `dropped`.
  bool read_frames(od::value v, std::vector<Frame>& out, std::uint64_t& dropped) {
    // Pending stores offsets, not views. `text` grows with every frame and may reallocate, which
    // would leave earlier views dangling, so views are made only after the last append.
    struct Pending {
      double t_ms;
      std::size_t begin, end;
    };
    std::vector<Pending> pending;
    // One buffer per exchange holds the raw text of every kept frame.
    auto text = std::make_shared<std::string>();
    bool ok = elements(v, "frames", [&](std::size_t i, od::value f) {
      // Frames past the limit are not parsed at all: the iterator passes over them, so their
      // content is never checked, only counted.
      if (i >= kMaxFrames) {
        ++dropped;
        return true;
      }
      // Both offsets start at the buffer's current end, so a frame without "raw" gets an empty
      // range.
      Pending p{0.0, text->size(), text->size()};
      bool fine = members(f, "frames", kFrameMembers, [&](const std::string& k, od::value m) {
        if (k == "t_ms") return read(m, p.t_ms, "frames.t_ms");
        if (k == "raw") {
          std::string_view s;
          // The raw text is appended straight from the parser's view into the shared buffer, with
          // no intermediate string.
          if (m.get_string().get(s)) return fail("frames.raw", "expected a string");
          p.begin = text->size();
          text->append(s);
          p.end = text->size();
        }
        return true;
      });
      // Only a frame read in full gets a Pending; after any failure the whole read stops anyway.
      if (fine) pending.push_back(p);
      return fine;
    });
    if (!ok) return false;
    // The buffer no longer changes from here, so it is held as const and handed to every frame.
    std::shared_ptr<const std::string> owner = std::move(text);
    // Frames are appended to `out`; the reservation covers only the frames kept.
    out.reserve(pending.size());
    for (const auto& p : pending) {
      // Example: frames with raw "ab" and "cde" fill the buffer "abcde" with ranges 0–2 and 2–5.
      std::string_view raw(owner->data() + p.begin, p.end - p.begin);
      // Each frame receives the owning pointer together with its view into the buffer.
      out.push_back({p.t_ms, SharedText(owner, raw)});
    }
    return true;
  }

  bool read_marks(od::value v, std::vector<Mark>& out) {
    return elements(v, "marks", [&](std::size_t i, od::value m) {
      // Marks past kMaxMarks are passed over without being parsed and, unlike frames, are not
      // counted.
      if (i >= kMaxMarks) return true;
      // The mark is appended first, and its members are read into it in place.
      Mark& mark = out.emplace_back();
      return members(m, "marks", kMarkMembers, [&](const std::string& k, od::value mv) {
        if (k == "t_ms") return read(mv, mark.t_ms, "marks.t_ms");
        if (k == "chars") return read_small(mv, mark.chars, "marks.chars");
        return true;
      });
    });
  }

  // Body chunks: {"t_ms", "text"} or {"t_ms", "b64"}, exactly one of the two.
  bool read_body_chunks(od::value v, std::vector<BodyChunk>& out) {
    return elements(v, "body_chunks", [&](std::size_t, od::value c) {
      // `given` counts how many of "text" and "b64" the chunk object has.
      BodyChunk& chunk = out.emplace_back();
      int given = 0;
      const bool fine =
          members(c, "body_chunks", kBodyChunkMembers, [&](const std::string& k, od::value m) {
            if (k == "t_ms") return read(m, chunk.t_ms, "body_chunks.t_ms");
            // The comma expression counts the member first, then reads the string into bytes as
            // is.
            if (k == "text") return ++given, read(m, chunk.bytes, "body_chunks.text");
            if (k == "b64") {
              ++given;
              std::string_view s;
              if (m.get_string().get(s)) return fail("body_chunks.b64", "expected a string");
              // decoded_size is an upper bound from the length alone (three bytes per four
              // characters), so 8 characters reserve room for 6. `bytes` is sized for that and
              // shrunk to `written` afterwards.
              chunk.bytes.resize(beast::detail::base64::decoded_size(s.size()));
              const auto [written, read] =
                  beast::detail::base64::decode(chunk.bytes.data(), s.data(), s.size());
              // Decoding stops at the padding or at the first character
              // outside the alphabet: only padding may follow.
              if (s.substr(read).find_first_not_of('=') != std::string_view::npos ||
                  s.size() - read > 2) {
                // Example: "QUJD" is read to the end and writes 3 bytes. "QQ==" stops after 2 and
                // leaves "==", which is accepted with 1 byte written; unpadded "QQ" also passes.
                // "QQ=x" leaves "=x" and "QQ===" leaves three padding characters; both fail.
                return fail("body_chunks.b64", "not valid base64");
              }
              chunk.bytes.resize(written);
            }
            return true;
          });
      if (!fine) return false;
      // given is 0 when neither member appears and 2 when both do; both cases fail. Once rejects a
      // repeated "text" or "b64" first, so given never exceeds 2.
      if (given != 1) return fail("body_chunks", "each chunk needs exactly one of text and b64");
      return true;
    });
  }

  bool read(od::value v, PartKind& out, std::string_view at) {
    std::string s;
    if (!read(v, s, at)) return false;
    // Three kinds are recognised, each matched against part_kind_name exactly; any other string
    // fails, quoted.
    for (auto k : {PartKind::tool, PartKind::system, PartKind::message}) {
      if (part_kind_name(k) == s) return out = k, true;
    }
    return fail(at, "unknown part kind " + as_json_text(s));
  }

  // Parts past kMaxParts are read and counted in parts_dropped.
  bool read(od::value v, RequestParts& p) {
    // Null means no request parts and resets `p` to its default.
    if (is_null(v)) return p = {}, true;
    // Parts dropped here are tallied apart and added after the object is read. It therefore does
    // not matter whether "parts_dropped" comes before or after "parts" in the file.
    std::uint64_t dropped = 0;
    const bool ok =
        members(v, "request_parts", kRequestPartsMembers, [&](const std::string& k, od::value m) {
          if (k == "dialect") return read(m, p.dialect, "request_parts.dialect");
          if (k == "parts_dropped") return read(m, p.parts_dropped, "request_parts.parts_dropped");
          if (k == "previous_response_id") {
            return read(m, p.previous_response_id, "request_parts.previous_response_id");
          }
          if (k == "parts") {
            return elements(m, "request_parts.parts", [&](std::size_t, od::value pv) {
              RequestPart part;
              const bool fine = members(
                  pv, "request_parts.parts", kPartMembers, [&](const std::string& pk, od::value x) {
                    if (pk == "path") return read(x, part.path, "parts.path");
                    if (pk == "kind") return read(x, part.kind, "parts.kind");
                    if (pk == "role") return read(x, part.role, "parts.role");
                    if (pk == "hash") return read(x, part.hash, "parts.hash");
                    if (pk == "chars") return read(x, part.chars, "parts.chars");
                    if (pk == "cache_mark") return read(x, part.cache_mark, "parts.cache_mark");
                    if (pk == "tool_result") return read(x, part.tool_result, "parts.tool_result");
                    if (pk == "text_hash") return read(x, part.text_hash, "parts.text_hash");
                    if (pk == "text") return read(x, part.text, "parts.text");
                    if (pk == "call_ids") {
                      return elements(x, "parts.call_ids", [&](std::size_t, od::value id) {
                        return read(id, part.call_ids.emplace_back(), "parts.call_ids");
                      });
                    }
                    return true;
                  });
              if (!fine) return false;
              // Text over kMaxPartText bytes is shortened. `keep` starts at the limit and steps
              // back over UTF-8 continuation bytes (10xxxxxx), so the cut falls at the start of a
              // character. Example: if a three-byte character starts at kMaxPartText − 1,
              // text[kMaxPartText] is its second byte; keep steps back once and the whole
              // character is dropped.
              if (part.text.size() > kMaxPartText) {
                std::size_t keep = kMaxPartText;
                while (keep > 0 && (static_cast<unsigned char>(part.text[keep]) & 0xC0) == 0x80)
                  --keep;
                part.text.resize(keep);
              }
              // Parts past kMaxParts have already been fully read and checked; they are only
              // counted.
              if (p.parts.size() < kMaxParts) {
                p.parts.push_back(std::move(part));
              } else {
                ++dropped;
              }
              return true;
            });
          }
          return true;
        });
    // Runs whether or not the members were read successfully, combining the file's count with this
    // read's.
    p.parts_dropped = text::saturating_add(p.parts_dropped, dropped);
    return ok;
  }

  // WebSocket messages; past kMaxMessages they are counted in `dropped`.
  bool read_messages(od::value v, std::vector<WsMessage>& out, std::uint64_t& dropped) {
    // Unlike frames, each message is parsed in full before the limit is checked, so a malformed
    // message past kMaxMessages still fails the read.
    return elements(v, "messages", [&](std::size_t i, od::value mv) {
      WsMessage m;
      const bool fine =
          members(mv, "messages", kMessageMembers, [&](const std::string& k, od::value f) {
            if (k == "t_ms") return read(f, m.t_ms, "messages.t_ms");
            if (k == "direction") {
              std::string d;
              if (!read(f, d, "messages.direction")) return false;
              if (d != "client" && d != "server")
                return fail("messages.direction", "expected \"client\" or \"server\"");
              // Only "client" and "server" get this far, so from_client is false exactly for
              // "server".
              m.from_client = d == "client";
              return true;
            }
            if (k == "opcode") return read(f, m.opcode, "messages.opcode");
            if (k == "size") return read(f, m.size, "messages.size");
            if (k == "text") return read(f, m.text, "messages.text");
            if (k == "cut") return read(f, m.cut, "messages.cut");
            if (k == "close_code") {
              // Null leaves close_code empty, as it is in a fresh WsMessage.
              if (is_null(f)) return true;
              // read_small bounds the code by the range of close_code's own type.
              return read_small(f, m.close_code.emplace(), "messages.close_code");
            }
            return true;
          });
      if (!fine) return false;
      // `i` is the message's position in the array, so the first kMaxMessages are kept and the
      // rest only counted.
      if (i >= kMaxMessages) {
        ++dropped;
      } else {
        out.push_back(std::move(m));
      }
      return true;
    });
  }

  // The responses of a WebSocket connection; past kMaxMessages they are skipped.
  bool read_turns(od::value v, std::vector<Turn>& out) {
    // Turns past the limit are parsed, checked and then discarded without being counted.
    return elements(v, "turns", [&](std::size_t i, od::value tv) {
      Turn t;
      const bool fine = members(tv, "turns", kTurnMembers, [&](const std::string& k, od::value f) {
        if (k == "asked_ms") return read(f, t.asked_ms, "turns.asked_ms");
        if (k == "started_ms") return read(f, t.started_ms, "turns.started_ms");
        if (k == "ttft_ms") return read(f, t.ttft_ms, "turns.ttft_ms");
        if (k == "last_ms") return read(f, t.last_ms, "turns.last_ms");
        if (k == "ended_ms") return read(f, t.ended_ms, "turns.ended_ms");
        if (k == "max_gap_ms") return read(f, t.max_gap_ms, "turns.max_gap_ms");
        if (k == "output_chars") return read(f, t.output_chars, "turns.output_chars");
        if (k == "tool_calls") return read(f, t.tool_calls, "turns.tool_calls");
        if (k == "usage") return read(f, t.usage, "turns.usage");
        // tokens_per_sec and any unlisted key are accepted and not stored.
        return true;  // tokens_per_sec is derived
      });
      if (fine && i < kMaxMessages) out.push_back(std::move(t));
      return fine;
    });
  }

  bool read(od::value v, Exchange& e) {
    // Frame and message drop counts are gathered while reading and added to the file's own counts
    // only after all members are read, so member order in the file does not matter.
    std::uint64_t dropped = 0;
    std::uint64_t messages_dropped = 0;
    // Tells apart a file that says false from one that lacks the member; only the latter has the
    // flag inferred below.
    bool truncated_given = false;
    // Nothing here requires a member to be present; an absent one leaves the field as Exchange
    // sets it by default. A non-object root fails with the location "members".
    const bool ok = members(v, "members", kExchangeMembers, [&](const std::string& k, od::value m) {
      if (k == "id") return read(m, e.id, "id");
      if (k == "started_at") return read(m, e.started_at, "started_at");
      if (k == "method") return read(m, e.method, "method");
      if (k == "path") return read(m, e.path, "path");
      if (k == "route") return read(m, e.route, "route");
      if (k == "upstream_url") return read(m, e.upstream_url, "upstream_url");
      if (k == "request_model") return read(m, e.request_model, "request_model");
      if (k == "request_stream") return read(m, e.request_stream, "request_stream");
      if (k == "request_tools") return read(m, e.request_tools, "request_tools");
      if (k == "request_headers") return read(m, e.request_headers, "request_headers");
      if (k == "request_body") return read(m, e.request_body, "request_body");
      if (k == "request_body_truncated") {
        truncated_given = true;
        return read(m, e.request_body_truncated, "request_body_truncated");
      }
      if (k == "request_body_sha256") {
        return read(m, e.request_body_sha256, "request_body_sha256");
      }
      if (k == "request_body_canonical_sha256") {
        return read(m, e.request_body_canonical_sha256, "request_body_canonical_sha256");
      }
      if (k == "state") return read(m, e.state, "state");
      if (k == "status") {
        // Null clears status; any other value must fit status's own type.
        if (is_null(m)) return e.status.reset(), true;
        return read_small(m, e.status.emplace(), "status");
      }
      if (k == "content_type") return read(m, e.content_type, "content_type");
      if (k == "response_headers") return read(m, e.response_headers, "response_headers");
      if (k == "error") return read(m, e.error, "error");
      if (k == "timing") return read(m, e.timing, "timing");
      if (k == "assembled") return read(m, e.assembled, "assembled");
      // read_frames adds its skipped frames to the local `dropped`, not directly to
      // frames_dropped.
      if (k == "frames") return read_frames(m, e.frames, dropped);
      if (k == "frames_dropped") return read(m, e.frames_dropped, "frames_dropped");
      if (k == "marks") return read_marks(m, e.marks);
      if (k == "seq") return read(m, e.seq, "seq");
      if (k == "refusals") return read(m, e.refusals, "refusals");
      if (k == "body_chunks") return read_body_chunks(m, e.body_chunks);
      if (k == "body_chunks_cut") return read(m, e.body_chunks_cut, "body_chunks_cut");
      if (k == "request_parts") return read(m, e.request_parts);
      if (k == "thread_id") return read(m, e.thread_id, "thread_id");
      if (k == "messages") return read_messages(m, e.messages, messages_dropped);
      if (k == "messages_dropped") return read(m, e.messages_dropped, "messages_dropped");
      if (k == "turns") return read_turns(m, e.turns);
      return true;
    });
    e.frames_dropped = text::saturating_add(e.frames_dropped, dropped);
    e.messages_dropped = text::saturating_add(e.messages_dropped, messages_dropped);
    // Files written before the member existed: the display text's own note
    // of a cut says it.
    if (!truncated_given) {
      // Inferred as true only when the body ends with " bytes total]" and also contains the marker
      // that starts with a newline. A member given in the file always wins over this test.
      e.request_body_truncated =
          e.request_body.ends_with(" bytes total]") &&
          e.request_body.find("\n\xE2\x80\xA6 [truncated, ") != std::string::npos;
    }
    // On failure the caller discards `e` and keeps only the error text.
    return ok;
  }
};

}  // namespace

// One parser and one buffer per ExchangeReader are reused by every call to read, so their
// allocations carry over between calls. Two reads on the same reader at once would share them.
struct ExchangeReader::Impl {
  od::parser parser;
  std::string padded;  // the text being read, with room for the parser's padding
};

ExchangeReader::ExchangeReader() : impl_(std::make_unique<Impl>()) {}
ExchangeReader::~ExchangeReader() = default;

Result<Exchange> ExchangeReader::read(std::string_view json) {
  auto& padded = impl_->padded;
  // simdjson needs SIMDJSON_PADDING bytes of room after the text. Reserving before assigning makes
  // capacity at least size plus padding, and padded_string_view is told that capacity through its
  // third argument.
  padded.reserve(json.size() + simdjson::SIMDJSON_PADDING);
  padded.assign(json);
  od::document doc;
  // iterate only sets up on-demand iteration. Most syntax errors appear later, through Reader,
  // where they get a location.
  if (auto e = impl_->parser
                   .iterate(simdjson::padded_string_view(padded.data(), padded.size(),
                                                         padded.capacity()))
                   .get(doc)) {
    return Error{std::string("not valid JSON (") + simdjson::error_message(e) + ")"};
  }
  od::value root;
  // A root that is a scalar or an array gets past this step; Reader then fails with "members:
  // expected an object".
  if (auto e = doc.get_value().get(root)) {
    return Error{std::string("not valid JSON (") + simdjson::error_message(e) + ")"};
  }
  Reader r;
  Exchange e;
  // Strings read through Reader are copied, and frames own their shared buffer, so the returned
  // Exchange does not point into `padded`, which the next read overwrites.
  if (!r.read(root, e)) return Error{std::move(r.error)};
  // On success the Exchange is returned; on failure the result carries only the first recorded
  // "location: problem" text.
  return e;
}

}  // namespace vantora::store
