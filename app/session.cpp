#include "app/session.hpp"

#include <chrono>
#include <filesystem>
#include <unordered_set>
#include <utility>

#include <simdjson.h>

#include "json/writer.hpp"

namespace vantora::app {

namespace od = simdjson::ondemand;

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// ---- Sources -------------------------------------------------------------------

namespace {

std::string where(const Source& s) {
  return s.session ? "in the opened session" : "in the live capture";
}

}  // namespace

Result<std::monostate> Source::for_each(
    const std::optional<std::vector<std::uint64_t>>& ids,
    const std::function<void(const store::Exchange&)>& f) const {
  if (session) {
    if (!opened) return Error{"No session is open"};
    const auto& all = opened->exchanges;
    if (!ids) {
      for (const auto& e : all)
        f(e);
      return std::monostate{};
    }
    std::vector<const store::Exchange*> picked;
    for (auto id : *ids) {
      const store::Exchange* found = nullptr;
      for (const auto& e : all)
        if (e.id == id) found = &e;
      if (found == nullptr) return Error{"No exchange " + std::to_string(id) + " " + where(*this)};
      picked.push_back(found);
    }
    for (const auto* e : picked)
      f(*e);
    return std::monostate{};
  }
  if (live == nullptr) return Error{"No live capture"};
  std::vector<std::uint64_t> wanted;
  if (ids) {
    wanted = *ids;
    for (auto id : wanted)
      if (!live->get(id)) return Error{"No exchange " + std::to_string(id) + " " + where(*this)};
  } else {
    for (const auto& s : live->list())
      wanted.push_back(s.id);
  }
  // One copy at a time; one evicted or cleared meanwhile is left out.
  for (auto id : wanted)
    if (auto e = live->get(id)) f(*e);
  return std::monostate{};
}

Result<store::Exchange> Source::get(std::uint64_t id) const {
  if (session) {
    if (!opened) return Error{"No session is open"};
    for (const auto& e : opened->exchanges)
      if (e.id == id) return e;
  } else if (live != nullptr) {
    if (auto e = live->get(id)) return std::move(*e);
  }
  return Error{"No exchange " + std::to_string(id) + " " + where(*this)};
}

// ---- Writing -------------------------------------------------------------------

Result<std::monostate> write_session(const Source& source,
                                     const std::optional<std::vector<std::uint64_t>>& ids,
                                     std::uint64_t exported_at, const Sink& sink) {
  std::string buf;
  json::Writer w(buf);
  w.begin_object();
  w.member("vantora_session", kSessionVersion);
  w.member("exported_at", exported_at);
  w.key("exchanges");
  w.begin_array();
  auto done = source.for_each(ids, [&](const store::Exchange& e) {
    store::write_json(w, e);
    flush_if_full(buf, sink);
  });
  if (!done) return done.error();
  w.end_array();
  w.end_object();
  sink(buf);
  return std::monostate{};
}

// ---- Reading -------------------------------------------------------------------

namespace {

// Reads one session document. Each read_* returns false after recording
// what was wrong and where; the first failure ends the read.
class Reader {
 public:
  std::string error;

  bool fail(std::string_view at, std::string_view what) {
    if (error.empty()) error = std::string(at) + ": " + std::string(what);
    return false;
  }
  bool fail(std::string_view at, simdjson::error_code code) {
    return fail(at, std::string("not valid JSON (") + simdjson::error_message(code) + ")");
  }

  static bool is_null(od::value& v) {
    od::json_type t{};
    return !v.type().get(t) && t == od::json_type::null;
  }

  bool read(od::value v, std::string& out, std::string_view at) {
    std::string_view s;
    if (auto e = v.get_string().get(s))
      return fail(at,
                  e == simdjson::INCORRECT_TYPE ? "expected a string" : simdjson::error_message(e));
    out.assign(s);
    return true;
  }
  bool read(od::value v, std::optional<std::string>& out, std::string_view at) {
    if (is_null(v)) return out.reset(), true;
    return read(v, out.emplace(), at);
  }
  bool read(od::value v, std::uint64_t& out, std::string_view at) {
    if (v.get_uint64().get(out)) return fail(at, "expected a non-negative integer");
    return true;
  }
  template <class N>
  bool read_small(od::value v, N& out, std::string_view at) {
    std::uint64_t n = 0;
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
    if (v.get_double().get(out)) return fail(at, "expected a number");
    return true;
  }
  bool read(od::value v, std::optional<double>& out, std::string_view at) {
    if (is_null(v)) return out.reset(), true;
    return read(v, out.emplace(), at);
  }
  bool read(od::value v, std::optional<bool>& out, std::string_view at) {
    if (is_null(v)) return out.reset(), true;
    bool b = false;
    if (v.get_bool().get(b)) return fail(at, "expected true, false or null");
    out = b;
    return true;
  }
  bool read(od::value v, bool& out, std::string_view at) {
    if (v.get_bool().get(out)) return fail(at, "expected true or false");
    return true;
  }

  // Calls f(key, value) for each member of an object.
  template <class F>
  bool members(od::value v, std::string_view at, F&& f) {
    od::object obj;
    if (v.get_object().get(obj)) return fail(at, "expected an object");
    for (auto field : obj) {
      od::field fd;
      if (auto e = std::move(field).get(fd)) return fail(at, e);
      std::string_view key;
      if (auto e = fd.unescaped_key().get(key)) return fail(at, e);
      std::string k(key);  // the key's text lives in a buffer the value may reuse
      if (!f(k, fd.value())) return false;
    }
    return true;
  }

  // Calls f(index, value) for each element of an array.
  template <class F>
  bool elements(od::value v, std::string_view at, F&& f) {
    od::array arr;
    if (v.get_array().get(arr)) return fail(at, "expected an array");
    std::size_t i = 0;
    for (auto el : arr) {
      od::value ev;
      if (auto e = std::move(el).get(ev)) return fail(at, e);
      if (!f(i++, ev)) return false;
    }
    return true;
  }

  bool read(od::value v, store::HeaderPairs& out, std::string_view at) {
    return elements(v, at, [&](std::size_t, od::value pair) {
      std::vector<std::string> two;
      bool ok = elements(pair, at,
                         [&](std::size_t, od::value s) { return read(s, two.emplace_back(), at); });
      if (!ok) return false;
      if (two.size() != 2) return fail(at, "expected [name, value] pairs");
      out.emplace_back(std::move(two[0]), std::move(two[1]));
      return true;
    });
  }

  bool read(od::value v, store::State& out, std::string_view at) {
    std::string s;
    if (!read(v, s, at)) return false;
    for (auto st : {store::State::pending, store::State::streaming, store::State::done,
                    store::State::error, store::State::cancelled}) {
      if (store::state_name(st) == s) return out = st, true;
    }
    return fail(at, "unknown state '" + s + "'");
  }

  bool read(od::value v, store::Timing& t, std::string_view at) {
    return members(v, at, [&](const std::string& k, od::value m) {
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
    return members(v, "usage", [&](const std::string& k, od::value m) {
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

  bool read(od::value v, decode::Assembled& a, std::string_view) {
    return members(v, "assembled", [&](const std::string& k, od::value m) {
      if (k == "model") return read(m, a.model, "assembled.model");
      if (k == "text") return read(m, a.text, "assembled.text");
      if (k == "reasoning") return read(m, a.reasoning, "assembled.reasoning");
      if (k == "usage") return read(m, a.usage, "assembled.usage");
      if (k == "stop_reason") return read(m, a.stop_reason, "assembled.stop_reason");
      if (k == "errors") {
        return elements(m, "assembled.errors", [&](std::size_t, od::value e) {
          return read(e, a.errors.emplace_back(), "assembled.errors");
        });
      }
      if (k == "tool_calls") {
        return elements(m, "assembled.tool_calls", [&](std::size_t, od::value c) {
          decode::ToolCall& call = a.tool_calls.emplace_back();
          return members(c, "assembled.tool_calls", [&](const std::string& ck, od::value cm) {
            if (ck == "index") return read_small(cm, call.index, "tool_calls.index");
            if (ck == "id") return read(cm, call.id, "tool_calls.id");
            if (ck == "name") return read(cm, call.name, "tool_calls.name");
            if (ck == "arguments") return read(cm, call.arguments, "tool_calls.arguments");
            return true;
          });
        });
      }
      return true;
    });
  }

  // Frames: every raw text of one exchange goes into one shared buffer.
  bool read_frames(od::value v, std::vector<store::Frame>& out) {
    struct Pending {
      double t_ms;
      std::size_t begin, end;
    };
    std::vector<Pending> pending;
    auto text = std::make_shared<std::string>();
    bool ok = elements(v, "frames", [&](std::size_t i, od::value f) {
      if (i >= store::kMaxFrames) return fail("frames", "more frames than an exchange keeps");
      Pending p{0.0, text->size(), text->size()};
      bool fine = members(f, "frames", [&](const std::string& k, od::value m) {
        if (k == "t_ms") return read(m, p.t_ms, "frames.t_ms");
        if (k == "raw") {
          std::string_view s;
          if (m.get_string().get(s)) return fail("frames.raw", "expected a string");
          p.begin = text->size();
          text->append(s);
          p.end = text->size();
        }
        return true;
      });
      if (fine) pending.push_back(p);
      return fine;
    });
    if (!ok) return false;
    std::shared_ptr<const std::string> owner = std::move(text);
    out.reserve(pending.size());
    for (const auto& p : pending) {
      std::string_view raw(owner->data() + p.begin, p.end - p.begin);
      out.push_back({p.t_ms, store::SharedText(owner, raw)});
    }
    return true;
  }

  bool read_marks(od::value v, std::vector<store::Mark>& out) {
    return elements(v, "marks", [&](std::size_t i, od::value m) {
      if (i >= store::kMaxMarks) return fail("marks", "more marks than an exchange keeps");
      store::Mark& mark = out.emplace_back();
      return members(m, "marks", [&](const std::string& k, od::value mv) {
        if (k == "t_ms") return read(mv, mark.t_ms, "marks.t_ms");
        if (k == "chars") return read_small(mv, mark.chars, "marks.chars");
        return true;
      });
    });
  }

  bool read(od::value v, store::Exchange& e) {
    return members(v, "members", [&](const std::string& k, od::value m) {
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
      if (k == "state") return read(m, e.state, "state");
      if (k == "status") {
        if (is_null(m)) return e.status.reset(), true;
        return read_small(m, e.status.emplace(), "status");
      }
      if (k == "content_type") return read(m, e.content_type, "content_type");
      if (k == "response_headers") return read(m, e.response_headers, "response_headers");
      if (k == "error") return read(m, e.error, "error");
      if (k == "timing") return read(m, e.timing, "timing");
      if (k == "assembled") return read(m, e.assembled, "assembled");
      if (k == "frames") return read_frames(m, e.frames);
      if (k == "frames_dropped") return read(m, e.frames_dropped, "frames_dropped");
      if (k == "marks") return read_marks(m, e.marks);
      if (k == "seq") return read(m, e.seq, "seq");
      return true;
    });
  }
};

constexpr std::string_view kNotASession = "Not a Vantora session file: ";

// A session begins with its version member; anything else (another JSON
// document, a binary file, garbage) is turned away without parsing it.
bool starts_like_a_session(std::string_view text) {
  auto skip_space = [&] {
    while (!text.empty() &&
           (text[0] == ' ' || text[0] == '\n' || text[0] == '\r' || text[0] == '\t'))
      text.remove_prefix(1);
  };
  skip_space();
  if (!text.starts_with('{')) return false;
  text.remove_prefix(1);
  skip_space();
  return text.starts_with("\"vantora_session\"");
}

// A file cut short does not end with the object's closing brace.
bool ends_like_a_session(std::string_view text) {
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t'))
    text.remove_suffix(1);
  return text.ends_with('}');
}

Error too_large() {
  return Error{std::string(kNotASession) + "larger than " + std::to_string(kMaxSessionBytes >> 20) +
               " MiB"};
}

// Checks that need no parse: the size and the first member.
std::optional<Error> refuse(std::string_view text) {
  if (text.size() > kMaxSessionBytes) return too_large();
  if (!starts_like_a_session(text)) {
    return Error{std::string(kNotASession) + "it does not begin with {\"vantora_session\": " +
                 std::to_string(kSessionVersion) + ", ...}"};
  }
  // Cheap, and turns binary garbage away before the parser sizes itself.
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    return Error{std::string(kNotASession) + "it is not UTF-8 text"};
  }
  if (!ends_like_a_session(text)) {
    return Error{std::string(kNotASession) + "it ends before its last exchange (cut short?)"};
  }
  return std::nullopt;
}

Result<std::vector<store::Exchange>> read_padded(simdjson::padded_string_view text) {
  if (auto refused = refuse(std::string_view(text))) return *refused;
  od::parser parser(kMaxSessionBytes);
  od::document doc;
  if (auto e = parser.iterate(text).get(doc)) {
    return Error{std::string(kNotASession) + "not valid JSON (" + simdjson::error_message(e) + ")"};
  }
  Reader r;
  std::optional<std::uint64_t> version;
  std::vector<store::Exchange> exchanges;
  std::unordered_set<std::uint64_t> ids;
  od::value root;
  if (auto e = doc.get_value().get(root)) {
    return Error{std::string(kNotASession) + "not valid JSON (" + simdjson::error_message(e) + ")"};
  }
  bool ok = r.members(root, "session", [&](const std::string& k, od::value m) {
    if (k == "vantora_session") {
      std::uint64_t n = 0;
      if (m.get_uint64().get(n)) return r.fail("vantora_session", "expected a version number");
      if (n != kSessionVersion) {
        return r.fail("vantora_session", "version " + std::to_string(n) +
                                             " is not supported (this program reads version " +
                                             std::to_string(kSessionVersion) + ")");
      }
      version = n;
      return true;
    }
    if (k == "exchanges") {
      if (!version) return r.fail("exchanges", "the version must come first");
      return r.elements(m, "exchanges", [&](std::size_t i, od::value ev) {
        if (i >= kMaxSessionExchanges) {
          return r.fail("exchanges",
                        "more than " + std::to_string(kMaxSessionExchanges) + " exchanges");
        }
        store::Exchange& e = exchanges.emplace_back();
        if (!r.read(ev, e)) {
          r.error = "exchange " + std::to_string(i + 1) + ", " + r.error;
          return false;
        }
        if (!ids.insert(e.id).second) {
          return r.fail("exchanges", "the id " + std::to_string(e.id) + " appears twice");
        }
        return true;
      });
    }
    return true;
  });
  if (!ok) return Error{std::string(kNotASession) + r.error};
  if (!version) return Error{std::string(kNotASession) + "no version"};
  return exchanges;
}

}  // namespace

Result<std::vector<store::Exchange>> read_session(std::string_view text) {
  if (auto refused = refuse(text)) return *refused;
  const simdjson::padded_string padded(text);
  return read_padded(padded);
}

Result<OpenedSession> read_session_file(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return Error{"Cannot read " + path + ": " + ec.message()};
  if (size > kMaxSessionBytes) return too_large();
  simdjson::padded_string text;
  if (auto e = simdjson::padded_string::load(path).get(text)) {
    return Error{"Cannot read " + path + ": " + simdjson::error_message(e)};
  }
  auto exchanges = read_padded(text);
  if (!exchanges) return exchanges.error();
  return OpenedSession{std::filesystem::path(path).filename().string(),
                       std::move(exchanges).value()};
}

}  // namespace vantora::app
