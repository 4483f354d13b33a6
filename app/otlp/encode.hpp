#pragma once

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

// gzip of `bytes` (RFC 1952), as sent with Content-Encoding: gzip.
std::string gzip(std::string_view bytes);

}  // namespace vantora::app::otlp
