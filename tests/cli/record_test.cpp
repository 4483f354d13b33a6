// Recording to a session file from the command line: `serve --record` and
// `run --record`, run as the real binary against a real local upstream.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "child.hpp"
#include "store/session_file.hpp"
#include "store/session_writer.hpp"
#include "support/http_client.hpp"
#include "support/upstream.hpp"

namespace vantora::test {
namespace {

// Reads the whole file in binary. A file that cannot be opened gives an empty string, which
// count_lines treats as zero lines.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts newlines only, so a last line still being written is not counted until it ends.
std::size_t count_lines(const std::filesystem::path& path) {
  const std::string text = read_file(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Waits (on inotify, up to the deadline) until the file holds `lines` lines.
bool wait_for_lines(const std::filesystem::path& path, std::size_t lines) {
  // An IN_MODIFY watch wakes the loop on each write to the file instead of polling on a timer.
  const int fd = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(fd, path.c_str(), IN_MODIFY);
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  bool reached = false;
  // The count is checked before each wait, so lines written before the watch was added are not
  // missed.
  while (!(reached = count_lines(path) >= lines)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    // The events are read only to drain the descriptor; the line count is taken again from the
    // file itself.
    [[maybe_unused]] const ssize_t n = read(fd, buf, sizeof buf);
  }
  close(fd);
  return reached;
}

// The exchanges of a session file, read by the program's own reader.
std::vector<store::Exchange> read_session(const std::filesystem::path& path,
                                          bool* truncated = nullptr) {
  std::vector<store::Exchange> out;
  auto read = store::read_session_file(path.string(),
                                       [&](store::Exchange&& e) { out.push_back(std::move(e)); });
  EXPECT_TRUE(read) << (read ? "" : read.error().message);
  if (truncated && read) *truncated = read.value().truncated;
  return out;
}

// Joins the recorded chunks and drops their timing, so the result compares directly with the
// events the upstream sent.
std::string joined_chunks(const store::Exchange& e) {
  std::string out;
  for (const auto& c : e.body_chunks)
    out += c.bytes;
  return out;
}

// How many exchanges `report FILE --json` shows.
std::size_t reported(const std::filesystem::path& path) {
  // rest() reads standard output to the end before wait(), so the report's JSON cannot fill the
  // pipe and stall the child.
  Child report({"report", path.string(), "--json"});
  const std::string out = report.rest();
  EXPECT_EQ(report.wait(), 0) << report.err();
  return boost::json::parse(out).at("exchanges").as_array().size();
}

// The port from serve's first line.
std::string serve_base(Child& serve) {
  // Serve is started with port 0, so the address is known only from this line; on a mismatch the
  // capture is empty and the test has already failed.
  const std::string first = serve.line();
  std::smatch m;
  EXPECT_TRUE(std::regex_match(first, m, std::regex(R"(listening on (http://127\.0\.0\.1:\d+))")))
      << first;
  return m[1].str();
}

// The request names the test upstream in x-upstream-base, since the config from config() has an
// empty route list.
ClientRequest chat(const std::string& base, const Upstream& upstream, std::string body) {
  auto request = ClientRequest::post(base + "/v1/chat/completions", std::move(body));
  request.headers = {{"x-upstream-base", upstream.base_url()},
                     {"content-type", "application/json"}};
  return request;
}

Script sse_stream(const std::vector<std::string>& events) {
  Script s;
  s.headers = {{"content-type", "text/event-stream"}};
  for (const auto& e : events)
    s.chunks.push_back(ScriptChunk{e, nullptr});
  return s;
}

// Three SSE events, each sent as its own chunk; joined together they are the body a recording must
// hold.
const std::vector<std::string> kEvents = {
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
    "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n", "data: [DONE]\n\n"};

TEST_F(Cli, SigtermCompletesTheRecordingWithWhatWasStillInFlight) {
  const auto file = dir.path() / "llm.vantora";
  // The file already holds "previous", so the test can see when it gets replaced.
  std::ofstream(file) << "previous";
  Upstream upstream;
  upstream.push(sse_stream(kEvents));
  // The second script's head never goes out, so that exchange is still in flight when SIGTERM
  // arrives.
  Script held = Script::text(200, "late");
  held.head_gate = std::make_shared<Gate>();  // never opened
  upstream.push(held);

  // The held exchange can never finish, so a short --grace keeps the shutdown brief.
  Child serve({"serve", "--config", config(), "--port", "0", "--quiet", "--record", file.string(),
               "--grace", "0.2"});
  const std::string base = serve_base(serve);
  HttpClient client;
  const auto answer = client.fetch(chat(base, upstream, R"({"model":"m","stream":true})"));
  EXPECT_EQ(answer.status, 200);
  // The second request gets its own thread because its answer blocks until serve stops.
  std::thread caller([&] { HttpClient().fetch(chat(base, upstream, R"({"n":2})")); });
  // Waits until both requests have reached the upstream, so both are in the recording when the
  // signal is sent.
  upstream.wait_received(2);
  EXPECT_EQ(read_file(file), "previous") << "the file is replaced only once complete";

  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(), 0) << serve.err();
  caller.join();
  // No .partial file is left behind once the stop completes: the recording was finished and moved
  // into place.
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".partial"));

  const auto exchanges = read_session(file);
  ASSERT_EQ(exchanges.size(), 2u);
  std::string body;
  for (const auto& e : kEvents)
    body += e;
  EXPECT_EQ(exchanges[0].state, store::State::done);
  EXPECT_EQ(joined_chunks(exchanges[0]), body);
  EXPECT_TRUE(exchanges[0].request_body_canonical_sha256);
  EXPECT_EQ(exchanges[1].state, store::State::cancelled);
  EXPECT_EQ(exchanges[1].error, "vantora stopped before the exchange ended");
  // The report command must count the same two exchanges as the reader, including the cancelled
  // one.
  EXPECT_EQ(reported(file), 2u);
}

TEST_F(Cli, SigkillLeavesAPartialFileReadUpToItsLastWholeLine) {
  const auto file = dir.path() / "llm.vantora";
  const std::filesystem::path partial = file.string() + ".partial";
  Upstream upstream;
  Child serve({"serve", "--config", config(), "--port", "0", "--quiet", "--record", file.string()});
  const std::string base = serve_base(serve);
  HttpClient client;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(client.fetch(chat(base, upstream, "{}")).status, 200);
  ASSERT_TRUE(wait_for_lines(partial, 4)) << read_file(partial);  // the header and 3 exchanges
  // SIGKILL gives serve no chance to finish, so only the .partial file exists afterwards.
  serve.signal(SIGKILL);
  serve.wait();
  EXPECT_FALSE(std::filesystem::exists(file));
  // A line cut off by the kill, as a write interrupted midway leaves it.
  std::ofstream(partial, std::ios::app) << R"({"id":4,"method":"PO)";

  bool truncated = false;
  // The reader keeps the three whole exchange lines and flags the file as truncated because of the
  // cut one.
  EXPECT_EQ(read_session(partial, &truncated).size(), 3u);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(reported(partial), 3u);
}

TEST_F(Cli, ARecordingHoldsEveryExchangeBeyondWhatTheStoreKeeps) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;  // 2,000 in all, four times what the store keeps
  const auto file = dir.path() / "many.vantora";
  Upstream upstream;
  Child serve({"serve", "--config", config(), "--port", "0", "--quiet", "--record", file.string()});
  const std::string base = serve_base(serve);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      HttpClient client;  // one kept-alive connection per thread
      for (int i = 0; i < kEach; ++i)
        if (client.fetch(chat(base, upstream, "{}")).status == 200) ++answered;
    });
  }
  for (auto& t : threads)
    t.join();
  ASSERT_EQ(answered, kThreads * kEach);
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(), 0) << serve.err();
  // Every exchange reaches the file, even though the store keeps fewer than these 2,000.
  EXPECT_EQ(read_session(file).size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(Cli, AFullDiskStopsTheRecordingAndKeepsThePreviousFile) {
  const auto file = dir.path() / "llm.vantora";
  std::ofstream(file) << "previous";
  Upstream upstream;
  // Files the child writes may not grow past 4 KiB; past it write() fails
  // with EFBIG instead of raising SIGXFSZ (ignored, and inherited so).
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  // The limit is lowered in this process only around the spawn, because the child inherits it. It
  // is restored right away so the test's own writes stay unlimited.
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &small);
  Child serve({"serve", "--config", config(), "--port", "0", "--quiet", "--record", file.string()});
  setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  const std::string base = serve_base(serve);
  HttpClient client;
  // An 8 KiB body is twice the file limit, so the first exchange line cannot be written whole.
  const std::string big = R"({"text":")" + std::string(8192, 'x') + "\"}";
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(client.fetch(chat(base, upstream, big)).status, 200) << "the proxy keeps serving";
  serve.signal(SIGTERM);
  // Exit status 2 reports the failed recording, even though both requests were answered.
  EXPECT_EQ(serve.wait(), 2);
  const std::string& err = serve.err();
  EXPECT_TRUE(err.starts_with("vantora: recording to " + file.string() + " failed: ")) << err;
  // Exactly one error line is printed, though both exchanges failed to be written.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(read_file(file), "previous");
  // The old file stays as it was, and the .partial file is left where it was.
  EXPECT_TRUE(std::filesystem::exists(file.string() + ".partial"));
}

TEST_F(Cli, RunRecordsTheExchangesOfItsCommand) {
  const auto file = dir.path() / "run.vantora";
  Upstream upstream;
  upstream.push(sse_stream(kEvents));
  // run sets VANTORA_URL for its command; curl's -d sends a POST to it.
  const std::string script = "curl -s -o /dev/null -H 'x-upstream-base: " + upstream.base_url() +
                             "' -d '{\"model\":\"m\"}' \"$VANTORA_URL/v1/chat/completions\"";
  Child run({"run", "--config", config(), "--record", file.string(), "--", "sh", "-c", script});
  EXPECT_EQ(run.wait(), 0) << run.err();
  const auto exchanges = read_session(file);
  ASSERT_EQ(exchanges.size(), 1u);
  std::string body;
  for (const auto& e : kEvents)
    body += e;
  EXPECT_EQ(joined_chunks(exchanges[0]), body);
}

TEST_F(Cli, ReportNamesWhatALimitCutInEachExchange) {
  struct Case {
    void (*cut)(store::Exchange&);
    std::vector<std::string> parts;
  };
  // Each case applies one limit, or none, to an otherwise plain exchange and lists the parts the
  // report must name as cut.
  const std::vector<Case> cases = {
      {[](store::Exchange&) {}, {}},
      {[](store::Exchange& e) {
         e.request_body = "{\n\xE2\x80\xA6 [truncated, 2000000 bytes total]";
         e.request_body_truncated = true;
       },
       {"request_body"}},
      {[](store::Exchange& e) { e.frames_dropped = 3; }, {"frames"}},
      {[](store::Exchange& e) { e.assembled.cut_chars = 5; }, {"assembled"}},
      {[](store::Exchange& e) { e.body_chunks_cut = true; }, {"body_chunks"}},
  };
  const auto file = dir.path() / "cut.vantora";
  // The session is built with the program's own writer: one header line, then one line per case in
  // order, so row i of the report belongs to case i.
  std::string text = store::session_header_line(1, "test");
  for (const auto& c : cases) {
    store::Exchange e;
    e.method = "POST";
    e.path = "/v1/chat/completions";
    e.state = store::State::done;
    c.cut(e);
    text += store::session_line(e);
  }
  std::ofstream(file) << text;
  Child report({"report", file.string(), "--json"});
  // The JSON is read to the end before wait(), as in reported().
  const auto rows = boost::json::parse(report.rest()).at("exchanges").as_array();
  EXPECT_EQ(report.wait(), 0) << report.err();
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> parts;
    for (const auto& p : rows[i].at("cut_parts").as_array())
      parts.emplace_back(p.as_string());
    EXPECT_EQ(parts, cases[i].parts) << i;
    // "cut" must be true exactly when at least one part is named.
    EXPECT_EQ(rows[i].at("cut").as_bool(), !cases[i].parts.empty()) << i;
  }
}

}  // namespace
}  // namespace vantora::test
