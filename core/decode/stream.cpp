/*
 * Picks the body's split from its content type, checked in order: SSE, Bedrock event-stream, then
 * ndjson names. A JSON or empty type on a streamGenerateContent path without alt=sse is JsonArray;
 * everything else is Whole.
 */
#include "decode/stream.hpp"

namespace vantora::decode {

StreamFormat format_for(std::string_view content_type, std::string_view path) {
  if (content_type.find("text/event-stream") != std::string_view::npos) return StreamFormat::Sse;
  if (content_type.find("application/vnd.amazon.eventstream") != std::string_view::npos) {
    return StreamFormat::EventStream;
  }
  for (std::string_view nd : {"ndjson", "jsonl", "jsonlines"}) {
    if (content_type.find(nd) != std::string_view::npos) return StreamFormat::Ndjson;
  }
  const bool json = content_type.empty() || content_type.find("json") != std::string_view::npos;
  if (json && path.find(":streamGenerateContent") != std::string_view::npos &&
      path.find("alt=sse") == std::string_view::npos) {
    return StreamFormat::JsonArray;
  }
  return StreamFormat::Whole;
}

}  // namespace vantora::decode
