// list_threads and get_thread, called by name as the page calls them, on an
// opened session file and on the live capture.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/prices.hpp"
#include "app/session.hpp"
#include "app_fixture.hpp"
#include "support/thread_fixtures.hpp"

namespace vantora::app {
namespace {

namespace bj = boost::json;

class ThreadCommands : public test::AppFixture {
 protected:
  ThreadCommands() : AppFixture(proxy::ProxyConfig::defaults()) {}

  // The fixture's records as a session file's text, written without threads;
  // each request with `header` added when given.
  static std::string session_text(
      const std::string& fixture,
      const std::optional<std::pair<std::string, std::string>>& header = std::nullopt) {
    auto f = test::load(fixture);
    std::string text = R"({"vantora_session":2,"exported_at":1,"generator":"test"})"
                       "\n";
    for (auto& e : f.calls) {
      if (header) e.request_headers.push_back(*header);
      text += store::to_json(e) + "\n";
    }
    return text;
  }

  // The calls of each thread list_threads answers, in order.
  std::vector<std::vector<std::int64_t>> thread_calls(bool session) {
    std::vector<std::vector<std::int64_t>> out;
    const auto list = call("list_threads", {{"session", session}});
    EXPECT_TRUE(list.ok());
    if (!list.ok()) return out;
    for (const auto& t : list.value().as_array()) {
      out.emplace_back();
      for (const auto& id : t.at("calls").as_array())
        out.back().push_back(id.as_int64());
    }
    return out;
  }
};

TEST_F(ThreadCommands, OpenedSessionAnswersThreadsWithTheirCacheAnalysis) {
  ASSERT_TRUE(call("open_session", {{"text", session_text("anthropic_agent_loop.json")}}).ok());
  const auto summaries = call("list_exchanges", {{"session", true}});
  ASSERT_TRUE(summaries.ok());
  for (const auto& s : summaries.value().as_array())
    EXPECT_EQ(s.at("thread_id"), 1) << s.at("id");

  const auto list = call("list_threads", {{"session", true}});
  ASSERT_TRUE(list.ok()) << list.error().message;
  ASSERT_EQ(list.value().as_array().size(), 1u);
  const auto& row = list.value().as_array()[0].as_object();
  EXPECT_EQ(row.at("id"), 1);
  EXPECT_EQ(row.at("totals").at("calls"), 12);
  EXPECT_EQ(row.at("totals").at("missed_cache"), 1);
  EXPECT_EQ(row.at("partial"), false);
  ASSERT_TRUE(row.at("cost").is_object());

  const auto got = call("get_thread", {{"id", 1}, {"session", true}});
  ASSERT_TRUE(got.ok()) << got.error().message;
  const auto& thread = got.value().as_object();
  const auto& calls = thread.at("calls").as_array();
  ASSERT_EQ(calls.size(), 12u);
  const auto& seventh = calls[6].at("analysis").as_object();
  EXPECT_EQ(seventh.at("difference").at("path"), "tools[3].description");
  EXPECT_EQ(seventh.at("difference").at("offset"), 27);
  EXPECT_EQ(calls[9].at("analysis").at("missed_cache"), true);
  EXPECT_EQ(calls[0].at("analysis").at("previous"), nullptr);
  EXPECT_GT(calls[3].at("analysis").at("breakdown").at("tool_results").as_int64(), 0);
  // The breaks cost something: with every shared prefix read from the cache
  // the thread would have cost less.
  const double as_run = thread.at("cost").at("usd").as_double();
  const double reused = thread.at("cost_with_reuse").at("usd").as_double();
  EXPECT_GT(as_run, 0);
  EXPECT_LT(reused, as_run);
  // Unflagged calls that read their whole shared prefix cost the same either way.
  EXPECT_EQ(calls[1].at("cost"), calls[1].at("cost_with_reuse"));

  EXPECT_EQ(call("get_thread", {{"id", 99}, {"session", true}}).value(), nullptr);
}

// An opened session is grouped as the live capture is: a request naming the
// configured session header joins that session's thread, whatever its
// messages; without the header configured its content decides.
TEST_F(ThreadCommands, OpenedSessionHonoursTheSessionHeader) {
  const std::string text = session_text("interleaved.json", std::pair{"X-Session-Id", "run-7"});
  ASSERT_TRUE(call("open_session", {{"text", text}}).ok());
  EXPECT_EQ(thread_calls(true), (std::vector<std::vector<std::int64_t>>{{1, 3, 5}, {2, 4, 6}}));

  state_->store->threads().configure(thread_settings("x-session-id"));
  ASSERT_TRUE(call("open_session", {{"text", text}}).ok());
  EXPECT_EQ(thread_calls(true), (std::vector<std::vector<std::int64_t>>{{1, 2, 3, 4, 5, 6}}));
  const auto summaries = call("list_exchanges", {{"session", true}});
  ASSERT_TRUE(summaries.ok());
  for (const auto& s : summaries.value().as_array())
    EXPECT_EQ(s.at("thread_id"), 1) << s.at("id");
}

TEST_F(ThreadCommands, BadCallsAreRefusedInOneLine) {
  EXPECT_EQ(call("get_thread").error().message, "missing argument 'id' for command 'get_thread'");
  EXPECT_EQ(call("get_thread", {{"id", "x"}}).error().message,
            "invalid argument 'id' for command 'get_thread': expected a non-negative integer");
  EXPECT_EQ(call("list_threads", {{"session", true}}).error().message, "No session is open");
  // The live capture, empty: no thread yet.
  EXPECT_EQ(call("list_threads").value(), bj::array());
  EXPECT_EQ(call("get_thread", {{"id", 1}}).value(), nullptr);
}

// The session header is named in the configuration file only; a save keeps
// it, and a value that is no header name makes the file unusable.
TEST(ThreadHeader, ReadKeptAndChecked) {
  test::TempDir dir;
  const auto path = dir / "config.json";
  const auto now = std::chrono::system_clock::now();
  test::write_file(
      path, R"({"bind":"127.0.0.1","port":9001,"routes":[],"thread_header":"x-session-id"})");
  EXPECT_EQ(read_config(path, now).thread_header, "x-session-id");
  ASSERT_TRUE(save_config(path, proxy::ProxyConfig::defaults()).ok());
  const auto again = read_config(path, now);
  EXPECT_FALSE(again.unusable);
  EXPECT_EQ(again.thread_header, "x-session-id");

  test::write_file(path, R"({"bind":"127.0.0.1","port":9001,"routes":[],"thread_header":"a b"})");
  const auto bad = read_config(path, now);
  ASSERT_TRUE(bad.unusable);
  EXPECT_EQ(bad.unusable->reason, R"(invalid value for "thread_header": expected a header name)");
  EXPECT_FALSE(bad.thread_header);
}

}  // namespace
}  // namespace vantora::app
