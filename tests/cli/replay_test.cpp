// `vantora replay` and `vantora run --replay`: a session file served as a
// mock provider by the real binary, asked by a real client.
#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "child.hpp"
#include "json/canonical.hpp"
#include "store/exchange.hpp"
#include "support/files.hpp"
#include "support/h2_raw.hpp"
#include "support/http_client.hpp"
#include "support/upstream.hpp"

namespace vantora::test {
namespace {

// Where the recorded requests went: a port nothing listens on, so that only
// the replay can answer them.
constexpr const char* kRecordedBase = "http://127.0.0.1:1";
constexpr const char* kPath = "/v1/chat/completions";

// The same three events as the record tests, stored as one string and split into thirds by
// streamed().
const std::string kStream =
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n"
    "data: [DONE]\n\n";

// Only the second message's content and the user_id vary. They are the two places a miss message
// can point to.
std::string chat(std::string_view second, std::string_view user = "u1") {
  return R"({"model":"m","messages":[{"role":"user","content":"hi"},{"role":"user","content":")" +
         std::string(second) + R"("}],"metadata":{"user_id":")" + std::string(user) + R"("}})";
}

// A recorded streamed answer to `body`, sent to kRecordedBase by its
// x-upstream-base, in three chunks a few milliseconds apart.
store::Exchange streamed(const std::string& body, std::string stream = kStream) {
  store::Exchange e;
  e.method = "POST";
  e.path = kPath;
  e.upstream_url = std::string(kRecordedBase) + kPath;
  e.request_headers = {{"x-upstream-base", kRecordedBase}, {"content-type", "application/json"}};
  e.request_body = body;
  e.request_body_sha256 = json::sha256_hex(body);
  // The canonical hash is set only when the body canonicalizes, so a body like the empty one used
  // for the reset case may have no such hash.
  if (auto canonical = json::canonical_json(body))
    e.request_body_canonical_sha256 = json::sha256_hex(*canonical);
  e.state = store::State::done;
  e.status = 200;
  e.content_type = "text/event-stream";
  e.response_headers = {{"content-type", "text/event-stream"}, {"x-request-id", "r-1"}};
  // The last chunk takes any remainder. A 100-byte stream splits into 33, 33 and 34 bytes.
  const std::size_t third = stream.size() / 3;
  e.body_chunks = {{1, stream.substr(0, third)},
                   {3, stream.substr(third, third)},
                   {5, stream.substr(2 * third)}};
  return e;
}

// A version 2 session file holding `records`.
std::string session(const std::vector<store::Exchange>& records) {
  // A version line, then one JSON line per exchange in order, so the first record is #1.
  std::string text = "{\"vantora_session\":2}\n";
  for (const auto& e : records)
    text += store::to_json(e) + "\n";
  return text;
}

class Replay : public Cli {
 protected:
  // Each call writes to the same path and replaces what an earlier call wrote.
  std::string file(const std::vector<store::Exchange>& records) {
    const auto path = dir / "recorded.vantora";
    write_file(path, session(records));
    return path.string();
  }
  // Starts `vantora replay FILE ARGS...` and returns its base URL.
  std::string start(std::optional<Child>& child, const std::string& session_file,
                    std::vector<std::string> args = {}) {
    std::vector<std::string> all{"replay", session_file, "--port", "0", "--config", config()};
    all.insert(all.end(), args.begin(), args.end());
    // The child lives in the caller's optional, so it is killed when that optional leaves scope
    // unless it was already waited for.
    child.emplace(all);
    const std::string first = child->line();
    std::smatch m;
    EXPECT_TRUE(std::regex_match(first, m, std::regex(R"(listening on (http://127\.0\.0\.1:\d+))")))
        << first << child->err();
    return m[1].str();
  }
};

// The default x-upstream-base matches the recorded exchanges' header, so only the body decides
// whether a request matches.
ClientRequest post(const std::string& base, const std::string& body,
                   const std::string& upstream = kRecordedBase) {
  auto request = ClientRequest::post(base + kPath, body);
  request.headers = {{"x-upstream-base", upstream}, {"content-type", "application/json"}};
  return request;
}

TEST_F(Replay, AnswersFromTheRecordingOrNamesTheClosestExchangeOnAMiss) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string body;
    long status;
    std::string closest;  // on a miss: the exchange named, and where its body differs
  };
  // The first body holds the same data as recorded #2, with the keys in a new order. The third
  // differs from #2 only in user_id, which --ignore removes from the comparison in the last case.
  const Case cases[] = {
      {"the recorded request, keys reordered",
       {},
       R"({"metadata":{"user_id":"u1"},"messages":[{"role":"user","content":"hi"},)"
       R"({"role":"user","content":"again"}],"model":"m"})",
       200,
       ""},
      {"another prompt", {}, chat("changed"), 404, "#1, its body differs at messages[1].content"},
      {"a volatile field",
       {},
       chat("again", "u2"),
       404,
       "#2, its body differs at metadata.user_id"},
      {"a volatile field ignored",
       {"--ignore", "$.metadata.user_id"},
       chat("again", "u2"),
       200,
       ""},
  };
  // Two recorded exchanges: #1 asks "first" and #2 asks "again".
  const std::string recorded = file({streamed(chat("first")), streamed(chat("again"))});
  for (const auto& c : cases) {
    std::optional<Child> replay;
    // Each case starts a fresh replay, so an earlier case cannot change what a later one gets.
    const std::string base = start(replay, recorded, c.args);
    HttpClient client;
    const auto response = client.fetch(post(base, c.body));
    EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
    if (c.status == 200) {
      EXPECT_EQ(response.body, kStream) << c.name;
      EXPECT_EQ(response.header("content-type"), "text/event-stream") << c.name;
      EXPECT_EQ(response.header("x-request-id"), "r-1") << c.name;
      continue;
    }
    EXPECT_EQ(response.header("x-vantora-replay"), "miss") << c.name;
    const auto error = boost::json::parse(response.body).at("error");
    EXPECT_EQ(error.at("type"), "vantora_replay_miss") << c.name;
    const std::string message(error.at("message").as_string());
    EXPECT_NE(message.find("POST /v1/chat/completions"), std::string::npos) << message;
    EXPECT_NE(message.find("closest is " + c.closest), std::string::npos) << message;
    replay->signal(SIGTERM);
    EXPECT_EQ(replay->wait(), 0) << replay->err();
    // After a clean stop, the miss message the client got is also found on the replay's stderr.
    EXPECT_NE(replay->err().find(message), std::string::npos) << replay->err();
  }
}

TEST_F(Replay, RunExitsThreeWhenARequestMissedUnderStrict) {
  const std::string recorded = file({streamed(chat("first"))});
  struct Case {
    std::string body;
    int status;
    const char* misses;
  };
  for (const auto& c :
       {Case{chat("first"), 0, "replay misses 0"}, Case{chat("other"), 3, "replay misses 1"}}) {
    // The script exits 9 unless run set the replay API key, so a wrong environment gives a status
    // neither case expects.
    const std::string script =
        "test \"$OPENAI_API_KEY\" = vantora-replay || exit 9; "
        "curl -s -o /dev/null -H 'x-upstream-base: " +
        std::string(kRecordedBase) + "' -H 'content-type: application/json' --data-binary '" +
        c.body + "' \"$VANTORA_URL" + kPath + "\"";
    Child run({"run", "--replay", recorded, "--config", config(), "--", "sh", "-c", script});
    EXPECT_EQ(run.wait(), c.status) << run.err();
    // run's stderr carries a miss count for both cases, including zero.
    EXPECT_NE(run.err().find(c.misses), std::string::npos) << run.err();
  }
}

TEST_F(Replay, ForwardSendsAMissToTheUpstream) {
  Upstream upstream;
  upstream.push(Script::text(200, "from upstream"));
  std::optional<Child> replay;
  // With --miss forward, a request that matches nothing goes to the upstream named in its
  // x-upstream-base.
  const std::string base = start(replay, file({streamed(chat("first"))}), {"--miss", "forward"});
  HttpClient client;
  const auto response = client.fetch(post(base, chat("other"), upstream.base_url()));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "from upstream");
  const auto received = upstream.wait_received(1);
  // The upstream receives the client's body as it was sent.
  EXPECT_EQ(received[0].body, chat("other"));
}

TEST_F(Replay, AStreamTheUpstreamResetEndsCutAfterItsRecordedBytes) {
  // A GET without a body, so that a raw HTTP/2 client can ask it too and
  // see the reset itself, after the data.
  auto reset = streamed("");
  reset.method = "GET";
  // The exchange is recorded as ended by an error, so replay must end the answer abruptly after
  // its recorded bytes.
  reset.state = store::State::error;
  reset.error = "upstream closed the connection mid-body";
  const std::string recorded = file({reset});
  // Each protocol gets its own replay process.
  for (const bool h2 : {false, true}) {
    std::optional<Child> replay;
    const std::string base = start(replay, recorded);
    std::string body;
    bool cut = false;
    if (h2) {
      // The port is the text after the last ':' in the base URL.
      const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
      const H2Answer answer = h2_raw_request(port, {{":method", "GET"},
                                                    {":scheme", "http"},
                                                    {":path", kPath},
                                                    {":authority", base.substr(7)},
                                                    {"x-upstream-base", kRecordedBase}});
      EXPECT_EQ(answer.status, 200);
      body = answer.body;
      cut = answer.reset;
    } else {
      HttpClient client;
      auto request = ClientRequest::get(base + kPath);
      request.headers = {{"x-upstream-base", kRecordedBase}};
      const auto response = client.fetch(request);
      EXPECT_EQ(response.status, 200);
      body = response.body;
      // A nonzero result means the HTTP/1.1 client saw the transfer fail rather than end normally.
      cut = response.result != 0;
    }
    const char* over = h2 ? "HTTP/2" : "HTTP/1.1";
    EXPECT_EQ(body, kStream) << over;
    EXPECT_TRUE(cut) << over << ": the answer ended as if whole";
    replay->signal(SIGTERM);
    EXPECT_EQ(replay->wait(), 0);
    // The replay logs the cut as the recorded outcome of exchange #1, not as its own failure.
    EXPECT_NE(replay->err().find("replay: #1 GET /v1/chat/completions ended as recorded: "
                                 "upstream closed the connection mid-body"),
              std::string::npos)
        << replay->err();
  }
}

TEST_F(Replay, AWebSocketUpgradeGets501) {
  std::optional<Child> replay;
  const std::string base = start(replay, file({streamed(chat("first"))}));
  HttpClient client;
  auto request = ClientRequest::get(base + "/v1/realtime");
  request.headers = {{"x-upstream-base", kRecordedBase},
                     {"connection", "Upgrade"},
                     {"upgrade", "websocket"},
                     {"sec-websocket-version", "13"},
                     {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  const auto response = client.fetch(request);
  EXPECT_EQ(response.status, 501);
  EXPECT_EQ(response.body, "WebSocket exchanges are not replayed yet\n");
}

TEST_F(Replay, BadInputGetsOneLineAndNothingIsServed) {
  const std::string whole = session({streamed(chat("first"))});
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> args;
    const char* why;
  };
  // The truncated case cuts off the last line, which replay refuses as "cut short". The bad
  // --ignore path lacks the "$." root that the accepted path earlier had.
  const Case cases[] = {
      {"not JSON", "hello\n", {}, "Not a Vantora session file"},
      {"not a session", "{\"exchanges\":[]}\n", {}, "Not a Vantora session file"},
      {"truncated", whole + "{\"id\":2,\"method\":\"PO", {}, "cut short"},
      {"newer version", "{\"vantora_session\":3}\n", {}, "version"},
      {"bad --ignore", whole, {"--ignore", "metadata.user_id"}, "--ignore: bad JSON path"},
      {"negative --speed", whole, {"--speed", "-1"}, "--speed: '-1' is not a number of 0 or more"},
  };
  for (const auto& c : cases) {
    const auto path = dir / "bad.vantora";
    write_file(path, c.text);
    std::vector<std::string> args{"replay", path.string(), "--port", "0", "--config", config()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child replay(args);
    // Every bad input exits with status 2, and nothing reaches standard output, not even the
    // listening line.
    EXPECT_EQ(replay.wait(), 2) << c.name;
    EXPECT_EQ(replay.rest(), "") << c.name;
    const std::string& err = replay.err();
    EXPECT_TRUE(err.starts_with("vantora: ")) << c.name << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
    EXPECT_NE(err.find(c.why), std::string::npos) << c.name << ": " << err;
    // Only file problems name the file; the bad-option cases are not checked for it.
    if (c.args.empty()) {
      EXPECT_NE(err.find(path.string()), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace vantora::test
