#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/otlp/span.hpp"

// A batch of spans as the body of an OTLP/HTTP trace export.
namespace vantora::app::otlp {

// Who sends: the resource and scope every batch carries.
struct Sender {
  std::string service_name = "vantora";
  std::string version;  // the program's version, for the scope
};

// ExportTraceServiceRequest in protobuf's binary form.
std::string traces_protobuf(const Sender& sender, const std::vector<Span>& spans);

// The same request in OTLP/JSON: ids in lower-case hex, enums as integers,
// 64-bit integers as strings.
std::string traces_json(const Sender& sender, const std::vector<Span>& spans);

// One histogram point: the values of one attribute set over a batch.
struct HistogramPoint {
  Attributes attributes;
  std::uint64_t count = 0;
  double sum = 0;
  double min = 0;
  double max = 0;
  std::vector<std::uint64_t> bucket_counts;  // bounds.size() + 1 of them
};

struct Histogram {
  std::string name;
  std::string unit;
  std::string description;
  std::vector<double> bounds;
  std::vector<HistogramPoint> points;
};

// The GenAI client instruments over a batch of spans (delta temporality):
// gen_ai.client.operation.duration, gen_ai.client.token.usage (by
// gen_ai.token.type) and, for streamed calls,
// gen_ai.client.operation.time_to_first_chunk. Instruments without a value
// are left out.
std::vector<Histogram> metrics_for(const std::vector<Span>& spans);

// ExportMetricsServiceRequest in protobuf's binary form and in OTLP/JSON;
// the points cover [start_unix_nano, time_unix_nano].
std::string metrics_protobuf(const Sender& sender, const std::vector<Histogram>& metrics,
                             std::uint64_t start_unix_nano, std::uint64_t time_unix_nano);
std::string metrics_json(const Sender& sender, const std::vector<Histogram>& metrics,
                         std::uint64_t start_unix_nano, std::uint64_t time_unix_nano);

// What a receiver's answer says it did not take (partial_success of
// ExportTraceServiceResponse or ExportMetricsServiceResponse): spans or data
// points rejected, and the receiver's message. Both empty: all were taken.
struct PartialSuccess {
  std::int64_t rejected = 0;  // never negative
  std::string message;

  bool operator==(const PartialSuccess&) const = default;
};

// Reads the partial_success of a 2xx answer's body, in protobuf's binary
// form or, with `json`, in OTLP/JSON (lowerCamelCase or snake_case member
// names, the count as a number or a string). `metrics` reads
// rejected_data_points instead of rejected_spans. An empty body is full
// success; nothing when the body cannot be read.
std::optional<PartialSuccess> read_partial_success(std::string_view body, bool json, bool metrics);

// gzip of `bytes` (RFC 1952), as sent with Content-Encoding: gzip.
std::string gzip(std::string_view bytes);

}  // namespace vantora::app::otlp
