#include "decode/stream.hpp"

namespace vantora::decode {

StreamFormat format_for(std::string_view content_type) {
  if (content_type.find("text/event-stream") != std::string_view::npos) return StreamFormat::Sse;
  if (content_type.find("application/vnd.amazon.eventstream") != std::string_view::npos) {
    return StreamFormat::EventStream;
  }
  for (std::string_view nd : {"ndjson", "jsonl", "jsonlines"}) {
    if (content_type.find(nd) != std::string_view::npos) return StreamFormat::Ndjson;
  }
  return StreamFormat::Whole;
}

}  // namespace vantora::decode
