// The window-less command line, run as the real binary in a child process
// with no display.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "child.hpp"
#include "store/exchange.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/upstream.hpp"

// Runs the program's serve, run and report commands as child processes with no display and checks
// their output lines, exit statuses and signal handling. Serve tests read the real port from the
// first output line, send requests through HttpClient to a scripted Upstream, and then stop serve
// with SIGTERM. Run tests pass a shell command and check the environment it sees, its status and
// the summary that run writes to standard error. Report tests write a session file built from
// store::Exchange records and check both the table and the --json forms. Every failure case
// expects status 2 and exactly one error line beginning "vantora: ".
extern char** environ;

namespace vantora::test {
namespace {

TEST_F(Cli, ServeListensRecordsAndStopsOnSigterm) {
  Upstream upstream;
  upstream.push(Script::text(200, R"({"ok":true})", "application/json"));
  // Port 0 lets the system pick a free port, so the real port is only known from the first line,
  // which is parsed below.
  Child serve({"serve", "--port", "0", "--config", config(), "--grace", "1"});
  const std::string first = serve.line();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))")))
      << first;
  const std::string base = "http://127.0.0.1:" + m[1].str();
  // The second line is an SDK environment line, built from the same base with the openai route's
  // path.
  EXPECT_EQ(serve.line(), "  OPENAI_BASE_URL=" + base + "/openai/v1");

  HttpClient client;
  auto request = ClientRequest::post(base + "/v1/chat/completions", R"({"model":"m"})");
  // The x-upstream-base header carries the scripted Upstream's address, so the proxied request
  // reaches it and gets the pushed 200 answer.
  request.headers = {{"x-upstream-base", upstream.base_url()},
                     {"content-type", "application/json"}};
  const auto response = client.fetch(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"ok":true})");

  // The SDK lines, then the ended exchange's line.
  std::string line;
  // Indented lines, which start with two spaces, are the remaining SDK lines. The loop skips them
  // and stops at the first unindented line, which should be the finished exchange's summary.
  do {
    line = serve.line();
  } while (line.starts_with("  ") && !line.empty());
  EXPECT_NE(line.find("POST"), std::string::npos) << line;
  EXPECT_NE(line.find("/v1/chat/completions"), std::string::npos) << line;
  EXPECT_NE(line.find("200 done"), std::string::npos) << line;

  // SIGTERM must end serve with status 0. On failure, serve's standard error is shown.
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(), 0) << serve.err();
}

TEST_F(Cli, ServeEndsAfterTheGraceEvenWithAnExchangeInFlight) {
  Upstream upstream;
  Script held = Script::text(200, "late");
  // Because the head is held, the exchange is still open when SIGTERM arrives, so only the 0.2 s
  // grace can end serve.
  held.head_gate = std::make_shared<Gate>();  // never opened: the answer never comes
  upstream.push(held);
  Child serve({"serve", "--port", "0", "--config", config(), "--grace", "0.2", "--quiet"});
  std::smatch m;
  const std::string first = serve.line();
  ASSERT_TRUE(std::regex_match(first, m, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))")));
  // The request runs on its own thread because fetch blocks until serve goes away.
  std::thread caller([&] {
    auto request = ClientRequest::get("http://127.0.0.1:" + m[1].str() + "/v1/models");
    request.headers = {{"x-upstream-base", upstream.base_url()}};
    HttpClient().fetch(request);  // fails once serve has ended
  });
  // Waiting until the upstream has the request makes sure the signal lands while the exchange is
  // in flight, not before it began.
  upstream.wait_received(1);
  serve.signal(SIGTERM);
  // Status 0 shows that ending on the grace, with an exchange cut off, is still a normal shutdown.
  EXPECT_EQ(serve.wait(), 0) << serve.err();
  // The caller is joined only after serve has exited; until then its fetch has no answer.
  caller.join();
}

TEST_F(Cli, BadCommandLinesGiveOneLineAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string error_part;
  };
  // This path lies inside the fixture's directory and is never written, so --config names a
  // missing file.
  const std::string missing = (dir.path() / "absent.json").string();
  // The cases are an unknown option, an unknown command, a missing config, a port above 65535, and
  // a non-loopback bind. Each pairs with text the error line must contain; for the bind it is the
  // flag that would permit it.
  const Case cases[] = {
      {{"serve", "--bogus"}, "--bogus"},
      {{"nonsense"}, "nonsense"},
      {{"serve", "--config", missing}, "absent.json"},
      {{"serve", "--port", "70000"}, "70000"},
      {{"serve", "--config", config(), "--bind", "0.0.0.0"}, "--allow-remote"},
  };
  for (const auto& c : cases) {
    Child child(c.args);
    EXPECT_EQ(child.wait(), 2) << c.args[0];
    const std::string& err = child.err();
    EXPECT_TRUE(err.starts_with("vantora: ")) << err;
    // A single newline in total means exactly one line on standard error.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(c.error_part), std::string::npos) << err;
    EXPECT_EQ(child.rest(), "");
  }
}

TEST_F(Cli, ServeOnAPortInUseFailsWithOneLine) {
  // A loopback socket bound to port 0 gets a free port from the system; getsockname reads which
  // one. The socket keeps listening, so serve finds that port taken.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Child serve({"serve", "--config", config(), "--port", std::to_string(ntohs(addr.sin_port))});
  EXPECT_EQ(serve.wait(), 2);
  EXPECT_TRUE(serve.err().starts_with("vantora: cannot listen on 127.0.0.1 port")) << serve.err();
  EXPECT_EQ(std::count(serve.err().begin(), serve.err().end(), '\n'), 1) << serve.err();
  // The socket is closed only after serve has exited, so the port stays occupied for the whole
  // attempt.
  close(fd);
}

TEST_F(Cli, RunGivesTheCommandTheProxyAndItsStatus) {
  Upstream upstream;
  upstream.push(Script::text(200, R"({"ok":true})", "application/json"));
  upstream.push(Script::text(500, "down", "text/plain"));
  // The command prints what it was given, calls the proxy twice through
  // curl, and ends with a status of its own.
  const std::string script =
      "echo "
      "\"$VANTORA_URL|$OPENAI_BASE_URL|$ANTHROPIC_BASE_URL|$OLLAMA_HOST|$GOOGLE_GEMINI_BASE_URL\"; "
      "for i in 1 2; do curl -s -o /dev/null -H 'x-upstream-base: " +
      upstream.base_url() + "' -d '{}' \"$VANTORA_URL/v1/chat/completions\"; done; exit 7";
  // Everything after "--" is the command; run puts the proxy's base URL and the four SDK variables
  // into the command's environment.
  Child run({"run", "--config", config(), "--", "sh", "-c", script});
  const std::string env = run.line();
  std::smatch m;
  // The echo is the command's first output: group 1 captures the proxy base and group 2 captures
  // the other four variables joined by "|".
  ASSERT_TRUE(std::regex_match(env, m, std::regex(R"((http://127\.0\.0\.1:\d+)\|(.*))"))) << env;
  const std::string url = m[1].str();
  EXPECT_EQ(m[2].str(),
            url + "/openai/v1|" + url + "/anthropic|" + url + "/ollama|" + url + "/gemini");
  // Run passes on the command's own exit status, 7, instead of a status of its own.
  EXPECT_EQ(run.wait(), 7) << run.err();
  EXPECT_EQ(run.rest(), "");  // run itself prints nothing on standard output
  const std::string& table = run.err();
  // Upstream answers in push order: the first curl gets 200 and the second gets 500. So the
  // summary shows 1 done and 1 error, and exchange #2 is the failed one.
  EXPECT_NE(table.find("vantora: 2 exchanges, 1 done, 1 error"), std::string::npos) << table;
  EXPECT_NE(table.find("#2 POST /v1/chat/completions 500 error"), std::string::npos) << table;
}

TEST_F(Cli, RunReportsACommandKilledByASignal) {
  Child run({"run", "--config", config(), "--", "sh", "-c", "kill -KILL $$"});
  // A command killed by a signal is reported as 128 plus the signal number, here 128 + 9 = 137.
  // The summary is still written with zero exchanges.
  EXPECT_EQ(run.wait(), 128 + SIGKILL) << run.err();
  EXPECT_NE(run.err().find("vantora: 0 exchanges"), std::string::npos) << run.err();
}

TEST_F(Cli, RunPassesOnASignalSentToItAlone) {
  // The command waits for SIGTERM; only run is sent it.
  Child run({"run", "--config", config(), "--", "sh", "-c",
             "trap 'echo got-term; exit 5' TERM; echo ready; while :; do sleep 0.05; done"});
  // Waiting for "ready" ensures the trap is installed before the signal is sent.
  EXPECT_EQ(run.line(), "ready");
  // Only run's process gets SIGTERM; "got-term" and status 5 show that run passed it on to the
  // command.
  run.signal(SIGTERM);
  EXPECT_EQ(run.line(), "got-term");
  EXPECT_EQ(run.wait(), 5) << run.err();
}

TEST_F(Cli, RunOfAMissingProgramFailsWithOneLine) {
  Child run({"run", "--config", config(), "--", "/nonexistent/program"});
  // A command that cannot be started gets status 2, the same as a bad command line.
  EXPECT_EQ(run.wait(), 2);
  EXPECT_TRUE(run.err().starts_with("vantora: cannot run /nonexistent/program")) << run.err();
}

// A recording of two exchanges: one answered, one failed.
std::string two_exchange_session() {
  // The first line is the session header, and each exchange follows as one JSON line from
  // store::to_json. The ids 7 and 9 are the recording's own; report renumbers them.
  store::Exchange ok;
  ok.id = 7;
  ok.started_at = 1'700'000'000'000;
  ok.method = "POST";
  ok.path = "/openai/v1/chat/completions";
  ok.route = "openai";
  ok.upstream_url = "https://api.openai.com/v1/chat/completions";
  ok.state = store::State::done;
  ok.status = 200;
  ok.timing.ttft_ms = 100;
  ok.timing.total_ms = 500;
  ok.assembled.model = "gpt-4o";
  ok.assembled.usage.input_tokens = 1000;
  ok.assembled.usage.output_tokens = 200;
  // The copy keeps method, path, route and total_ms; only id, state, status, error, ttft and the
  // assembled result differ.
  store::Exchange failed = ok;
  failed.id = 9;
  failed.state = store::State::error;
  failed.status = 500;
  failed.error = "upstream answered 500";
  failed.timing.ttft_ms = 300;
  // Clearing assembled leaves the failed exchange with no model and no token counts, so only the
  // first row has a cost.
  failed.assembled = {};
  return "{\"vantora_session\": 2, \"exported_at\": 1700000000000}\n" + store::to_json(ok) + "\n" +
         store::to_json(failed) + "\n";
}

TEST_F(Cli, ReportShowsARowPerExchangeAndTheTotals) {
  const auto file = dir.path() / "llm.vantora";
  write_file(file, two_exchange_session());
  Child table({"report", file.string(), "--config", config()});
  const std::string text = table.rest();
  EXPECT_EQ(table.wait(), 0) << table.err();
  EXPECT_NE(text.find("gpt-4o"), std::string::npos) << text;
  EXPECT_NE(text.find("$0.0045"), std::string::npos)
      << "1000 in, 200 out at gpt-4o's price: " << text;
  EXPECT_NE(text.find("2 exchanges, 1 done, 1 error"), std::string::npos) << text;
  // With two ttft samples, 100 and 300, p50 gives the lower one and p95 and max give the higher.
  EXPECT_NE(text.find("p50 100 ms, p95 300 ms, max 300 ms"), std::string::npos) << text;

  Child json({"report", file.string(), "--json", "--config", config()});
  const auto doc = boost::json::parse(json.rest());
  EXPECT_EQ(json.wait(), 0) << json.err();
  const auto& rows = doc.at("exchanges").as_array();
  ASSERT_EQ(rows.size(), 2u);
  // Rows are numbered from 1 in file order, not by the stored ids 7 and 9.
  EXPECT_EQ(rows[0].at("id"), 1) << "a session's own ids";
  EXPECT_EQ(rows[0].at("state"), "done");
  EXPECT_EQ(rows[0].at("output_tokens"), 200);
  EXPECT_NEAR(rows[0].at("cost_usd").to_number<double>(), 0.0045, 1e-12);
  EXPECT_EQ(rows[1].at("status"), 500);
  EXPECT_EQ(doc.at("totals").at("by_state"), boost::json::parse(R"({"done":1,"error":1})"));
  EXPECT_EQ(doc.at("totals").at("exchanges"), 2);
  const auto& ttft = doc.at("ttft_ms");
  EXPECT_EQ(ttft.at("p50").to_number<double>(), 100);
  EXPECT_EQ(ttft.at("p95").to_number<double>(), 300);
  EXPECT_EQ(ttft.at("max").to_number<double>(), 300);
}

TEST_F(Cli, ReportReadsARecordingUpToItsLastWholeLine) {
  const auto file = dir.path() / "cut.vantora";
  const std::string whole = two_exchange_session();
  // Dropping the last 20 characters removes the final newline and the end of the second exchange's
  // line. Only the first whole line is read, and the totals mark the file as truncated.
  write_file(file, whole.substr(0, whole.size() - 20));  // the second line cut short
  Child json({"report", file.string(), "--json", "--config", config()});
  const auto doc = boost::json::parse(json.rest());
  EXPECT_EQ(json.wait(), 0) << json.err();
  EXPECT_EQ(doc.at("exchanges").as_array().size(), 1u);
  EXPECT_EQ(doc.at("totals").at("truncated"), true);
}

TEST_F(Cli, ReportOfABadFileGivesOneLineAndStatusTwo) {
  // The cases are text that is not JSON, a header with an unknown session number, and an empty
  // file.
  const std::pair<std::string, std::string> cases[] = {
      {"not json at all", "Not a Vantora session file"},
      {"{\"vantora_session\": 99}\n", "99"},
      {"", "Not a Vantora session file"},
  };
  for (const auto& [content, part] : cases) {
    const auto file = dir.path() / "bad.vantora";
    write_file(file, content);
    Child report({"report", file.string(), "--config", config()});
    EXPECT_EQ(report.wait(), 2) << content;
    // The error line names the file, then the reason after ": ".
    EXPECT_TRUE(report.err().starts_with("vantora: " + file.string() + ": ")) << report.err();
    EXPECT_NE(report.err().find(part), std::string::npos) << report.err();
    EXPECT_EQ(std::count(report.err().begin(), report.err().end(), '\n'), 1) << report.err();
    EXPECT_EQ(report.rest(), "");
  }
}

TEST_F(Cli, VersionAndHelp) {
  Child version({"--version"});
  EXPECT_EQ(version.line(), VANTORA_VERSION_TEXT);
  EXPECT_EQ(version.wait(), 0);
  Child help({"serve", "--help"});
  // Help for serve must mention --grace, an option that belongs to serve.
  EXPECT_NE(help.rest().find("--grace"), std::string::npos);
  EXPECT_EQ(help.wait(), 0);
}

}  // namespace
}  // namespace vantora::test
