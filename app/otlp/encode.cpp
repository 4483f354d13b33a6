/*
 * Encodes spans as OTLP trace exports, derives GenAI histograms from them for OTLP metric exports,
 * and writes each in protobuf and in OTLP/JSON. It also reads the partial-success part of a
 * collector's reply. metrics_for folds spans into three histograms through point_attributes and
 * observe; metrics_protobuf and metrics_json then encode those histograms, while traces_protobuf
 * and traces_json encode the spans directly. All four exports share one resource built by
 * resource_attributes and one scope named kScopeName. read_partial_success parses a reply in
 * either encoding, and gzip compresses a body.
 */
#include "app/otlp/encode.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>

#include <zlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "json/writer.hpp"
#include "proto/collector.pb.h"

namespace vantora::app::otlp {

namespace {

namespace pc = opentelemetry::proto::common::v1;
namespace pt = opentelemetry::proto::trace::v1;

// Used as the scope name in every export, protobuf and JSON alike.
constexpr std::string_view kScopeName = "vantora";

// Sets exactly one field of the AnyValue, chosen by the alternative the Value holds; a string list
// becomes an array value of string entries.
void set_value(pc::AnyValue* out, const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    out->set_string_value(*s);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    out->set_bool_value(*b);
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    out->set_int_value(*i);
  } else if (const auto* d = std::get_if<double>(&v)) {
    out->set_double_value(*d);
  } else if (const auto* list = std::get_if<std::vector<std::string>>(&v)) {
    auto* array = out->mutable_array_value();
    for (const auto& item : *list)
      array->add_values()->set_string_value(item);
  }
}

// A template over the repeated KeyValue field, so resource, span, event and data-point attributes
// share it; order and duplicate keys are kept as given.
template <class Repeated>
void add_attributes(Repeated* out, const Attributes& attrs) {
  for (const auto& a : attrs) {
    auto* kv = out->Add();
    kv->set_key(a.key);
    set_value(kv->mutable_value(), a.value);
  }
}

// Every export carries these four attributes; only the service name and the version vary, both
// taken from the sender.
Attributes resource_attributes(const Sender& sender) {
  return {{"service.name", sender.service_name},
          {"telemetry.sdk.name", std::string("vantora")},
          {"telemetry.sdk.language", std::string("cpp")},
          {"telemetry.sdk.version", sender.version}};
}

// The JSON twin of set_value. The int is written as a string, as ProtoJSON writes 64-bit integers:
// 42 becomes {"intValue":"42"}.
void write_value(json::Writer& w, const Value& v) {
  w.begin_object();
  if (const auto* s = std::get_if<std::string>(&v)) {
    w.member("stringValue", *s);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    w.member("boolValue", *b);
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    w.member("intValue", std::to_string(*i));
  } else if (const auto* d = std::get_if<double>(&v)) {
    w.member("doubleValue", *d);
  } else if (const auto* list = std::get_if<std::vector<std::string>>(&v)) {
    w.key("arrayValue");
    w.begin_object();
    w.key("values");
    w.begin_array();
    for (const auto& item : *list) {
      w.begin_object();
      w.member("stringValue", item);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_object();
}

void write_attributes(json::Writer& w, const Attributes& attrs) {
  w.key("attributes");
  w.begin_array();
  for (const auto& a : attrs) {
    w.begin_object();
    w.member("key", a.key);
    w.key("value");
    write_value(w, a.value);
    w.end_object();
  }
  w.end_array();
}

// The start of one resource's entry in OTLP/JSON: the resource, then the one
// scope list (`scope_list`: "scopeSpans" or "scopeMetrics") opened with its
// scope and schema; the caller writes the signal's own array next.
void write_resource_and_scope(json::Writer& w, const Sender& sender, std::string_view scope_list) {
  // Leaves open the scope_list array and its one object; the caller closes both after its signal
  // array, then closes the resource entry.
  w.key("resource");
  w.begin_object();
  write_attributes(w, resource_attributes(sender));
  w.end_object();
  w.key(scope_list);
  w.begin_array();
  w.begin_object();
  w.key("scope");
  w.begin_object();
  w.member("name", kScopeName);
  w.member("version", sender.version);
  w.end_object();
  w.member("schemaUrl", kSchemaUrl);
}

// The attributes a metric point is grouped by, taken from the span.
Attributes point_attributes(const Span& s) {
  // Keys are copied in this fixed order and missing ones are skipped, so two spans with the same
  // values build equal vectors and observe puts them in one point.
  Attributes out;
  for (const char* key : {"gen_ai.operation.name", "gen_ai.provider.name", "gen_ai.request.model",
                          "gen_ai.response.model", "server.address", "server.port", "error.type"}) {
    if (const Value* v = s.find(key)) out.push_back({key, *v});
  }
  return out;
}

void observe(Histogram& h, const Attributes& attrs, double value) {
  // Points are matched by whole attribute vectors, order included, with a linear search.
  auto it = std::find_if(h.points.begin(), h.points.end(),
                         [&](const HistogramPoint& p) { return p.attributes == attrs; });
  if (it == h.points.end()) {
    HistogramPoint p;
    p.attributes = attrs;
    // One count per bound plus one for values above the last bound; the first value seeds min and
    // max.
    p.bucket_counts.assign(h.bounds.size() + 1, 0);
    p.min = value;
    p.max = value;
    h.points.push_back(std::move(p));
    it = std::prev(h.points.end());
  }
  ++it->count;
  it->sum += value;
  it->min = std::min(it->min, value);
  it->max = std::max(it->max, value);
  // lower_bound picks the first bound not below the value, so a bucket's upper bound is inclusive:
  // with seconds_bounds, 0.08 and 0.05 both land in bucket 3, and 100 lands in bucket 14, the
  // overflow.
  const auto bucket = std::lower_bound(h.bounds.begin(), h.bounds.end(), value) - h.bounds.begin();
  ++it->bucket_counts[static_cast<std::size_t>(bucket)];
}

// Fourteen bounds doubling from 0.01 s to 81.92 s, so fifteen buckets; built once, on first use.
const std::vector<double>& seconds_bounds() {
  static const std::vector<double> b = {0.01, 0.02, 0.04, 0.08,  0.16,  0.32,  0.64,
                                        1.28, 2.56, 5.12, 10.24, 20.48, 40.96, 81.92};
  return b;
}

// Fourteen bounds, powers of four from 1 to 67108864.
const std::vector<double>& token_bounds() {
  static const std::vector<double> b = {1,     4,     16,     64,      256,     1024,     4096,
                                        16384, 65536, 262144, 1048576, 4194304, 16777216, 67108864};
  return b;
}

template <class Repeated>
void add_points(Repeated* out, const Histogram& h, std::uint64_t start, std::uint64_t time) {
  // Every point gets the same start and end time and its own copy of the histogram's bounds.
  for (const auto& p : h.points) {
    auto* dp = out->Add();
    add_attributes(dp->mutable_attributes(), p.attributes);
    dp->set_start_time_unix_nano(start);
    dp->set_time_unix_nano(time);
    dp->set_count(p.count);
    dp->set_sum(p.sum);
    dp->set_min(p.min);
    dp->set_max(p.max);
    for (auto c : p.bucket_counts)
      dp->add_bucket_counts(c);
    for (auto b : h.bounds)
      dp->add_explicit_bounds(b);
  }
}

}  // namespace

// Duration comes from each span's start and end in nanoseconds, divided by 1e9: a span 1.5e9 ns
// long records 1.5 s, which falls in seconds bucket 8 (up to 2.56). Token usage is split into
// input and output, and time to first chunk is counted only for streamed requests.
std::vector<Histogram> metrics_for(const std::vector<Span>& spans) {
  Histogram duration{
      "gen_ai.client.operation.duration", "s", "GenAI operation duration.", seconds_bounds(), {}};
  Histogram tokens{"gen_ai.client.token.usage",
                   "{token}",
                   "Number of input and output tokens used.",
                   token_bounds(),
                   {}};
  Histogram first{"gen_ai.client.operation.time_to_first_chunk",
                  "s",
                  "Time to receive the first chunk in a streaming operation.",
                  seconds_bounds(),
                  {}};
  for (const auto& s : spans) {
    const Attributes attrs = point_attributes(s);
    observe(duration, attrs, static_cast<double>(s.end_unix_nano - s.start_unix_nano) / 1e9);
    for (const auto& [key, type] : {std::pair{"gen_ai.usage.input_tokens", "input"},
                                    std::pair{"gen_ai.usage.output_tokens", "output"}}) {
      // A token count held as anything but an int64 is skipped; its point keeps the span's
      // attributes plus gen_ai.token.type.
      if (const auto* n = s.find(key); n && std::holds_alternative<std::int64_t>(*n)) {
        Attributes with_type = attrs;
        with_type.push_back({"gen_ai.token.type", std::string(type)});
        observe(tokens, with_type, static_cast<double>(std::get<std::int64_t>(*n)));
      }
    }
    const auto* stream = s.find("gen_ai.request.stream");
    const auto* ttfc = s.find("gen_ai.response.time_to_first_chunk");
    // Counted only when the stream flag is a bool that is true and the time is a double; a missing
    // or differently typed attribute skips it.
    if (stream && std::get_if<bool>(stream) && std::get<bool>(*stream) && ttfc &&
        std::holds_alternative<double>(*ttfc)) {
      observe(first, attrs, std::get<double>(*ttfc));
    }
  }
  std::vector<Histogram> out;
  for (auto* h : {&duration, &tokens, &first}) {
    // Histograms with no points are left out, so an empty span list yields an empty vector; the
    // rest keep the order duration, tokens, first chunk.
    if (!h->points.empty()) out.push_back(std::move(*h));
  }
  return out;
}

std::string metrics_protobuf(const Sender& sender, const std::vector<Histogram>& metrics,
                             std::uint64_t start_unix_nano, std::uint64_t time_unix_nano) {
  namespace pm = opentelemetry::proto::metrics::v1;
  opentelemetry::proto::collector::v1::ExportMetricsServiceRequest request;
  // One resource and one scope hold all the metrics.
  auto* rm = request.add_resource_metrics();
  add_attributes(rm->mutable_resource()->mutable_attributes(), resource_attributes(sender));
  auto* sm = rm->add_scope_metrics();
  sm->mutable_scope()->set_name(std::string(kScopeName));
  sm->mutable_scope()->set_version(sender.version);
  sm->set_schema_url(std::string(kSchemaUrl));
  for (const auto& h : metrics) {
    auto* m = sm->add_metrics();
    m->set_name(h.name);
    m->set_unit(h.unit);
    m->set_description(h.description);
    auto* hist = m->mutable_histogram();
    // Each point counts only what falls between the two timestamps passed in, and every point
    // shares them.
    hist->set_aggregation_temporality(pm::AGGREGATION_TEMPORALITY_DELTA);
    add_points(hist->mutable_data_points(), h, start_unix_nano, time_unix_nano);
  }
  return request.SerializeAsString();
}

std::string metrics_json(const Sender& sender, const std::vector<Histogram>& metrics,
                         std::uint64_t start_unix_nano, std::uint64_t time_unix_nano) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("resourceMetrics");
  w.begin_array();
  w.begin_object();
  write_resource_and_scope(w, sender, "scopeMetrics");
  w.key("metrics");
  w.begin_array();
  for (const auto& h : metrics) {
    w.begin_object();
    w.member("name", h.name);
    w.member("unit", h.unit);
    w.member("description", h.description);
    w.key("histogram");
    w.begin_object();
    w.member("aggregationTemporality", 1);  // DELTA
    w.key("dataPoints");
    w.begin_array();
    for (const auto& p : h.points) {
      w.begin_object();
      write_attributes(w, p.attributes);
      w.member("startTimeUnixNano", std::to_string(start_unix_nano));
      w.member("timeUnixNano", std::to_string(time_unix_nano));
      // Counts and timestamps are 64-bit fields in OTLP, so ProtoJSON writes them as strings; sum,
      // min, max and the bounds stay numbers.
      w.member("count", std::to_string(p.count));
      w.member("sum", p.sum);
      w.member("min", p.min);
      w.member("max", p.max);
      w.key("bucketCounts");
      w.begin_array();
      for (auto c : p.bucket_counts)
        w.string(std::to_string(c));
      w.end_array();
      w.key("explicitBounds");
      w.begin_array();
      for (auto b : h.bounds)
        w.number(b);
      w.end_array();
      w.end_object();
    }
    w.end_array();
    w.end_object();
    w.end_object();
  }
  // Closes, in turn, the metrics array, the scope object and scope list opened by
  // write_resource_and_scope, the resource entry, resourceMetrics and the root.
  w.end_array();
  w.end_object();
  w.end_array();
  w.end_object();
  w.end_array();
  w.end_object();
  return out;
}

std::string traces_protobuf(const Sender& sender, const std::vector<Span>& spans) {
  opentelemetry::proto::collector::v1::ExportTraceServiceRequest request;
  auto* rs = request.add_resource_spans();
  add_attributes(rs->mutable_resource()->mutable_attributes(), resource_attributes(sender));
  auto* ss = rs->add_scope_spans();
  ss->mutable_scope()->set_name(std::string(kScopeName));
  ss->mutable_scope()->set_version(sender.version);
  ss->set_schema_url(std::string(kSchemaUrl));
  for (const auto& s : spans) {
    auto* out = ss->add_spans();
    // Ids go in as raw bytes, at whatever length the span holds.
    out->set_trace_id(s.trace_id.data(), s.trace_id.size());
    out->set_span_id(s.span_id.data(), s.span_id.size());
    // Trace state and parent are set only when present, so a root span carries no parent id.
    if (!s.trace_state.empty()) out->set_trace_state(s.trace_state);
    if (s.parent_span_id)
      out->set_parent_span_id(s.parent_span_id->data(), s.parent_span_id->size());
    out->set_flags(s.flags);
    out->set_name(s.name);
    // Every span is reported as a client span.
    out->set_kind(pt::Span::SPAN_KIND_CLIENT);
    out->set_start_time_unix_nano(s.start_unix_nano);
    out->set_end_time_unix_nano(s.end_unix_nano);
    add_attributes(out->mutable_attributes(), s.attributes);
    for (const auto& ev : s.events) {
      auto* e = out->add_events();
      e->set_time_unix_nano(ev.time_unix_nano);
      e->set_name(ev.name);
      add_attributes(e->mutable_attributes(), ev.attributes);
    }
    // Without an error, the status keeps its default, unset code.
    if (s.error) {
      out->mutable_status()->set_code(pt::Status::STATUS_CODE_ERROR);
      out->mutable_status()->set_message(s.status_message);
    }
  }
  return request.SerializeAsString();
}

std::string traces_json(const Sender& sender, const std::vector<Span>& spans) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("resourceSpans");
  w.begin_array();
  w.begin_object();
  write_resource_and_scope(w, sender, "scopeSpans");
  w.key("spans");
  w.begin_array();
  for (const auto& s : spans) {
    w.begin_object();
    // OTLP/JSON carries ids as hex strings, not as the base64 that ProtoJSON uses for bytes.
    w.member("traceId", hex(s.trace_id.data(), s.trace_id.size()));
    w.member("spanId", hex(s.span_id.data(), s.span_id.size()));
    if (!s.trace_state.empty()) w.member("traceState", s.trace_state);
    if (s.parent_span_id) {
      w.member("parentSpanId", hex(s.parent_span_id->data(), s.parent_span_id->size()));
    }
    w.member("flags", s.flags);
    w.member("name", s.name);
    w.member("kind", 3);  // SPAN_KIND_CLIENT
    w.member("startTimeUnixNano", std::to_string(s.start_unix_nano));
    w.member("endTimeUnixNano", std::to_string(s.end_unix_nano));
    write_attributes(w, s.attributes);
    // The events array is written even when empty, unlike the optional fields above.
    w.key("events");
    w.begin_array();
    for (const auto& ev : s.events) {
      w.begin_object();
      w.member("timeUnixNano", std::to_string(ev.time_unix_nano));
      w.member("name", ev.name);
      write_attributes(w, ev.attributes);
      w.end_object();
    }
    w.end_array();
    w.key("status");
    // An empty status object stands for a span without error.
    w.begin_object();
    if (s.error) {
      w.member("code", 2);  // STATUS_CODE_ERROR
      w.member("message", s.status_message);
    }
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.end_array();
  w.end_object();
  w.end_array();
  w.end_object();
  return out;
}

namespace {

// A member by either of its names in OTLP/JSON.
const boost::json::value* member(const boost::json::object& o, std::string_view camel,
                                 std::string_view snake) {
  // camelCase wins when a reply has both spellings.
  if (const auto* v = o.if_contains(camel)) return v;
  return o.if_contains(snake);
}

// nullopt means the reply could not be read: it is not JSON or not an object, its partialSuccess
// is not an object, or the rejected count has another type or is a string that is not wholly a
// number. A missing or null partialSuccess is full success, returned as a default PartialSuccess.
std::optional<PartialSuccess> partial_from_json(std::string_view body, bool metrics) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  PartialSuccess out;
  const auto* partial = member(v.get_object(), "partialSuccess", "partial_success");
  if (partial == nullptr || partial->is_null()) return out;
  if (!partial->is_object()) return std::nullopt;
  const auto& p = partial->get_object();
  const auto* rejected = metrics ? member(p, "rejectedDataPoints", "rejected_data_points")
                                 : member(p, "rejectedSpans", "rejected_spans");
  if (rejected != nullptr) {
    if (rejected->is_int64()) {
      out.rejected = rejected->get_int64();
    } else if (rejected->is_uint64()) {
      // Clamped to INT64_MAX before the signed cast.
      out.rejected =
          static_cast<std::int64_t>(std::min<std::uint64_t>(rejected->get_uint64(), INT64_MAX));
    } else if (rejected->is_string()) {
      const auto& t = rejected->get_string();
      // The whole string must parse: "12" gives 12, and "12x" gives nullopt.
      const auto [end, err] = std::from_chars(t.data(), t.data() + t.size(), out.rejected);
      if (err != std::errc{} || end != t.data() + t.size()) return std::nullopt;
    } else if (!rejected->is_null()) {
      return std::nullopt;
    }
  }
  if (const auto* m = member(p, "errorMessage", "error_message"); m != nullptr && m->is_string())
    out.message = std::string(m->get_string());
  // A negative count is reported as 0.
  out.rejected = std::max<std::int64_t>(out.rejected, 0);
  return out;
}

}  // namespace

std::optional<PartialSuccess> read_partial_success(std::string_view body, bool json, bool metrics) {
  // An empty reply body counts as full success.
  if (body.empty()) return PartialSuccess{};
  if (json) return partial_from_json(body, metrics);
  PartialSuccess out;
  // ParseFromArray takes an int length, so the size is clamped to INT32_MAX first.
  const int size = static_cast<int>(std::min<std::size_t>(body.size(), INT32_MAX));
  if (metrics) {
    opentelemetry::proto::collector::v1::ExportMetricsServiceResponse r;
    if (!r.ParseFromArray(body.data(), size)) return std::nullopt;
    out.rejected = r.partial_success().rejected_data_points();
    out.message = r.partial_success().error_message();
  } else {
    opentelemetry::proto::collector::v1::ExportTraceServiceResponse r;
    if (!r.ParseFromArray(body.data(), size)) return std::nullopt;
    out.rejected = r.partial_success().rejected_spans();
    out.message = r.partial_success().error_message();
  }
  out.rejected = std::max<std::int64_t>(out.rejected, 0);
  return out;
}

std::string gzip(std::string_view bytes) {
  z_stream z{};
  // 15 window bits + 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib could not start");
  }
  // Sized from deflateBound plus slack, so that one deflate call with Z_FINISH can finish the
  // stream.
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // total_out is read before deflateEnd frees the stream; any result other than Z_STREAM_END
  // throws after the stream is freed.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("zlib could not compress");
  return out;
}

}  // namespace vantora::app::otlp
