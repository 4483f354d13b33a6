// What a recording receives from the store: every exchange once, as it ends,
// with the response body chunk by chunk (kept only while a recording is on,
// counted in the byte budget, cut at a cap) and the hashes of the request body.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "store/recorder.hpp"
#include "store/store.hpp"

namespace vantora::store {
namespace {

using Clock = std::chrono::steady_clock;

proxy::RequestInfo request(std::string body = "{}") {
  proxy::RequestInfo info;
  info.method = "POST";
  info.path = "/openai/v1/chat/completions";
  info.upstream_url = "https://api.example/v1/chat/completions";
  info.route = "openai";
  info.body = std::move(body);
  return info;
}

const text::HeaderPairs kSseHead = {{"content-type", "text/event-stream"}};

// A store whose ended exchanges are collected, as a recording would queue them.
struct Hooked {
  std::shared_ptr<Store> store;
  std::vector<Exchange> ended;

  explicit Hooked(std::uint64_t capacity = kAppCapacity, StoreLimits limits = {})
      : store(Store::create(capacity, limits)) {
    store->set_finished_hook([this](Exchange&& e) { ended.push_back(std::move(e)); });
  }
};

std::uint64_t kept(const Store& store, std::uint64_t id) {
  auto e = store.get(id);
  return e ? e->kept_bytes.value : 0;
}

std::string joined(const std::vector<BodyChunk>& chunks) {
  std::string out;
  for (const auto& c : chunks)
    out += c.bytes;
  return out;
}

TEST(FinishedHook, BodyChunksAreKeptOnlyWhileARecordingIsOnAndCountInTheBudget) {
  const std::vector<std::string> chunks = {"data: {\"x\":1}\n\n", std::string("\xff\x00\x01", 3),
                                           "data: [DONE]\n\n"};
  // Without a hook: no chunks.
  auto plain = Store::create(kAppCapacity);
  auto p = Recorder::start(plain, request(), Clock::now());
  p.on_headers(200, kSseHead);
  for (const auto& c : chunks)
    p.on_chunk(c);
  EXPECT_TRUE(plain->get(p.id())->body_chunks.empty());
  const std::uint64_t without = kept(*plain, p.id());

  Hooked h;
  auto r = Recorder::start(h.store, request(), Clock::now());
  r.on_headers(200, kSseHead);
  for (const auto& c : chunks)
    r.on_chunk(c);
  const auto live = h.store->get(r.id());
  ASSERT_EQ(live->body_chunks.size(), chunks.size());
  EXPECT_GE(kept(*h.store, r.id()),
            without + chunks[0].size() + chunks[1].size() + chunks[2].size());
  EXPECT_TRUE(h.ended.empty()) << "nothing is handed over before the end";

  r.finish(proxy::Outcome::completed());
  ASSERT_EQ(h.ended.size(), 1u);
  const Exchange& e = h.ended[0];
  EXPECT_EQ(e.state, State::done);
  ASSERT_EQ(e.body_chunks.size(), chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i)
    EXPECT_EQ(e.body_chunks[i].bytes, chunks[i]);
  EXPECT_LE(e.body_chunks.front().t_ms, e.body_chunks.back().t_ms);
  EXPECT_FALSE(e.body_chunks_cut);
  // Handed over: the store holds them no more, and their bytes are given back.
  EXPECT_TRUE(h.store->get(r.id())->body_chunks.empty());
  EXPECT_EQ(kept(*h.store, r.id()), without);

  // Unhooked, recorders stop keeping chunks.
  h.store->set_finished_hook({});
  auto after = Recorder::start(h.store, request(), Clock::now());
  after.on_headers(200, kSseHead);
  after.on_chunk(chunks[0]);
  EXPECT_TRUE(h.store->get(after.id())->body_chunks.empty());
}

TEST(FinishedHook, AHookThatReadsOnlyTheRecordKeepsNoChunks) {
  auto store = Store::create(kAppCapacity);
  std::vector<Exchange> ended;
  store->set_finished_hook([&](Exchange&& e) { ended.push_back(std::move(e)); },
                           /*keep_body_chunks=*/false);
  EXPECT_FALSE(store->recording());
  auto r = Recorder::start(store, request(), Clock::now());
  r.on_headers(200, kSseHead);
  r.on_chunk("data: {\"x\":1}\n\n");
  EXPECT_TRUE(store->get(r.id())->body_chunks.empty());
  r.finish(proxy::Outcome::completed());
  ASSERT_EQ(ended.size(), 1u) << "the exchange is still handed over";
  EXPECT_EQ(ended[0].state, State::done);
  EXPECT_TRUE(ended[0].body_chunks.empty());
}

TEST(FinishedHook, ChunksStopAtTheCapAndTheRecordSaysSo) {
  Hooked h(kAppCapacity, StoreLimits{.max_body_chunk_bytes = 10});
  auto r = Recorder::start(h.store, request(), Clock::now());
  r.on_headers(200, {{"content-type", "text/plain"}});
  for (const char* c : {"12345", "67890", "a", "b"})
    r.on_chunk(c);
  r.finish(proxy::Outcome::completed());
  ASSERT_EQ(h.ended.size(), 1u);
  EXPECT_EQ(joined(h.ended[0].body_chunks), "1234567890");
  EXPECT_TRUE(h.ended[0].body_chunks_cut);
  EXPECT_EQ(h.ended[0].timing.bytes, 12u) << "every byte still passed on";
}

TEST(FinishedHook, RequestBodyHashesRawAndCanonical) {
  constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  struct Case {
    std::string body;
    bool json;
  };
  const std::vector<Case> cases = {
      {R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", true},
      {R"({ "messages" : [ {"content":"hi", "role":"user"} ], "model":"m" })", true},
      {"not json {", false},
      {"", false},
  };
  auto store = Store::create(kAppCapacity);
  std::vector<Exchange> records;
  for (const auto& c : cases) {
    auto r = Recorder::start(store, request(c.body), Clock::now());
    records.push_back(*store->get(r.id()));
    EXPECT_EQ(records.back().request_body_canonical_sha256.has_value(), c.json) << c.body;
    EXPECT_EQ(records.back().request_body_sha256->size(), 64u);
  }
  EXPECT_NE(records[0].request_body_sha256, records[1].request_body_sha256);
  EXPECT_EQ(records[0].request_body_canonical_sha256, records[1].request_body_canonical_sha256)
      << "key order and whitespace do not change the canonical hash";
  EXPECT_EQ(*records[3].request_body_sha256, kEmpty);
}

TEST(FinishedHook, AnExchangeClearedBeforeItEndedIsStillHandedOver) {
  Hooked h;
  auto first = Recorder::start(h.store, request(), Clock::now());
  first.on_headers(200, kSseHead);
  first.on_chunk("data: one\n\n");
  h.store->clear();
  ASSERT_FALSE(h.store->get(first.id()));
  first.on_chunk("data: two\n\n");
  first.finish(proxy::Outcome::completed());

  std::vector<std::uint64_t> ids;
  for (const auto& e : h.ended)
    ids.push_back(e.id);
  ASSERT_NE(std::find(ids.begin(), ids.end(), first.id()), ids.end());
  const Exchange& e = *std::find_if(h.ended.begin(), h.ended.end(),
                                    [&](const Exchange& x) { return x.id == first.id(); });
  EXPECT_EQ(e.state, State::done);
  EXPECT_EQ(joined(e.body_chunks), "data: one\n\ndata: two\n\n");
}

TEST(FinishedHook, EndingTheUnfinishedHandsEachOverOnceAsCancelled) {
  Hooked h;
  auto done = Recorder::start(h.store, request(), Clock::now());
  done.finish(proxy::Outcome::completed());
  auto open = Recorder::start(h.store, request(), Clock::now());
  open.on_headers(200, kSseHead);
  open.on_chunk("data: part\n\n");

  EXPECT_EQ(h.store->end_unfinished("stopped"), 1u);
  ASSERT_EQ(h.ended.size(), 2u);
  EXPECT_EQ(h.ended[1].id, open.id());
  EXPECT_EQ(h.ended[1].state, State::cancelled);
  EXPECT_EQ(h.ended[1].error, "stopped");
  EXPECT_EQ(joined(h.ended[1].body_chunks), "data: part\n\n");
  open.finish(proxy::Outcome::completed());
  EXPECT_EQ(h.ended.size(), 2u) << "an exchange is handed over once";
}

TEST(FinishedHook, ARefusedRecordIsHandedOverOnceWhenFirstRecorded) {
  Hooked h;
  proxy::Refusal refusal;
  refusal.kind = proxy::RefusalKind::origin;
  refusal.status = 403;
  refusal.reason = "origin not allowed";
  refusal.method = "POST";
  refusal.path = "/v1/chat";
  refusal.origin = "http://evil.example";
  h.store->refuse(refusal);
  h.store->refuse(refusal);  // folded into the first
  ASSERT_EQ(h.ended.size(), 1u);
  EXPECT_EQ(h.ended[0].state, State::refused);
  EXPECT_EQ(h.ended[0].refusals, 1u);
}

}  // namespace
}  // namespace vantora::store
