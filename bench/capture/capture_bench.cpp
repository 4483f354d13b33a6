// Exporting a full store: 500 exchanges of 20,000 kept frames each, written
// to a file as a session and as HAR. Prints the time of each export and the
// process's peak resident memory before and after, side by side: exports
// stream one exchange at a time, so the peak should barely move. The
// baseline, run last since a peak never goes down: the same session export
// gathered into one text first and then written, as an export that does not
// stream would.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "app/har.hpp"
#include "app/session.hpp"
#include "store/store.hpp"

namespace {

using namespace vantora;

constexpr std::size_t kExchanges = 500;
constexpr std::size_t kFrames = store::kMaxFrames;

// Peak resident set of this process so far, in MiB (VmHWM).
double peak_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// One streamed exchange as the recorder leaves it: its frames share one
// buffer, as the raw events of a batch do.
store::Exchange exchange(std::uint64_t id) {
  store::Exchange e;
  e.id = id;
  e.started_at = 1'765'000'000'000 + id;
  e.method = "POST";
  e.path = "/openai/v1/chat/completions";
  e.route = "openai";
  e.upstream_url = "https://api.openai.com/v1/chat/completions";
  e.request_headers = {{"content-type", "application/json"}, {"authorization", "••••abcd"}};
  e.request_body =
      R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  e.state = store::State::done;
  e.status = 200;
  e.content_type = "text/event-stream";
  auto text = std::make_shared<std::string>();
  const std::string frame =
      R"(data: {"id":"c","choices":[{"index":0,"delta":{"content":"word "}}]})";
  text->reserve(frame.size() * kFrames);
  for (std::size_t i = 0; i < kFrames; ++i)
    *text += frame;
  std::shared_ptr<const std::string> owner = text;
  e.frames.reserve(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) {
    e.frames.push_back(
        {static_cast<double>(i), store::SharedText(owner, std::string_view(*owner).substr(
                                                              i * frame.size(), frame.size()))});
  }
  e.timing.events = kFrames;
  e.timing.bytes = kFrames * (frame.size() + 2);
  e.timing.ttfb_ms = 120.0;
  e.timing.total_ms = 20'120.0;
  e.assembled.text.reserve(kFrames * 5);
  for (std::size_t i = 0; i < kFrames; ++i)
    e.assembled.text += "word ";
  e.seq = kFrames;
  return e;
}

void run(const char* what, const std::filesystem::path& path,
         const std::function<void(const app::WriteBytes&)>& export_to) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"),
                                                       &std::fclose);
  const double before = peak_mib();
  const auto t0 = std::chrono::steady_clock::now();
  export_to(
      [&](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), file.get()); });
  std::fflush(file.get());
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double after = peak_mib();
  const double size = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  std::printf(
      "%-8s %8.0f MiB written in %6.2f s (%5.0f MiB/s); peak %7.0f MiB before, %7.0f MiB after "
      "(x%.3f)\n",
      what, size, secs, size / secs, before, after, after / before);
  file.reset();
  std::filesystem::remove(path);
}

}  // namespace

int main() {
  auto live = store::Store::create(kExchanges);
  for (std::size_t i = 1; i <= kExchanges; ++i)
    live->insert(exchange(i));
  std::printf("store: %zu exchanges x %zu frames, peak %0.f MiB\n", kExchanges, kFrames,
              peak_mib());
  const app::Source source{live.get(), nullptr, false};
  const auto dir = std::filesystem::temp_directory_path();
  run("session", dir / "vantora-bench-session.json", [&](const app::WriteBytes& sink) {
    (void)app::write_session(source, std::nullopt, app::now_ms(), sink);
  });
  run("HAR", dir / "vantora-bench.har",
      [&](const app::WriteBytes& sink) { (void)app::write_har(source, std::nullopt, sink); });
  run("baseline", dir / "vantora-bench-text.json", [&](const app::WriteBytes& sink) {
    std::string text;
    (void)app::write_session(source, std::nullopt, app::now_ms(),
                             [&](std::string_view piece) { text.append(piece); });
    sink(text);
  });
  return 0;
}
