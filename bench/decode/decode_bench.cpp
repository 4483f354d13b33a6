// Split + parse + decode + assemble over the fixture streams, the work the
// recorder does for every proxied chunk. Each stream is fed in chunks of
// kChunkBytes, the same chunking the JavaScript baseline (baseline.mjs) gets.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "decode/assembled.hpp"
#include "decode/stream.hpp"

namespace {

using namespace vantora;

constexpr std::size_t kChunkBytes = 512;

struct Stream {
  std::string name;
  decode::StreamFormat format = decode::StreamFormat::Sse;
  std::string body;
  std::vector<std::string_view> chunks;
};

std::string read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void cut_in_chunks(Stream& s) {
  const std::string_view b = s.body;
  for (std::size_t at = 0; at < b.size(); at += kChunkBytes)
    s.chunks.push_back(b.substr(at, kChunkBytes));
}

std::vector<Stream> load_streams() {
  std::vector<Stream> out;
  for (const auto& entry : std::filesystem::directory_iterator(VANTORA_STREAMS)) {
    const auto ext = entry.path().extension();
    if (ext != ".sse" && ext != ".ndjson") continue;
    Stream s;
    s.name = entry.path().filename().string();
    s.format = ext == ".sse" ? decode::StreamFormat::Sse : decode::StreamFormat::Ndjson;
    s.body = read_whole(entry.path());
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(),
            [](const Stream& a, const Stream& b) { return a.name < b.name; });
  for (Stream& s : out)
    cut_in_chunks(s);
  return out;
}

// The OpenAI chat fixture and the same stream as a Bedrock ConverseStream,
// event for event and nearly byte for byte (scripts/fixtures/bedrock.mjs
// writes it): the two framings and readers side by side.
std::vector<Stream> load_framings() {
  std::vector<Stream> out(2);
  out[0].name = "openai_chat.sse";
  out[0].body = read_whole(std::filesystem::path(VANTORA_STREAMS) / "openai_chat.sse");
  out[1].name = "bedrock_chat.eventstream";
  out[1].format = decode::StreamFormat::EventStream;
  out[1].body = read_whole(std::filesystem::path(VANTORA_BENCH_STREAMS) / "bedrock_chat.eventstream");
  for (Stream& s : out)
    cut_in_chunks(s);
  return out;
}

// One exchange through the recorder's stream decoder, the assembled message
// updated after every chunk; returns the number of events (SSE events or
// JSON lines, or event-stream messages).
std::size_t run_stream(const Stream& s, decode::Assembled& assembled) {
  decode::StreamDecoder stream(s.format);
  std::vector<decode::Delta> deltas;
  std::size_t events = 0;
  const auto count = [&](std::string_view) { ++events; };
  const auto take = [&] {
    for (const decode::Delta& d : deltas)
      assembled.apply(d);
    deltas.clear();
  };
  for (std::string_view chunk : s.chunks) {
    stream.push(chunk, deltas, count);
    take();
  }
  stream.finish(deltas, count);
  take();
  return events;
}

void bench_streams(benchmark::State& state, const std::vector<Stream>& streams) {
  std::size_t bytes = 0;
  std::size_t events = 0;
  for (auto _ : state) {
    for (const Stream& s : streams) {
      decode::Assembled assembled;
      events += run_stream(s, assembled);
      bytes += s.body.size();
      benchmark::DoNotOptimize(assembled);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<Stream> streams = load_streams();
  static const std::vector<Stream> framings = load_framings();
  if (streams.empty() || framings[0].body.empty() || framings[1].body.empty()) return 1;
  // Rates are per CPU second (Google Benchmark's default), as the JavaScript
  // baseline measures them, so that other load on the machine counts less.
  benchmark::RegisterBenchmark("decode/all",
                               [](benchmark::State& st) { bench_streams(st, streams); });
  for (const Stream& s : streams) {
    benchmark::RegisterBenchmark(("decode/" + s.name).c_str(), [&s](benchmark::State& st) {
      bench_streams(st, std::vector<Stream>{s});
    });
  }
  for (const Stream& s : framings) {
    benchmark::RegisterBenchmark(("framing/" + s.name).c_str(), [&s](benchmark::State& st) {
      bench_streams(st, std::vector<Stream>{s});
    });
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
