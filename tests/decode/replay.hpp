#pragma once

// Replays a raw response body the way the recorder does: server-sent events
// (".sse"), newline-delimited JSON (".ndjson"), binary event-stream
// messages (".eventstream"), one JSON array streamed element by element
// (".jsonarray") or one whole JSON body (".json"), decoding every event and folding the
// deltas into a message.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "decode/assembled.hpp"
#include "decode/stream.hpp"
#include "support/files.hpp"

namespace vantora::decode::testing {

enum class Format { sse, ndjson, eventstream, jsonarray, whole };

inline Format format_of(const std::filesystem::path& p) {
  if (p.extension() == ".sse") return Format::sse;
  if (p.extension() == ".ndjson") return Format::ndjson;
  if (p.extension() == ".eventstream") return Format::eventstream;
  if (p.extension() == ".jsonarray") return Format::jsonarray;
  return Format::whole;
}

struct Replay {
  std::vector<Delta> deltas;
  Assembled assembled;
  std::size_t events = 0;
};

inline StreamFormat stream_format(Format f) {
  switch (f) {
    case Format::sse:
      return StreamFormat::Sse;
    case Format::ndjson:
      return StreamFormat::Ndjson;
    case Format::eventstream:
      return StreamFormat::EventStream;
    case Format::jsonarray:
      return StreamFormat::JsonArray;
    case Format::whole:
      break;
  }
  return StreamFormat::Whole;
}

// Feeds `chunks` in order through the stream decoder, then ends the body.
inline Replay replay(Format format, const std::vector<std::string_view>& chunks) {
  Replay r;
  StreamDecoder stream(stream_format(format));
  const auto count = [&](std::string_view) { ++r.events; };
  for (std::string_view chunk : chunks)
    stream.push(chunk, r.deltas, count);
  stream.finish(r.deltas, count);
  for (const Delta& d : r.deltas)
    r.assembled.apply(d);
  return r;
}

using vantora::test::read_file;

inline std::filesystem::path streams_dir() {
  return std::filesystem::path(VANTORA_TEST_DATA) / "streams";
}

// Every raw body fixture (not the expected ".assembled.json" files), sorted.
inline std::vector<std::filesystem::path> body_fixtures() {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(streams_dir())) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".assembled.json")) continue;
    out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vantora::decode::testing
