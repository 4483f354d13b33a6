// The fixture streams as the page receives them (tests/fixtures/live/): the
// decoder's deltas of each body, and the record's timing, marks and token
// figures when those deltas arrive at given times. The page's tests
// (tests/ui/fold.test.mjs) fold the same files by the page's rules, so the
// two sides cannot drift apart unnoticed.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "decode/replay.hpp"
#include "store/exchange.hpp"
#include "store/recorder.hpp"
#include "store/store.hpp"

namespace vantora::store {
namespace {

namespace json = boost::json;
using decode::Delta;
using decode::testing::read_file;
using decode::testing::replay;

std::filesystem::path live_dir() {
  return std::filesystem::path(VANTORA_TEST_DATA) / "live";
}

std::vector<std::filesystem::path> live_files() {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(live_dir()))
    out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<double> opt_double(const json::value& v) {
  if (v.is_null()) return std::nullopt;
  return v.to_number<double>();
}

// The record of `deltas` arriving at `times`: consecutive deltas of equal
// time form one batch, folded by the recorder's own apply_batch.
Exchange record(const std::vector<Delta>& deltas, const std::vector<double>& times, State state) {
  Exchange e;
  e.state = state;
  for (std::size_t i = 0; i < deltas.size();) {
    const double t = times[i];
    std::vector<Delta> batch_deltas;
    for (; i < deltas.size() && times[i] == t; ++i)
      batch_deltas.push_back(deltas[i]);
    std::vector<Frame> frames;
    Batch batch{t, 0, 0, frames, batch_deltas, std::nullopt, false};
    apply_batch(e, batch, kMaxAssembledBytes, false);
  }
  return e;
}

void expect_close(std::optional<double> actual, std::optional<double> want, const char* what) {
  ASSERT_EQ(actual.has_value(), want.has_value()) << what;
  if (want) {
    EXPECT_NEAR(*actual, *want, 1e-9 * std::abs(*want)) << what;
  }
}

TEST(LiveFixtures, OneForEveryBodyFixture) {
  std::vector<std::string> bodies;
  for (const auto& path : decode::testing::body_fixtures())
    bodies.push_back(path.filename().string());
  std::vector<std::string> named;
  for (const auto& path : live_files())
    named.emplace_back(json::parse(read_file(path)).at("body").as_string());
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, bodies);
}

TEST(LiveFixtures, DeltasAreTheDecodersAndFiguresTheRecords) {
  for (const auto& path : live_files()) {
    SCOPED_TRACE(path.filename().string());
    const json::value doc = json::parse(read_file(path));
    const auto body = decode::testing::streams_dir() / std::string(doc.at("body").as_string());
    const auto r = replay(decode::testing::format_of(body), {read_file(body)});

    // The deltas of the file are the decoder's, in the page's JSON form.
    const json::array& deltas = doc.at("deltas").as_array();
    ASSERT_EQ(deltas.size(), r.deltas.size());
    for (std::size_t i = 0; i < deltas.size(); ++i)
      EXPECT_EQ(json::parse(decode::to_json(r.deltas[i])), deltas[i]) << "delta " << i;

    for (const json::value& run_value : doc.at("runs").as_array()) {
      const json::object& run = run_value.as_object();
      SCOPED_TRACE(std::string(run.at("name").as_string()));
      const json::array& times_ms = run.at("times_ms").as_array();
      ASSERT_EQ(times_ms.size(), r.deltas.size());
      const bool without_usage = run.contains("without_usage") && run.at("without_usage").as_bool();
      // An interrupted run keeps the first `keep` deltas; an errored one
      // then ends with an error at the next delta's time.
      const std::size_t keep =
          run.contains("keep") ? run.at("keep").to_number<std::size_t>() : r.deltas.size();
      ASSERT_LE(keep, r.deltas.size());
      std::vector<Delta> kept;
      std::vector<double> times;
      for (std::size_t i = 0; i < keep; ++i) {
        if (without_usage && decode::kind(r.deltas[i]) == decode::Kind::usage) continue;
        kept.push_back(r.deltas[i]);
        times.push_back(times_ms[i].to_number<double>());
      }
      State state = keep < r.deltas.size() ? State::cancelled : State::done;
      if (run.contains("error")) {
        ASSERT_LT(keep, r.deltas.size());
        kept.push_back(decode::ErrorDelta{std::string(run.at("error").as_string())});
        times.push_back(times_ms[keep].to_number<double>());
        state = State::error;
      }
      const Exchange e = record(kept, times, state);
      const Summary s = e.summary();

      const json::object& timing = run.at("timing").as_object();
      expect_close(s.timing.ttft_ms, opt_double(timing.at("ttft_ms")), "ttft_ms");
      expect_close(s.timing.last_token_ms, opt_double(timing.at("last_token_ms")), "last_token_ms");
      EXPECT_EQ(s.timing.max_gap_ms, timing.at("max_gap_ms").to_number<double>());
      EXPECT_EQ(s.timing.output_chars, timing.at("output_chars").to_number<std::uint64_t>());

      const json::array& marks = run.at("marks").as_array();
      ASSERT_EQ(e.marks.size(), marks.size());
      for (std::size_t i = 0; i < marks.size(); ++i) {
        EXPECT_EQ(e.marks[i].t_ms, marks[i].at("t_ms").to_number<double>()) << "mark " << i;
        EXPECT_EQ(e.marks[i].chars, marks[i].at("chars").to_number<std::uint32_t>())
            << "mark " << i;
      }

      const json::value& tokens = run.at("output_tokens");
      EXPECT_EQ(s.output_tokens,
                tokens.is_null() ? std::nullopt : std::optional(tokens.to_number<std::uint64_t>()));
      EXPECT_EQ(s.tokens_estimated, run.at("tokens_estimated").as_bool());
      expect_close(s.tokens_per_sec, opt_double(run.at("tokens_per_sec")), "tokens_per_sec");
    }
  }
}

// The clock of the recorder below, moved by the test.
Recorder::Clock::time_point fake_now;
Recorder::Clock::time_point read_fake_now() {
  return fake_now;
}

TEST(RecorderClock, ABatchWithoutOutputBeforeTheFirstTokenLeavesTtftAtTheToken) {
  struct Case {
    const char* name;
    const char* content_type;
    std::string before;  // a chunk with no output in it
    std::string token;   // a chunk with the first output
  };
  const Case cases[] = {
      {"role-only delta", "text/event-stream",
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\"}}]}\n\n",
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi\"}}]}\n\n"},
      {"message_start", "text/event-stream",
       "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"m\","
       "\"usage\":{\"input_tokens\":3}}}\n\n",
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
       "\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi\"}}\n\n"},
      {"comment", "text/event-stream", ": keep-alive\n\n",
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi\"}}]}\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = Store::create(kAppCapacity);
    const auto started = Recorder::Clock::now();
    fake_now = started;
    proxy::RequestInfo info;
    info.method = "POST";
    info.path = "/v1/chat/completions";
    Recorder recorder = Recorder::start(store, std::move(info), started, &read_fake_now);
    fake_now = started + std::chrono::milliseconds(2);
    recorder.on_headers(200, {{"content-type", c.content_type}});
    fake_now = started + std::chrono::milliseconds(5);
    recorder.on_chunk(c.before);
    fake_now = started + std::chrono::milliseconds(9);
    recorder.on_chunk(c.token);
    fake_now = started + std::chrono::milliseconds(12);
    recorder.finish(proxy::Outcome::completed());
    const auto e = store->get(recorder.id());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->timing.ttfb_ms, 2.0);
    EXPECT_EQ(e->timing.ttft_ms, 9.0);
    EXPECT_EQ(e->timing.last_token_ms, 9.0);
    EXPECT_EQ(e->timing.total_ms, 12.0);
    EXPECT_EQ(e->assembled.text, "Hi");
  }
}

}  // namespace
}  // namespace vantora::store
