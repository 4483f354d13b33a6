// Threads and prompt-cache forensics on recorded request sequences shaped
// like agent traffic (tests/fixtures/threads, written by make_fixtures.py):
// the grouping, where a call first differs from the one before, the flag on
// a call that missed a cache it should have hit, and the totals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "store/exchange.hpp"
#include "store/recorder.hpp"
#include "store/store.hpp"
#include "store/threads.hpp"
#include "support/thread_fixtures.hpp"

namespace vantora::store {
namespace {

namespace bj = boost::json;

using test::Fixture;
using test::kEpoch;
using test::load;

ThreadSettings settings() {
  ThreadSettings s;
  s.min_cacheable = [](std::string_view model, std::string_view) -> std::uint64_t {
    return model.starts_with("claude") || model.starts_with("gpt-4o") ? 1024 : 0;
  };
  return s;
}

const auto kAllHeld = [](std::uint64_t) { return true; };

std::vector<std::vector<std::uint64_t>> groups(const ThreadIndex& index) {
  std::vector<std::vector<std::uint64_t>> out;
  for (const auto& t : index.list(kAllHeld))
    out.push_back(t.calls);
  return out;
}

std::vector<std::uint64_t> flagged(const std::vector<ThreadCall>& calls) {
  std::vector<std::uint64_t> out;
  for (const auto& c : calls)
    if (c.analysis.missed_cache) out.push_back(c.id);
  return out;
}

std::vector<std::uint64_t> ids(const bj::value& v) {
  std::vector<std::uint64_t> out;
  for (const auto& x : v.as_array())
    out.push_back(x.to_number<std::uint64_t>());
  return out;
}

// Each fixture: one thread per agent run, the first difference where the
// request changed, and only the calls that should have hit the cache flagged.
TEST(Threads, AgentLoopsFormThreadsAndNameTheirCacheBreaks) {
  struct Case {
    std::string file;
    std::vector<std::vector<std::uint64_t>> threads;  // empty: all calls in one
  };
  const std::vector<Case> cases = {
      {"anthropic_agent_loop.json", {}},
      {"openai_chat_loop.json", {}},
      {"responses_chain.json", {}},
      {"interleaved.json", {{1, 3, 5}, {2, 4, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Fixture f = load(c.file);
    ThreadIndex index(settings());
    for (auto& e : f.calls)
      e.thread_id = index.add(e);
    auto want = c.threads;
    if (want.empty()) {
      want.emplace_back();
      for (const auto& e : f.calls)
        want.back().push_back(e.id);
    }
    EXPECT_EQ(groups(index), want);

    std::vector<std::uint64_t> all_flagged;
    for (const auto& t : index.list(kAllHeld)) {
      const auto got = index.get(t.id, kAllHeld);
      ASSERT_TRUE(got);
      for (auto id : flagged(got->second))
        all_flagged.push_back(id);
      EXPECT_EQ(got->first.totals.missed_cache, flagged(got->second).size());
    }
    EXPECT_EQ(all_flagged, ids(f.expect.at("flagged")));

    if (const auto* at = f.expect.if_contains("difference_call")) {
      const std::uint64_t id = at->to_number<std::uint64_t>();
      const auto thread = index.get(*f.calls[id - 1].thread_id, kAllHeld);
      ASSERT_TRUE(thread);
      const auto& calls = thread->second;
      // Nothing differs before it but what a conversation appends.
      for (const auto& call : calls) {
        if (call.id >= id) break;
        EXPECT_FALSE(call.analysis.difference) << "call " << call.id;
      }
      const auto& analysis = calls[id - 1].analysis;
      ASSERT_TRUE(analysis.difference);
      EXPECT_EQ(analysis.previous, id - 1);
      EXPECT_EQ(analysis.difference->path, std::string(f.expect.at("difference_path").as_string()));
      EXPECT_EQ(analysis.difference->offset,
                f.expect.at("difference_offset").to_number<std::uint64_t>());
      EXPECT_TRUE(analysis.difference->exact);
      EXPECT_NE(analysis.difference->before, analysis.difference->after);
    }
  }
}

TEST(Threads, AnthropicLoopTotalsAndCacheFigures) {
  Fixture f = load("anthropic_agent_loop.json");
  ThreadIndex index(settings());
  for (auto& e : f.calls)
    index.add(e);
  const auto list = index.list(kAllHeld);
  ASSERT_EQ(list.size(), 1u);
  const auto& t = list[0];
  EXPECT_EQ(t.title, "Fix the failing test in tests/test_parser.py and explain the cause.");
  EXPECT_EQ(t.dialect, "anthropic");
  EXPECT_FALSE(t.partial);
  ThreadTotals want;
  double last_end = 0;
  for (const auto& e : f.calls) {
    ++want.calls;
    want.input_tokens += *e.assembled.usage.input_tokens;
    want.output_tokens += *e.assembled.usage.output_tokens;
    want.cache_read_tokens += *e.assembled.usage.cache_read_tokens;
    want.cache_write_tokens += *e.assembled.usage.cache_write_tokens;
    last_end = static_cast<double>(e.started_at) + *e.timing.total_ms;
  }
  want.wall_ms = last_end - static_cast<double>(f.calls.front().started_at);
  want.missed_cache = 1;
  EXPECT_EQ(t.totals, want);

  const auto calls = index.get(t.id, kAllHeld)->second;
  // Call 2 shares all of call 1 and caches up to call 1's last breakpoint
  // (its newest message); call 7 shares only the tools before the change,
  // and no breakpoint lies within them.
  const auto& second = calls[1].analysis;
  EXPECT_EQ(second.shared_chars, calls[0].analysis.prompt_chars);
  EXPECT_EQ(second.cacheable_tokens, second.shared_chars / 4);
  EXPECT_EQ(calls[6].analysis.cacheable_tokens, 0u);
  EXPECT_GT(calls[6].analysis.shared_chars, 0u);
  EXPECT_LT(calls[6].analysis.shared_chars, calls[5].analysis.prompt_chars / 10);
  // The context grows call by call; its breakdown adds up to the whole.
  for (std::size_t i = 1; i < calls.size(); ++i) {
    const auto& b = calls[i].analysis.breakdown;
    EXPECT_GT(calls[i].analysis.prompt_chars, calls[i - 1].analysis.prompt_chars);
    EXPECT_GT(b.system, 0u);
    EXPECT_GT(b.tools, 0u);
    EXPECT_GT(b.tool_results, 0u);
    EXPECT_GT(b.earlier_turns, 0u);
    EXPECT_EQ(b.newest_input, 0u);  // an agent's newest input is a tool result
  }
  EXPECT_GT(calls[0].analysis.breakdown.newest_input, 0u);
  // Gone from the store: still listed, its totals marked partial.
  const auto without_first = [](std::uint64_t id) { return id != 1; };
  const auto partial = index.list(without_first);
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_TRUE(partial[0].partial);
  EXPECT_EQ(partial[0].totals.calls, 11u);
}

// Moved cache_control breakpoints change no part's hash; a changed word does.
TEST(Threads, PartHashesLeaveCacheControlOut) {
  const std::string a =
      R"({"model":"claude-sonnet-4-5","system":[{"type":"text","text":"S","cache_control":{"type":"ephemeral"}}],)"
      R"("messages":[{"role":"user","content":[{"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}]}]})";
  const std::string b = R"({"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],)"
                        R"("system":[{"text":"S","type":"text"}],"model":"claude-sonnet-4-5"})";
  const std::string c =
      R"({"model":"claude-sonnet-4-5","system":[{"type":"text","text":"S2"}],"messages":[{"role":"user","content":"hi"}]})";
  const auto pa = request_parts(std::string_view(a), "/anthropic/v1/messages");
  const auto pb = request_parts(std::string_view(b), "/anthropic/v1/messages");
  const auto pc = request_parts(std::string_view(c), "/anthropic/v1/messages");
  ASSERT_EQ(pa.parts.size(), 2u);
  EXPECT_EQ(pa.dialect, "anthropic");
  EXPECT_EQ(pa.parts[0].path, "system");
  EXPECT_EQ(pa.parts[1].path, "messages[0]");
  EXPECT_TRUE(pa.parts[0].cache_mark);
  EXPECT_FALSE(pb.parts[0].cache_mark);
  EXPECT_EQ(pa.parts[0].hash, pb.parts[0].hash);
  EXPECT_EQ(pa.parts[1].hash, pb.parts[1].hash);
  EXPECT_NE(pa.parts[0].hash, pc.parts[0].hash);
  EXPECT_EQ(pa.parts[0].text, R"([{"text":"S","type":"text"}])");
  // Not a dialect with a message list, or not JSON: no parts.
  EXPECT_TRUE(
      request_parts(std::string_view(R"({"input":"embed me","model":"e"})"), "/v1/embeddings")
          .empty());
  EXPECT_TRUE(request_parts(std::string_view("{not json"), "/v1/messages").empty());
}

// The parts and the thread travel with the record through its JSON form, so
// a session file carries them.
TEST(Threads, PartsAndThreadRoundTripThroughJson) {
  Fixture f = load("anthropic_agent_loop.json");
  Exchange e = std::move(f.calls[2]);
  e.thread_id = 4;
  e.request_parts.parts[0].call_ids = {"toolu_1", "toolu_2"};
  e.request_parts.previous_response_id = "resp_1";
  ASSERT_EQ(e.request_parts.parts.size(), 11u);
  ExchangeReader reader;
  auto back = reader.read(to_json(e));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->request_parts, e.request_parts);
  EXPECT_EQ(back->thread_id, 4u);
  EXPECT_EQ(*back, e);
  EXPECT_EQ(back->summary().thread_id, 4u);
  // A bad member is named in one line.
  std::string bad = to_json(e);
  bad.replace(bad.find(R"("kind":"tool")"), 13, R"("kind":"tune")");
  auto refused = reader.read(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, R"(parts.kind: unknown part kind "tune")");
}

// The recorder hashes the whole body, however much of it the display text
// keeps, and groups the exchange as it ends: the next call of the
// conversation joins it.
TEST(Threads, RecorderHashesTheWholeBody) {
  auto store = Store::create(kAppCapacity);
  const std::string big(kMaxDisplayBytes + 1000, 'x');
  const auto body = [&](bool second) {
    std::string b = R"({"model":"gpt-4o","messages":[{"role":"user","content":")" + big + R"("})";
    if (second) b += R"(,{"role":"assistant","content":"ok"},{"role":"user","content":"more"})";
    return b + "]}";
  };
  std::vector<std::optional<std::uint64_t>> threads;
  for (const bool second : {false, true}) {
    proxy::RequestInfo info;
    info.method = "POST";
    info.path = "/openai/v1/chat/completions";
    info.route = "/openai";
    info.body = body(second);
    auto r = Recorder::start(store, std::move(info), std::chrono::steady_clock::now());
    r.on_headers(200, {{"content-type", "text/event-stream"}});
    r.on_chunk(R"(data: {"choices":[{"index":0,"delta":{"content":"ok"}}]})"
               "\n\ndata: [DONE]\n\n");
    r.finish(proxy::Outcome::completed());
    const auto e = store->get(r.id());
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->request_body_truncated);
    ASSERT_EQ(e->request_parts.parts.size(), second ? 3u : 1u);
    EXPECT_GT(e->request_parts.parts[0].chars, big.size());
    EXPECT_EQ(e->request_parts.parts[0].text.size(), kMaxPartText);
    threads.push_back(e->thread_id);
  }
  ASSERT_TRUE(threads[0]);
  EXPECT_EQ(threads[1], threads[0]);
  const auto got = store->threads().get(*threads[0], kAllHeld);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second[1].analysis.shared_chars, got->second[0].analysis.prompt_chars);
  EXPECT_FALSE(got->second[1].analysis.difference);
}

// The session header joins calls whose content shares nothing; without it
// they stay apart.
TEST(Threads, SessionHeaderLinksCalls) {
  const auto call = [](std::uint64_t id, std::string text) {
    Exchange e;
    e.id = id;
    e.started_at = kEpoch + id * 1000;
    e.path = "/openai/v1/chat/completions";
    e.route = "/openai";
    e.request_headers = {{"X-Session-Id", "run-7"}};
    e.request_body =
        R"({"model":"gpt-4o","messages":[{"role":"user","content":")" + text + R"("}]})";
    e.state = State::done;
    return e;
  };
  for (const bool named : {false, true}) {
    ThreadSettings s;
    if (named) s.session_header = "x-session-id";
    ThreadIndex index(s);
    index.add(call(1, "plan the work"));
    index.add(call(2, "now write the code"));
    EXPECT_EQ(index.list(kAllHeld).size(), named ? 1u : 2u);
  }
}

// A bounded index lets the oldest calls go; their thread turns partial.
TEST(Threads, IndexKeepsAtMostItsCalls) {
  Fixture f = load("interleaved.json");
  ThreadSettings s = settings();
  s.max_calls = 4;
  ThreadIndex index(s);
  for (auto& e : f.calls)
    index.add(e);
  const auto list = index.list(kAllHeld);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].calls, (std::vector<std::uint64_t>{3, 5}));
  EXPECT_EQ(list[1].calls, (std::vector<std::uint64_t>{4, 6}));
  EXPECT_TRUE(list[0].partial);
  EXPECT_TRUE(list[1].partial);
}

}  // namespace
}  // namespace vantora::store
