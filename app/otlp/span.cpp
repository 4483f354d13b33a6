/*
 * Builds one span, named and keyed by the GenAI semantic conventions, from an ended
 * store::Exchange. span_for splits the upstream URL, picks the operation and provider from path
 * and host, adopts a parent from the request's traceparent header, then turns the request body and
 * the assembled response into attributes. Request JSON is parsed with a depth limit and read
 * through null-tolerant helpers, so a missing or wrongly typed field only leaves its attribute
 * out. Message content is serialized to JSON strings only when SpanOptions asks for content.
 */
#include "app/otlp/span.hpp"

#include <charconv>
#include <cmath>
#include <random>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "json/writer.hpp"
#include "store/exchange.hpp"
#include "text/text.hpp"

namespace vantora::app::otlp {

namespace bj = boost::json;

namespace {

// Deepest request body or event read for span attributes.
constexpr unsigned kMaxJsonDepth = 64;
// Raw events searched for the response id.
constexpr std::size_t kIdFrames = 8;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Folds only ASCII letters, leaving every other byte as it is.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The parts of an absolute URL that a span names.
struct UrlParts {
  std::string host;
  std::optional<std::int64_t> port;
  std::string path;  // without the query; "/" when empty
};

UrlParts split_url(std::string_view url) {
  UrlParts out;
  std::string_view scheme;
  if (const auto colon = url.find("://"); colon != std::string_view::npos) {
    scheme = url.substr(0, colon);
    url.remove_prefix(colon + 3);
  }
  const auto path_at = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, path_at);
  std::string_view rest = path_at == std::string_view::npos ? "" : url.substr(path_at);
  // The last '@' ends any user info, which is dropped so it never reaches a span.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    host = authority.substr(1, close == std::string_view::npos ? authority.size() : close - 1);
    if (close != std::string_view::npos && close + 1 < authority.size() &&
        authority[close + 1] == ':') {
      port = authority.substr(close + 2);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  out.host = lower(host);
  std::int64_t n = 0;
  if (!port.empty() &&
      std::from_chars(port.data(), port.data() + port.size(), n).ec == std::errc{}) {
    out.port = n;
  } else if (scheme == "https") {
    out.port = 443;
  } else if (scheme == "http") {
    out.port = 80;
  }
  // Query and fragment are cut off so they never appear in url.path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  out.path = rest.empty() ? "/" : std::string(rest);
  return out;
}

// The dialect an endpoint speaks, by its path.
enum class Dialect { unknown, openai, anthropic, gemini, ollama };

// Checks run in order and the first match wins; Gemini's method names follow a colon, so they are
// searched anywhere in the path rather than only at its end.
Dialect dialect_of(std::string_view path) {
  if (contains(path, ":generateContent") || contains(path, ":streamGenerateContent") ||
      contains(path, ":embedContent") || contains(path, ":batchEmbedContents")) {
    return Dialect::gemini;
  }
  if (ends_with(path, "/v1/messages") || ends_with(path, "/messages")) return Dialect::anthropic;
  if (ends_with(path, "/api/chat") || ends_with(path, "/api/generate") ||
      ends_with(path, "/api/embed") || ends_with(path, "/api/embeddings")) {
    return Dialect::ollama;
  }
  if (ends_with(path, "/chat/completions") || ends_with(path, "/completions") ||
      ends_with(path, "/responses") || ends_with(path, "/embeddings")) {
    return Dialect::openai;
  }
  return Dialect::unknown;
}

// A dot must precede the domain for a subdomain match: "x.api.openai.com" matches
// "api.openai.com", "myapi.openai.com" does not.
bool host_is(std::string_view host, std::string_view domain) {
  return host == domain || ends_with(host, std::string(".") + std::string(domain));
}

// The first matching entry wins. An Amazon host counts only when it contains "bedrock", so
// "bedrock-runtime.us-east-1.amazonaws.com" gives aws.bedrock while any other amazonaws.com host
// gets no provider from its host.
std::optional<std::string> provider_by_host(std::string_view host) {
  struct Known {
    std::string_view domain;
    std::string_view name;
  };
  static constexpr Known kKnown[] = {
      {"openai.azure.com", "azure.ai.openai"},
      {"services.ai.azure.com", "azure.ai.openai"},
      {"api.openai.com", "openai"},
      {"api.anthropic.com", "anthropic"},
      {"aiplatform.googleapis.com", "gcp.vertex_ai"},
      {"generativelanguage.googleapis.com", "gcp.gemini"},
      {"amazonaws.com", "aws.bedrock"},
      {"api.x.ai", "x_ai"},
      {"api.mistral.ai", "mistral_ai"},
      {"api.groq.com", "groq"},
      {"api.deepseek.com", "deepseek"},
      {"api.perplexity.ai", "perplexity"},
      {"api.cohere.com", "cohere"},
      {"api.cohere.ai", "cohere"},
      {"ollama.com", "ollama"},
  };
  for (const auto& k : kKnown) {
    if (host_is(host, k.domain)) {
      // Only Bedrock's runtime among Amazon's hosts.
      if (k.name == "aws.bedrock" && !contains(host, "bedrock")) continue;
      return std::string(k.name);
    }
  }
  return std::nullopt;
}

// Accepts every JSON number kind, so 1 and 1.0 both read as 1.0; strings, null and a missing value
// give nothing.
std::optional<double> number_of(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

// Doubles are not accepted, so a max_tokens of 100.0 is left out, and an unsigned value above
// INT64_MAX gives nothing rather than wrapping.
std::optional<std::int64_t> integer_of(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  return std::nullopt;
}

const bj::value* member(const bj::value* v, std::string_view name) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->get_object().if_contains(name);
}

// Nesting past kMaxJsonDepth makes the parse fail; any failure gives nothing, so the attributes
// read from that text are simply absent.
std::optional<bj::value> parse(std::string_view text) {
  bj::error_code ec;
  bj::parse_options opts;
  opts.max_depth = kMaxJsonDepth;
  bj::value v = bj::parse(text, ec, {}, opts);
  if (ec) return std::nullopt;
  return v;
}

// The response id from the first events of the body: OpenAI's and Ollama's
// top-level id, Anthropic's message id, the Responses API's response id,
// Gemini's responseId.
std::optional<std::string> response_id(const store::Exchange& e) {
  // Stops after kIdFrames frames; a frame that does not parse as JSON is skipped and the next is
  // tried.
  std::size_t seen = 0;
  for (const auto& frame : e.frames) {
    if (seen++ >= kIdFrames) break;
    std::string_view raw = frame.raw.view();
    // An SSE event: the JSON is on its data lines.
    std::string data;
    // All data lines of one event are joined without a separator, and other lines such as event:
    // are dropped; a frame not shaped like SSE is parsed as it is.
    if (raw.starts_with("data:") || contains(raw, "\ndata:") || raw.starts_with("event:")) {
      std::size_t at = 0;
      while (at < raw.size()) {
        auto end = raw.find('\n', at);
        if (end == std::string_view::npos) end = raw.size();
        std::string_view line = raw.substr(at, end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("data:")) {
          line.remove_prefix(5);
          if (line.starts_with(' ')) line.remove_prefix(1);
          data += line;
        }
        at = end + 1;
      }
      raw = data;
    }
    auto v = parse(raw);
    if (!v) continue;
    // A JSON array of events (a whole Gemini body) starts with its first.
    const bj::value* root = &*v;
    if (root->is_array() && !root->get_array().empty()) root = &root->get_array()[0];
    // Candidates are tried in this order and the first non-empty string wins, so a nested message
    // or response id is preferred to a top-level id.
    for (const bj::value* id :
         {member(member(root, "message"), "id"), member(member(root, "response"), "id"),
          member(root, "responseId"), member(root, "id")}) {
      if (id != nullptr && id->is_string() && !id->get_string().empty()) {
        return std::string(id->get_string());
      }
    }
  }
  return std::nullopt;
}

// Example: started_ms 1000 with an offset of 2.5 gives 1002500000; a negative offset is clamped to
// zero so the end never precedes the start.
std::uint64_t nanos(std::uint64_t started_ms, double offset_ms) {
  const double ns = static_cast<double>(started_ms) * 1e6 + std::max(0.0, offset_ms) * 1e6;
  return static_cast<std::uint64_t>(std::llround(ns));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not valid in a traceparent
}

// Reads exactly N bytes from 2N lowercase hex digits. It returns false on another length or
// character and also when every byte is zero, so a caller reading a field that may be zero must
// test that case itself.
template <std::size_t N>
bool read_hex(std::string_view text, std::array<std::uint8_t, N>& out) {
  if (text.size() != N * 2) return false;
  bool nonzero = false;
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    nonzero = nonzero || out[i] != 0;
  }
  return nonzero;
}

struct Parent {
  TraceId trace_id{};
  SpanId span_id{};
  std::uint32_t flags = 0;
};

// A W3C traceparent of version 00 (or a later version read as 00).
std::optional<Parent> read_traceparent(std::string_view v) {
  v = text::trim_unicode_space(v);
  // Version 00 layout: two version digits, '-' at 2, 32 trace-id digits from 3, '-' at 35, 16
  // span-id digits from 36, '-' at 52 and two flag digits at 53, 55 characters in all. A longer
  // value passes only for a version other than 00, and version ff is refused.
  if (v.size() < 55 || v[2] != '-' || v[35] != '-' || v[52] != '-') return std::nullopt;
  if (v.substr(0, 2) == "ff" || (v.substr(0, 2) == "00" && v.size() != 55)) return std::nullopt;
  Parent p;
  std::array<std::uint8_t, 1> flags{};
  if (!read_hex(v.substr(3, 32), p.trace_id) || !read_hex(v.substr(36, 16), p.span_id)) {
    return std::nullopt;
  }
  // read_hex fails on an all-zero byte, so flags "00" pass by the second test; any other bad pair
  // refuses the header.
  if (!read_hex(v.substr(53, 2), flags) && v.substr(53, 2) != "00") return std::nullopt;
  p.flags = flags[0];
  return p;
}

// Returns the first header whose name matches without case; later duplicates are ignored.
std::optional<std::string_view> header(const store::Exchange& e, std::string_view name) {
  for (const auto& [k, v] : e.request_headers) {
    if (text::iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// --- Content, in the conventions' message shape ----------------------------

// The parts of a provider's content value: a string, or the text and tool
// call parts of an array.
void write_part_array(json::Writer& w, const bj::value& content) {
  // A string gives one text part. In an array, a part with "text" is a text part, one with "name"
  // is a tool call taking its arguments from "input" or "args", and one holding "functionCall" is
  // read from that object; any other part is skipped, so the array may be empty.
  w.begin_array();
  auto text_part = [&](std::string_view text) {
    w.begin_object();
    w.member("type", "text");
    w.member("content", text);
    w.end_object();
  };
  if (content.is_string()) {
    text_part(content.get_string());
  } else if (content.is_array()) {
    for (const auto& part : content.get_array()) {
      if (part.is_string()) {
        text_part(part.get_string());
      } else if (const auto* t = member(&part, "text"); t && t->is_string()) {
        text_part(t->get_string());
      } else if (const auto* name = member(&part, "name"); name && name->is_string()) {
        // A tool use (Anthropic) or function call (Gemini) in the history.
        w.begin_object();
        w.member("type", "tool_call");
        if (const auto* id = member(&part, "id"); id && id->is_string()) {
          w.member("id", std::string_view(id->get_string()));
        }
        w.member("name", std::string_view(name->get_string()));
        if (const auto* in = member(&part, "input")) w.member("arguments", *in);
        if (const auto* in = member(&part, "args")) w.member("arguments", *in);
        w.end_object();
      } else if (const auto* fc = member(&part, "functionCall")) {
        w.begin_object();
        w.member("type", "tool_call");
        if (const auto* n = member(fc, "name"); n && n->is_string()) {
          w.member("name", std::string_view(n->get_string()));
        }
        if (const auto* a = member(fc, "args")) w.member("arguments", *a);
        w.end_object();
      }
    }
  }
  w.end_array();
}

void write_parts(json::Writer& w, const bj::value& content) {
  w.key("parts");
  write_part_array(w, content);
}

struct Content {
  std::optional<std::string> system;
  std::optional<std::string> input;
  std::optional<std::string> tools;
};

// System text is looked for under system, systemInstruction, then instructions, using its "parts"
// when present. The message list comes from messages, contents, input or prompt, the first found
// winning.
Content request_content(const bj::value& body) {
  Content out;
  const bj::value* messages = member(&body, "messages");
  const bj::value* contents = member(&body, "contents");
  const bj::value* system = member(&body, "system");
  if (system == nullptr) system = member(&body, "systemInstruction");
  if (system == nullptr) system = member(&body, "instructions");
  if (system != nullptr) {
    const bj::value* parts = member(system, "parts");
    std::string text;
    json::Writer w(text);
    write_part_array(w, parts ? *parts : *system);
    out.system = std::move(text);
  }
  const bj::value* list = messages ? messages : contents;
  if (list == nullptr) list = member(&body, "input");
  if (list == nullptr) list = member(&body, "prompt");
  if (list != nullptr) {
    std::string text;
    json::Writer w(text);
    w.begin_array();
    if (list->is_array()) {
      for (const auto& m : list->get_array()) {
        w.begin_object();
        // A message without a role counts as user, and Gemini's "model" role becomes "assistant".
        std::string role = "user";
        if (const auto* r = member(&m, "role"); r && r->is_string()) role = r->get_string();
        if (role == "model") role = "assistant";
        w.member("role", role);
        // Parts come from content, else parts, else the element itself, so a bare string in an
        // input array becomes one text part.
        if (const auto* c = member(&m, "content")) {
          write_parts(w, *c);
        } else if (const auto* p = member(&m, "parts")) {
          write_parts(w, *p);
        } else {
          write_parts(w, m);
        }
        w.end_object();
      }
    } else {
      w.begin_object();
      w.member("role", "user");
      write_parts(w, *list);
      w.end_object();
    }
    w.end_array();
    out.input = std::move(text);
  }
  if (const auto* tools = member(&body, "tools")) {
    std::string text;
    json::Writer w(text);
    // Tool definitions are copied as they are, without reshaping.
    w.value(*tools);
    out.tools = std::move(text);
  }
  return out;
}

// Writes one assistant message whose parts are the reasoning, then the text, each only when
// non-empty, then every tool call; only the first finish reason is attached.
std::string output_messages(const store::Exchange& e, const std::vector<std::string>& finish) {
  const auto& a = e.assembled;
  std::string text;
  json::Writer w(text);
  w.begin_array();
  w.begin_object();
  w.member("role", "assistant");
  w.key("parts");
  w.begin_array();
  if (!a.reasoning.empty()) {
    w.begin_object();
    w.member("type", "reasoning");
    w.member("content", a.reasoning);
    w.end_object();
  }
  if (!a.text.empty()) {
    w.begin_object();
    w.member("type", "text");
    w.member("content", a.text);
    w.end_object();
  }
  for (const auto& call : a.tool_calls) {
    w.begin_object();
    w.member("type", "tool_call");
    if (call.id) w.member("id", *call.id);
    if (call.name) w.member("name", *call.name);
    // Arguments that parse as JSON are embedded as JSON; otherwise the raw text is kept as a
    // string, so partial arguments from a cut stream still appear.
    if (auto args = parse(call.arguments)) {
      w.member("arguments", *args);
    } else {
      w.member("arguments", call.arguments);
    }
    w.end_object();
  }
  w.end_array();
  if (!finish.empty()) w.member("finish_reason", finish.front());
  w.end_object();
  w.end_array();
  return text;
}

}  // namespace

// Linear search returning the first attribute with the key, or null when none has it.
const Value* Span::find(std::string_view key) const {
  for (const auto& a : attributes) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

// Lowercase, two digits per byte, high nibble first: {0xab, 0x01} gives "ab01".
std::string hex(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Each thread seeds its own generator once, so no generator is shared between threads. Every
// 64-bit draw fills up to eight bytes, lowest byte first, and an id is redrawn until a byte is
// nonzero, matching read_hex, which refuses an all-zero id.
FreshIds random_ids() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  FreshIds ids;
  auto fill = [&](std::uint8_t* out, std::size_t n) {
    for (;;) {
      bool nonzero = false;
      for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t r = gen();
        for (std::size_t j = i; j < i + 8 && j < n; ++j, r >>= 8) {
          out[j] = static_cast<std::uint8_t>(r);
          nonzero = nonzero || out[j] != 0;
        }
      }
      if (nonzero) return;
    }
  };
  fill(ids.trace_id.data(), ids.trace_id.size());
  fill(ids.span_id.data(), ids.span_id.size());
  return ids;
}

// Order matters: "/v1/chat/completions" is caught as chat before the broader "/completions" test
// could call it text_completion.
std::optional<std::string> operation_name(std::string_view path) {
  if (ends_with(path, "/chat/completions") || ends_with(path, "/messages") ||
      ends_with(path, "/responses") || ends_with(path, "/api/chat")) {
    return "chat";
  }
  if (contains(path, ":generateContent") || contains(path, ":streamGenerateContent")) {
    return "generate_content";
  }
  if (ends_with(path, "/completions") || ends_with(path, "/api/generate")) {
    return "text_completion";
  }
  if (ends_with(path, "/embeddings") || ends_with(path, "/api/embed") ||
      contains(path, ":embedContent") || contains(path, ":batchEmbedContents")) {
    return "embeddings";
  }
  return std::nullopt;
}

// The host decides first; the path's dialect only names unknown hosts, e.g. a local server on
// "/v1/chat/completions" gives openai, and a Gemini path containing "/projects/" gives
// gcp.vertex_ai.
std::optional<std::string> provider_name(std::string_view host, std::string_view path) {
  if (auto by_host = provider_by_host(lower(host))) return by_host;
  switch (dialect_of(path)) {
    case Dialect::openai:
      return "openai";
    case Dialect::anthropic:
      return "anthropic";
    case Dialect::gemini:
      return contains(path, "/projects/") ? "gcp.vertex_ai" : "gcp.gemini";
    case Dialect::ollama:
      return "ollama";
    case Dialect::unknown:
      break;
  }
  return std::nullopt;
}

std::optional<Span> span_for(const store::Exchange& e, const SpanOptions& options,
                             const FreshIds& ids) {
  // Only ended exchanges get a span; refused, pending and streaming ones give nothing.
  if (e.state == store::State::refused || e.state == store::State::pending ||
      e.state == store::State::streaming) {
    return std::nullopt;
  }
  const UrlParts url = split_url(e.upstream_url);
  const auto operation = operation_name(url.path);
  const auto& a = e.assembled;
  // decoded is true when anything was assembled from the response, so an exchange with an
  // unrecognized path and no decoded response gets no span.
  const bool decoded = a.model || !a.text.empty() || !a.reasoning.empty() ||
                       !a.tool_calls.empty() || a.stop_reason || a.usage != decode::Usage{};
  if (!operation && !decoded) return std::nullopt;

  const store::Summary summary = e.summary();
  Span span;
  span.span_id = ids.span_id;
  span.trace_id = ids.trace_id;
  // A valid traceparent puts this span in the caller's trace under the caller's span, keeping the
  // fresh span id; tracestate is copied only then. An invalid header is ignored and the fresh
  // trace id stands.
  if (auto tp = header(e, "traceparent")) {
    if (auto parent = read_traceparent(*tp)) {
      span.trace_id = parent->trace_id;
      span.parent_span_id = parent->span_id;
      span.flags = parent->flags;
      if (auto ts = header(e, "tracestate")) span.trace_state = std::string(*ts);
    }
  }
  span.start_unix_nano = nanos(e.started_at, 0);
  // A missing total time gives a span of zero length.
  span.end_unix_nano = nanos(e.started_at, e.timing.total_ms.value_or(0));

  auto& attrs = span.attributes;
  auto add = [&](std::string_view key, Value v) {
    attrs.push_back({std::string(key), std::move(v)});
  };
  auto add_count = [&](std::string_view key, std::optional<std::uint64_t> n) {
    if (n) add(key, static_cast<std::int64_t>(*n));
  };

  // Without a known operation "chat" is used; the span name adds the requested model, e.g. "chat
  // m1".
  const std::string op = operation.value_or("chat");
  add("gen_ai.operation.name", op);
  const auto provider = provider_name(url.host, url.path);
  if (provider) add("gen_ai.provider.name", *provider);
  span.name = e.request_model ? op + " " + *e.request_model : op;

  // What the request asked for.
  std::optional<bj::value> body;
  // A truncated body is not parsed, so every attribute read from the request body is left out.
  if (!e.request_body_truncated) body = parse(e.request_body);
  if (e.request_model) add("gen_ai.request.model", *e.request_model);
  if (body) {
    const bj::value* b = &*body;
    const bj::value* gen = member(b, "generationConfig");
    const bj::value* ollama = member(b, "options");
    std::optional<std::int64_t> max_tokens;
    // The first of these holding an integer wins, covering each dialect's field name for the
    // limit.
    for (const bj::value* v : {member(b, "max_tokens"), member(b, "max_completion_tokens"),
                               member(b, "max_output_tokens"), member(gen, "maxOutputTokens"),
                               member(ollama, "num_predict")}) {
      if (!max_tokens) max_tokens = integer_of(v);
    }
    if (max_tokens) add("gen_ai.request.max_tokens", *max_tokens);
    std::optional<double> temperature;
    for (const bj::value* v :
         {member(b, "temperature"), member(gen, "temperature"), member(ollama, "temperature")}) {
      if (!temperature) temperature = number_of(v);
    }
    if (temperature) add("gen_ai.request.temperature", *temperature);
    std::optional<double> top_p;
    for (const bj::value* v : {member(b, "top_p"), member(gen, "topP"), member(ollama, "top_p")}) {
      if (!top_p) top_p = number_of(v);
    }
    if (top_p) add("gen_ai.request.top_p", *top_p);
  }
  if (e.request_stream) add("gen_ai.request.stream", *e.request_stream);

  // What the response said.
  if (auto id = response_id(e)) add("gen_ai.response.id", *id);
  if (a.model) add("gen_ai.response.model", *a.model);
  std::vector<std::string> finish;
  if (a.stop_reason) {
    // Without a stop reason, an exchange that did not reach done yet had a status below 400 is
    // given finish reason "error".
    finish.push_back(*a.stop_reason);
  } else if (e.state != store::State::done && e.status && *e.status < 400) {
    // The stream was cut before its final event.
    finish.push_back("error");
  }
  if (!finish.empty()) add("gen_ai.response.finish_reasons", finish);

  if (options.usage) {
    const auto& u = a.usage;
    // Input counts cached tokens; Anthropic and Bedrock report them apart.
    std::optional<std::uint64_t> input = u.input_tokens;
    // Example: 100 input tokens with 20 read from cache and 5 written gives 125 for
    // Anthropic-style providers; other providers' input count is used as reported.
    if (input && (provider == "anthropic" || provider == "aws.bedrock" ||
                  dialect_of(url.path) == Dialect::anthropic)) {
      *input += u.cache_read_tokens.value_or(0) + u.cache_write_tokens.value_or(0);
    }
    add_count("gen_ai.usage.input_tokens", input);
    add_count("gen_ai.usage.output_tokens", u.output_tokens);
    add_count("gen_ai.usage.cache_read.input_tokens", u.cache_read_tokens);
    add_count("gen_ai.usage.cache_creation.input_tokens", u.cache_write_tokens);
    add_count("gen_ai.usage.reasoning.output_tokens", u.reasoning_tokens);
  }
  // Timings are kept in milliseconds and converted to seconds for the attribute.
  if (e.timing.ttft_ms) add("gen_ai.response.time_to_first_chunk", *e.timing.ttft_ms / 1000.0);

  if (!url.host.empty()) add("server.address", url.host);
  if (url.port) add("server.port", *url.port);
  add("http.request.method", e.method);
  if (e.status) add("http.response.status_code", static_cast<std::int64_t>(*e.status));
  add("url.path", url.path);

  // error.type is the HTTP status when it is 400 or above, e.g. "429", else "cancelled" or
  // "_OTHER".
  const bool failed = e.state == store::State::error || e.state == store::State::cancelled;
  if (failed) {
    if (e.status && *e.status >= 400) {
      add("error.type", std::to_string(*e.status));
    } else if (e.state == store::State::cancelled) {
      add("error.type", "cancelled");
    } else {
      add("error.type", "_OTHER");
    }
    span.error = true;
    // The message is the exchange's own error, else the first error assembled from the response,
    // else "cancelled" or "error".
    span.status_message =
        e.error.value_or(e.state == store::State::cancelled ? "cancelled" : "error");
    if (!e.error && !a.errors.empty()) span.status_message = a.errors.front();
  }

  // Vantora's own figures.
  add("vantora.exchange.id", static_cast<std::int64_t>(e.id));
  if (e.timing.ttfb_ms) add("vantora.ttfb", *e.timing.ttfb_ms / 1000.0);
  if (!e.marks.empty()) add("vantora.max_gap", e.timing.max_gap_ms / 1000.0);
  if (summary.tokens_per_sec) add("vantora.tokens_per_second", *summary.tokens_per_sec);
  if (summary.output_tokens) add("vantora.output_tokens.estimated", summary.tokens_estimated);
  // Cost is added only when usage is exported too, and only when the cost function gives a value
  // for the summary.
  if (options.cost && options.usage) {
    if (auto cost = options.cost(summary)) add("vantora.cost.usd", *cost);
  }
  // True when any part of the record was shortened: assembled text cut, frames dropped or the
  // request body truncated.
  add("vantora.record.cut", a.cut_chars > 0 || e.frames_dropped > 0 || e.request_body_truncated);

  // Input content needs the content option and a parsed request body; output messages need the
  // option and a decoded response.
  if (options.content && body) {
    Content c = request_content(*body);
    if (c.system) add("gen_ai.system_instructions", std::move(*c.system));
    if (c.input) add("gen_ai.input.messages", std::move(*c.input));
    if (c.tools) add("gen_ai.tool.definitions", std::move(*c.tools));
  }
  if (options.content && decoded) add("gen_ai.output.messages", output_messages(e, finish));

  // One event per tool call, at the end of the span.
  for (const auto& call : a.tool_calls) {
    // Each event carries the span's end time and only the tool name and id that were decoded.
    SpanEvent ev;
    ev.time_unix_nano = span.end_unix_nano;
    ev.name = "gen_ai.tool.call";
    if (call.name) ev.attributes.push_back({"gen_ai.tool.name", *call.name});
    if (call.id) ev.attributes.push_back({"gen_ai.tool.call.id", *call.id});
    span.events.push_back(std::move(ev));
  }
  return span;
}

}  // namespace vantora::app::otlp
