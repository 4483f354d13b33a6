// What recording costs on the way of every chunk: split, decode, lock, apply,
// unlock, publish; and how much memory a full store of streamed exchanges
// holds.
//
// The stream is a chat-completions answer of 400 server-sent events (about
// 67 KB), one event per chunk, as a provider sends it.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "store/recorder.hpp"
#include "store/store.hpp"

namespace {

using namespace vantora::store;
namespace proxy = vantora::proxy;

std::vector<std::string> make_chunks() {
  std::vector<std::string> chunks;
  chunks.push_back(
      R"(data: {"id":"c1","object":"chat.completion.chunk","model":"gpt-4o-mini","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})"
      "\n\n");
  for (int i = 0; i < 398; ++i) {
    chunks.push_back(
        R"(data: {"id":"c1","object":"chat.completion.chunk","created":1765700000,"model":"gpt-4o-mini","system_fingerprint":"fp_1","choices":[{"index":0,"delta":{"content":" token)" +
        std::to_string(i) + R"("},"logprobs":null,"finish_reason":null}]})" + "\n\n");
  }
  chunks.push_back(
      R"(data: {"id":"c1","object":"chat.completion.chunk","model":"gpt-4o-mini","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":398,"total_tokens":410}})"
      "\n\ndata: [DONE]\n\n");
  return chunks;
}

const std::vector<std::string>& chunks() {
  static const std::vector<std::string> c = make_chunks();
  return c;
}

std::size_t stream_bytes() {
  std::size_t n = 0;
  for (const auto& c : chunks())
    n += c.size();
  return n;
}

proxy::RequestInfo request() {
  proxy::RequestInfo info;
  info.method = "POST";
  info.path = "/openai/v1/chat/completions";
  info.upstream_url = "https://api.openai.com/v1/chat/completions";
  info.headers = {{"content-type", "application/json"}, {"authorization", "••••abcd"}};
  info.body =
      R"({"model":"gpt-4o-mini","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  info.route = "openai";
  return info;
}

void record_one(const std::shared_ptr<Store>& store) {
  auto r = Recorder::start(store, request(), std::chrono::steady_clock::now());
  r.on_headers(200, {{"content-type", "text/event-stream"}});
  for (const auto& c : chunks())
    r.on_chunk(c);
  r.finish(proxy::Outcome::completed());
}

// One stream recorded with nobody subscribed.
void BM_RecordStream(benchmark::State& state) {
  auto store = Store::create(kAppCapacity);
  for (auto _ : state)
    record_one(store);
  state.SetBytesProcessed(state.iterations() * stream_bytes());
  state.SetItemsProcessed(state.iterations() * chunks().size());
}
BENCHMARK(BM_RecordStream);

// The same with a live subscriber that reads every event after each stream.
void BM_RecordStreamSubscribed(benchmark::State& state) {
  auto store = Store::create(kAppCapacity);
  auto sub = store->subscribe();
  std::size_t events = 0;
  for (auto _ : state) {
    record_one(store);
    while (sub.try_recv())
      ++events;
  }
  state.SetBytesProcessed(state.iterations() * stream_bytes());
  state.SetItemsProcessed(state.iterations() * chunks().size());
  state.counters["events_per_stream"] =
      static_cast<double>(events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RecordStreamSubscribed);

// The same, and every event written as JSON the way the application's event
// pump sends a batch to the window.
void BM_RecordStreamDrainedToJson(benchmark::State& state) {
  auto store = Store::create(kAppCapacity);
  auto sub = store->subscribe();
  std::vector<EventPtr> batch;
  std::size_t bytes = 0;
  for (auto _ : state) {
    record_one(store);
    batch.clear();
    while (auto r = sub.try_recv()) {
      if (auto* e = std::get_if<EventPtr>(&*r)) batch.push_back(std::move(*e));
    }
    bytes += to_json(batch).size();
  }
  state.SetBytesProcessed(state.iterations() * stream_bytes());
  state.SetItemsProcessed(state.iterations() * chunks().size());
  state.counters["json_bytes_per_stream"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RecordStreamDrainedToJson);

// Several recorders at once on one store: the cost of the shared lock.
void BM_RecordConcurrently(benchmark::State& state) {
  static std::shared_ptr<Store> store;
  if (state.thread_index() == 0) store = Store::create(kAppCapacity);
  for (auto _ : state)
    record_one(store);
  state.SetBytesProcessed(state.iterations() * stream_bytes());
  state.SetItemsProcessed(state.iterations() * chunks().size());
}
BENCHMARK(BM_RecordConcurrently)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// A full store: 500 streamed exchanges, then the process's peak resident set.
void BM_FullStore(benchmark::State& state) {
  for (auto _ : state) {
    auto store = Store::create(kAppCapacity);
    for (std::uint64_t i = 0; i < kAppCapacity; ++i)
      record_one(store);
    benchmark::DoNotOptimize(store->list().size());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["stream_kib"] = static_cast<double>(stream_bytes()) / 1024.0;
}
BENCHMARK(BM_FullStore)->Iterations(1)->Unit(benchmark::kMillisecond);

// What the window's commands hold the store's lock for (recorders wait that
// long): the list of a full store, and one exchange of 20,000 frames.
void BM_ListFullStore(benchmark::State& state) {
  auto store = Store::create(kAppCapacity);
  for (std::uint64_t i = 0; i < kAppCapacity; ++i)
    record_one(store);
  for (auto _ : state)
    benchmark::DoNotOptimize(store->list().size());
}
BENCHMARK(BM_ListFullStore)->Unit(benchmark::kMicrosecond);

void BM_GetLargestExchange(benchmark::State& state) {
  auto store = Store::create(kAppCapacity);
  auto r = Recorder::start(store, request(), std::chrono::steady_clock::now());
  r.on_headers(200, {{"content-type", "text/event-stream"}});
  for (std::size_t i = 0; i < kMaxFrames / chunks().size() + 1; ++i) {
    for (const auto& c : chunks())
      r.on_chunk(c);
  }
  r.finish(proxy::Outcome::completed());
  const std::uint64_t id = store->list().front().id;
  for (auto _ : state)
    benchmark::DoNotOptimize(store->get(id)->frames.size());
  state.counters["frames"] = static_cast<double>(store->get(id)->frames.size());
}
BENCHMARK(BM_GetLargestExchange)->Unit(benchmark::kMicrosecond);

}  // namespace

// A store of 5,000 agent calls in 200 threads of 25 calls, each call
// resending its thread's conversation so far, grouped as they are recorded.
std::shared_ptr<Store> threaded_store() {
  auto store = Store::create(5000);
  const std::string system(4000, 's');
  std::vector<std::string> threads(200);
  std::uint64_t id = 0;
  for (int turn = 0; turn < 25; ++turn) {
    for (std::size_t t = 0; t < threads.size(); ++t) {
      auto& messages = threads[t];
      if (turn == 0) {
        messages = R"({"role":"user","content":"task )" + std::to_string(t) + R"("})";
      } else {
        messages += R"(,{"role":"assistant","content":"step )" + std::to_string(turn) +
                    R"("},{"role":"user","content":"result )" + std::string(200, 'r') + R"("})";
      }
      Exchange e;
      e.id = ++id;
      e.started_at = 1'765'800'000'000 + id * 100;
      e.path = "/anthropic/v1/messages";
      e.route = "/anthropic";
      e.state = State::done;
      e.assembled.text = "step " + std::to_string(turn + 1);
      e.assembled.usage.input_tokens = 1000;
      e.assembled.usage.output_tokens = 10;
      e.request_parts = request_parts(R"({"model":"claude-sonnet-4-5","system":")" + system +
                                          R"(","messages":[)" + messages + "]}",
                                      e.path);
      e.thread_id = store->threads().add(e);
      store->insert(std::move(e));
    }
  }
  return store;
}

// What list_threads does: the ids the store holds, then every thread's
// totals over them. Target: one frame (16 ms).
void BM_ListThreads(benchmark::State& state) {
  const auto store = threaded_store();
  std::size_t threads = 0;
  for (auto _ : state) {
    std::unordered_set<std::uint64_t> held;
    for (const auto& s : store->list())
      held.insert(s.id);
    const auto list = store->threads().list([&](std::uint64_t id) { return held.contains(id); });
    threads = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_ListThreads)->Unit(benchmark::kMillisecond);

// The same, with each thread's calls taken as well: the command prices a
// thread from its calls' summaries.
void BM_ListThreadsWithCalls(benchmark::State& state) {
  const auto store = threaded_store();
  std::uint64_t calls = 0;
  for (auto _ : state) {
    std::unordered_set<std::uint64_t> held;
    for (const auto& s : store->list())
      held.insert(s.id);
    const auto is_held = [&](std::uint64_t id) { return held.contains(id); };
    const auto list = store->threads().list(is_held);
    calls = 0;
    for (const auto& t : list) {
      const auto got = store->threads().get(t.id, is_held);
      if (got) calls += got->second.size();
      benchmark::DoNotOptimize(got);
    }
  }
  state.counters["calls"] = static_cast<double>(calls);
}
BENCHMARK(BM_ListThreadsWithCalls)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
