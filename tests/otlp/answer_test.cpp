// What a receiver's 2xx answer says it rejected, in either form.
#include <gtest/gtest.h>

#include "app/otlp/encode.hpp"
#include "proto/collector.pb.h"

namespace vantora::app::otlp {
namespace {

// Builds a serialized protobuf trace response whose partial_success carries the given count and
// message.
std::string trace_answer(std::int64_t rejected, const std::string& message) {
  opentelemetry::proto::collector::v1::ExportTraceServiceResponse r;
  r.mutable_partial_success()->set_rejected_spans(rejected);
  r.mutable_partial_success()->set_error_message(message);
  return r.SerializeAsString();
}

// This is the metrics counterpart: the count goes into rejected_data_points rather than
// rejected_spans.
std::string metrics_answer(std::int64_t rejected, const std::string& message) {
  opentelemetry::proto::collector::v1::ExportMetricsServiceResponse r;
  r.mutable_partial_success()->set_rejected_data_points(rejected);
  r.mutable_partial_success()->set_error_message(message);
  return r.SerializeAsString();
}

TEST(PartialSuccess, ReadInEitherFormOrNotAtAll) {
  struct Case {
    const char* what;
    std::string body;
    bool json;
    bool metrics;
    std::optional<PartialSuccess> expected;
  };
  // json selects the JSON or protobuf reader, and metrics selects the points count over the spans
  // count. Empty bodies and zero counts give an empty PartialSuccess, as does a negative count.
  // JSON accepts camelCase or snake_case keys and a count given as a string or a number. A count
  // that is not a number, or a body that does not parse, gives nullopt.
  const Case cases[] = {
      {"empty body", "", false, false, PartialSuccess{}},
      {"protobuf spans", trace_answer(3, "too big"), false, false, PartialSuccess{3, "too big"}},
      {"protobuf points", metrics_answer(7, "bad unit"), false, true,
       PartialSuccess{7, "bad unit"}},
      {"protobuf without partial_success", trace_answer(0, ""), false, false, PartialSuccess{}},
      {"json camel, count as a string",
       R"({"partialSuccess":{"rejectedSpans":"2","errorMessage":"dropped"}})", true, false,
       PartialSuccess{2, "dropped"}},
      {"json snake, count as a number",
       R"({"partial_success":{"rejected_data_points":5,"error_message":"x"}})", true, true,
       PartialSuccess{5, "x"}},
      {"json of spans read for points", R"({"partialSuccess":{"rejectedSpans":"2"}})", true, true,
       PartialSuccess{}},
      {"json without it", "{}", true, false, PartialSuccess{}},
      {"json negative count", R"({"partialSuccess":{"rejectedSpans":-4}})", true, false,
       PartialSuccess{}},
      {"json count not a number", R"({"partialSuccess":{"rejectedSpans":"many"}})", true, false,
       std::nullopt},
      {"json garbage", "<html>ok</html>", true, false, std::nullopt},
      {"protobuf garbage", "\xff\xff\xff", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_partial_success(c.body, c.json, c.metrics), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace vantora::app::otlp
