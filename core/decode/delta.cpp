/*
 * Names, measures and serialises the Delta variant. Each function dispatches on the active
 * alternative, either through the Kind enumerator it maps to or through std::visit with an
 * Overloaded set of lambdas, one per alternative or a generic catch-all. The JSON writers nest: a
 * Delta writes its kind first, then its own members, and hands Usage and ServerTimings to their
 * own writers under a key, so each delta comes out as one object with a fixed member order.
 */
#include "decode/delta.hpp"

#include "json/writer.hpp"
#include "text/text.hpp"

namespace vantora::decode {

namespace {

// Combines several lambdas into one visitor by inheriting each one's call operator; overload
// resolution then picks the lambda whose parameter matches the active alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduction guide so that Overloaded{lambda, ...} deduces its base classes from the lambdas
// without naming their types.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::text:
      return "text";
    case Kind::reasoning:
      return "reasoning";
    case Kind::tool_start:
      return "tool_start";
    case Kind::tool_args:
      return "tool_args";
    case Kind::usage:
      return "usage";
    case Kind::stop:
      return "stop";
    case Kind::model:
      return "model";
    case Kind::error:
      return "error";
    case Kind::response_id:
      return "response_id";
    case Kind::timings:
      return "timings";
    case Kind::note:
      return "note";
    case Kind::block_start:
      return "block_start";
    case Kind::citation:
      return "citation";
    case Kind::tool_result:
      return "tool_result";
    case Kind::audio:
      return "audio";
  }
  // Reached only by a value outside the enumerators, such as a Kind cast from an out-of-range
  // integer.
  return "unknown";
}

std::uint32_t output_chars(const Delta& d) {
  // Counts Unicode scalars, not bytes, so a two-byte UTF-8 character counts once; the count is
  // narrowed to 32 bits.
  const auto chars = [](std::string_view s) {
    return static_cast<std::uint32_t>(text::count_scalars(s));
  };
  // The three text-bearing kinds are matched by exact non-template lambdas, which win over the
  // generic lambda; every other alternative falls to the generic one and yields 0.
  return std::visit(Overloaded{[&](const TextDelta& x) { return chars(x.text); },
                               [&](const ReasoningDelta& x) { return chars(x.text); },
                               [&](const ToolArgsDelta& x) { return chars(x.text); },
                               [](const auto&) { return std::uint32_t{0}; }},
                    d);
}

void write_json(json::Writer& w, const Usage& u) {
  w.begin_object();
  w.member("input_tokens", u.input_tokens);
  w.member("output_tokens", u.output_tokens);
  w.member("reasoning_tokens", u.reasoning_tokens);
  w.member("cache_read_tokens", u.cache_read_tokens);
  w.member("cache_write_tokens", u.cache_write_tokens);
  w.end_object();
}

void write_json(json::Writer& w, const ServerTimings& t) {
  w.begin_object();
  w.member("latency_ms", t.latency_ms);
  w.member("first_byte_ms", t.first_byte_ms);
  w.member("prompt_tokens", t.prompt_tokens);
  w.member("prompt_ms", t.prompt_ms);
  w.member("prompt_per_sec", t.prompt_per_sec);
  w.member("predicted_tokens", t.predicted_tokens);
  w.member("predicted_ms", t.predicted_ms);
  w.member("predicted_per_sec", t.predicted_per_sec);
  w.end_object();
}

void write_json(json::Writer& w, const ToolCall& c) {
  w.begin_object();
  w.member("index", c.index);
  w.member("id", c.id);
  w.member("name", c.name);
  w.member("arguments", c.arguments);
  w.end_object();
}

// The kind member always comes first, followed by that kind's members in the order the header
// lists; the visitor below has no catch-all, so std::visit rejects at compile time any Delta
// alternative that lacks its lambda.
void write_json(json::Writer& w, const Delta& d) {
  w.begin_object();
  w.member("kind", kind_name(kind(d)));
  std::visit(Overloaded{[&](const TextDelta& x) { w.member("text", x.text); },
                        [&](const ReasoningDelta& x) { w.member("text", x.text); },
                        [&](const ToolStartDelta& x) {
                          w.member("index", x.index);
                          w.member("id", x.id);
                          w.member("name", x.name);
                        },
                        [&](const ToolArgsDelta& x) {
                          w.member("index", x.index);
                          w.member("text", x.text);
                        },
                        [&](const UsageDelta& x) {
                          // A nested object: the key is written on its own and the Usage writer
                          // supplies the value, with absent counts written as null.
                          w.key("usage");
                          write_json(w, x.usage);
                        },
                        [&](const StopDelta& x) { w.member("reason", x.reason); },
                        [&](const ModelDelta& x) { w.member("model", x.model); },
                        [&](const ErrorDelta& x) { w.member("message", x.message); },
                        [&](const ResponseIdDelta& x) { w.member("id", x.id); },
                        [&](const TimingsDelta& x) {
                          w.key("timings");
                          write_json(w, x.timings);
                        },
                        [&](const NoteDelta& x) { w.member("text", x.text); },
                        [&](const BlockStartDelta& x) {
                          w.member("index", x.index);
                          w.member("type", x.type);
                          w.member("id", x.id);
                          w.member("name", x.name);
                        },
                        [&](const CitationDelta& x) {
                          w.member("index", x.index);
                          w.member("cited_text", x.cited_text);
                          w.member("url", x.url);
                          w.member("title", x.title);
                        },
                        [&](const ToolResultDelta& x) {
                          w.member("index", x.index);
                          w.member("tool_use_id", x.tool_use_id);
                          w.member("content", x.content);
                        },
                        [&](const AudioDelta& x) {
                          w.member("bytes", x.bytes);
                          w.member("seconds", x.seconds);
                        }},
             d);
  w.end_object();
}

// Builds the text in a local string through a writer bound to it; indented selects the two-space
// layout instead of the compact one.
std::string to_json(const Delta& d, bool indented) {
  std::string out;
  json::Writer w(out, indented);
  write_json(w, d);
  return out;
}

}  // namespace vantora::decode
