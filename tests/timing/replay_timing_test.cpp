// A replayed stream keeps its recorded timing: each chunk leaves at its
// recorded offset from the request's start (divided by --speed). Runs alone
// (RUN_SERIAL), since it measures gaps between arrivals.
#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../cli/child.hpp"
#include "store/session_file.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/upstream.hpp"

namespace vantora::test {
namespace {

using Clock = std::chrono::steady_clock;
// Eight events 100 ms apart give seven recorded gaps of about 100 ms each, the figures the replay
// checks compare against.
constexpr int kEvents = 8;
constexpr auto kGap = std::chrono::milliseconds(100);

std::string listening_base(Child& child) {
  std::smatch m;
  const std::string first = child.line();
  EXPECT_TRUE(std::regex_match(first, m, std::regex(R"(listening on (http://127\.0\.0\.1:\d+))")))
      << first << child.err();
  return m[1].str();
}

struct Timed {
  std::string body;
  std::vector<double> arrivals_ms;  // of each piece, from the request's start
};

// The clock starts before the request is built, so every arrival offset includes connection and
// header time, as the recorded offsets do.
Timed fetch_timed(const std::string& url) {
  Timed t;
  const auto start = Clock::now();
  auto request = ClientRequest::post(url, R"({"model":"m","stream":true})");
  request.headers = {{"content-type", "application/json"}};
  request.on_chunk = [&](std::string_view piece) {
    t.arrivals_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    t.body.append(piece);
    return true;
  };
  const auto response = HttpClient().fetch(request);
  EXPECT_EQ(response.status, 200);
  return t;
}

// Differences between neighbouring times: n times give n-1 gaps, and fewer than two times give
// none.
std::vector<double> gaps(const std::vector<double>& times) {
  std::vector<double> out;
  for (std::size_t i = 1; i < times.size(); ++i)
    out.push_back(times[i] - times[i - 1]);
  return out;
}

// Takes the upper middle after sorting: for the seven gaps here, index 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TEST_F(Cli, AReplayedStreamKeepsItsRecordedTiming) {
  Upstream upstream;
  Script paced;
  paced.headers = {{"content-type", "text/event-stream"}};
  std::vector<std::shared_ptr<Gate>> gates;
  for (int i = 0; i < kEvents; ++i) {
    gates.push_back(std::make_shared<Gate>());
    paced.chunks.push_back(
        {"data: {\"choices\":[{\"delta\":{\"content\":\"w" + std::to_string(i) + "\"}}]}\n\n",
         gates.back()});
  }
  upstream.push(paced);
  const auto config_path = dir / "routes.json";
  write_file(config_path, R"({"bind": "127.0.0.1", "port": 0, "routes": [)"
                          R"({"prefix": "openai", "upstream": ")" +
                              upstream.base_url() + R"("}]})");
  const auto recording = dir / "paced.vantora";

  // Recorded with one event every 100 ms: the upstream's pacing, not a wait.
  std::string recorded_body;
  {
    Child serve({"serve", "--record", recording.string(), "--config", config_path.string(),
                 "--port", "0", "--quiet"});
    const std::string base = listening_base(serve);
    // Opens the gates only once the upstream has the request, then on an absolute schedule (0,
    // 100, …, 700 ms) with sleep_until, so a late wake-up does not push every later chunk back.
    std::thread pacer([&] {
      upstream.wait_received(1);
      auto next = Clock::now();
      for (auto& gate : gates) {
        std::this_thread::sleep_until(next);
        gate->open();
        next += kGap;
      }
    });
    recorded_body = fetch_timed(base + "/openai/chat/completions").body;
    pacer.join();
    // The recording is read only after the server has stopped and exited with 0.
    serve.signal(SIGTERM);
    ASSERT_EQ(serve.wait(), 0) << serve.err();
  }
  std::vector<double> recorded_at;
  // Collects each recorded chunk's offset from the request's start.
  auto read = store::read_session_file(recording.string(), [&](store::Exchange&& e) {
    for (const auto& c : e.body_chunks)
      recorded_at.push_back(c.t_ms);
  });
  ASSERT_TRUE(read.ok()) << read.error().message;
  // One recorded chunk per paced event, so gaps line up index by index with the replayed arrivals.
  ASSERT_EQ(recorded_at.size(), static_cast<std::size_t>(kEvents));
  const auto recorded_gaps = gaps(recorded_at);

  {
    Child replay(
        {"replay", recording.string(), "--config", config_path.string(), "--port", "0", "--quiet"});
    const std::string base = listening_base(replay);
    const Timed t = fetch_timed(base + "/openai/chat/completions");
    EXPECT_EQ(t.body, recorded_body);
    ASSERT_EQ(t.arrivals_ms.size(), recorded_at.size()) << "one piece per recorded chunk";
    const auto replayed_gaps = gaps(t.arrivals_ms);
    // The median absorbs one slow arrival, while each gap may be at most 5 ms early and 40 ms
    // late: a recorded 100 ms gap passes between 95 and 140 ms.
    EXPECT_NEAR(median(replayed_gaps), median(recorded_gaps), 10.0);
    for (std::size_t i = 0; i < replayed_gaps.size(); ++i) {
      EXPECT_GE(replayed_gaps[i], recorded_gaps[i] - 5.0) << "gap " << i;
      EXPECT_LE(replayed_gaps[i], recorded_gaps[i] + 40.0) << "gap " << i;
    }
    replay.signal(SIGTERM);
    EXPECT_EQ(replay.wait(), 0) << replay.err();
  }
  {
    // With --speed 0 the pacing is dropped: if the last chunk was recorded near 700 ms, the whole
    // replay must arrive within 70 ms.
    Child replay({"replay", recording.string(), "--config", config_path.string(), "--port", "0",
                  "--speed", "0", "--quiet"});
    const std::string base = listening_base(replay);
    const Timed t = fetch_timed(base + "/openai/chat/completions");
    EXPECT_EQ(t.body, recorded_body);
    ASSERT_FALSE(t.arrivals_ms.empty());
    EXPECT_LT(t.arrivals_ms.back(), recorded_at.back() / 10.0);
    replay.signal(SIGTERM);
    EXPECT_EQ(replay.wait(), 0) << replay.err();
  }
}

}  // namespace
}  // namespace vantora::test
