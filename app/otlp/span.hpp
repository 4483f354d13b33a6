#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <functional>

namespace vantora::store {
struct Exchange;
struct Summary;
}  // namespace vantora::store

// One ended exchange as an OpenTelemetry span with the GenAI semantic
// conventions (release kSemconvVersion), before it is encoded for the wire.
namespace vantora::app::otlp {

// The release of the OpenTelemetry semantic conventions the attribute names
// and values follow.
inline constexpr std::string_view kSemconvVersion = "1.41.0";
inline constexpr std::string_view kSchemaUrl = "https://opentelemetry.io/schemas/1.41.0";

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

// An attribute value: OTLP's string, bool, int, double or string array.
using Value = std::variant<std::string, bool, std::int64_t, double, std::vector<std::string>>;

struct Attribute {
  std::string key;
  Value value;

  bool operator==(const Attribute&) const = default;
};

using Attributes = std::vector<Attribute>;

struct SpanEvent {
  std::uint64_t time_unix_nano = 0;
  std::string name;
  Attributes attributes;

  bool operator==(const SpanEvent&) const = default;
};

struct Span {
  TraceId trace_id{};
  SpanId span_id{};
  std::optional<SpanId> parent_span_id;  // set when the request carried a valid traceparent
  std::string trace_state;               // the request's tracestate, as received
  std::uint32_t flags = 0;               // W3C trace flags of the parent (sampled = 1)
  std::string name;                      // "{operation} {model}", or the operation alone
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  Attributes attributes;
  std::vector<SpanEvent> events;  // one per tool call
  bool error = false;             // status ERROR; otherwise UNSET
  std::string status_message;     // set with error

  // The attribute with this key, or null.
  const Value* find(std::string_view key) const;
};

// What the user chose to send.
struct SpanOptions {
  bool content = false;  // prompts, answers and tool definitions as JSON strings
  bool usage = true;     // the gen_ai.usage.* attributes
  // What an exchange cost in US dollars, for vantora.cost.usd; empty or
  // nothing: no cost attribute.
  std::function<std::optional<double>(const store::Summary&)> cost;
};

// Fresh random ids for a span; the trace id is used only when the request
// did not name a parent.
struct FreshIds {
  TraceId trace_id{};
  SpanId span_id{};
};

// Fresh ids from a random source (never all zero).
FreshIds random_ids();

// The span of an ended exchange, or nothing for an exchange that is not an
// LLM call (no known endpoint and nothing decoded) or that the proxy refused.
// Pure: the same record, options and ids give the same span.
std::optional<Span> span_for(const store::Exchange& e, const SpanOptions& options,
                             const FreshIds& ids);

// The well-known provider name for an upstream host and request path
// ("openai", "anthropic", "gcp.gemini", ...), or nothing.
std::optional<std::string> provider_name(std::string_view host, std::string_view path);

// The operation of an endpoint: "chat", "generate_content",
// "text_completion", "embeddings", or nothing.
std::optional<std::string> operation_name(std::string_view path);

// Lower-case hex of bytes, as OTLP/JSON writes ids.
std::string hex(const std::uint8_t* bytes, std::size_t n);

}  // namespace vantora::app::otlp
