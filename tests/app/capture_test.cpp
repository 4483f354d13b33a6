// Captures leaving the window and coming back: session files, HAR, curl
// command lines and resending, through the commands, with a real proxy, a
// real upstream, real sockets, and a real shell and curl.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/commands.hpp"
#include "app/curl.hpp"
#include "app/har.hpp"
#include "app/resend.hpp"
#include "app/session.hpp"
#include "app/state.hpp"
#include "app_fixture.hpp"
#include "proxy/mask.hpp"
#include "proxy/url.hpp"
#include "support/http_client.hpp"
#include "support/io_pool.hpp"
#include "support/upstream.hpp"

namespace vantora::app {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using test::ClientRequest;
using test::HttpClient;
using test::Script;
using test::Upstream;

// Raw credentials the tests send; none may leave the program in any export.
const std::string kBearer = "Bearer sk-live-0123456789abcdefSECRET";
// The tests look for pieces of each credential as well as the whole value. A mask that leaves a
// long run of the original visible is caught as surely as one that leaves it all.
const std::string kApiKey = "ak-9876543210-zyxwvuSECRET";
// Unlike the other two, this key travels as the ?key= query parameter. Every export and curl line
// must therefore hide it inside URLs and query lists, not only in headers.
const std::string kQueryKey = "AIzaQUERYSECRET123456";

// Three events: the first two carry the content parts "Hel" and "lo", which the HAR test expects
// assembled as "Hello" with stop reason "stop". The last is the [DONE] end marker. The text ends
// with a blank line, which record_three relies on when it cuts the text at blank lines.
const std::string kSse =
    "data: {\"id\":\"c1\",\"model\":\"gpt-x\",\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
    "data: {\"id\":\"c1\",\"choices\":[{\"delta\":{\"content\":\"lo\"},\"finish_reason\":"
    "\"stop\"}]}\n\n"
    "data: [DONE]\n\n";

// The fixture for every test below. A real proxy runs on the loopback address with one route,
// prefix "up", leading to a scripted local upstream that records what it receives.
class Capture : public test::AppFixture {
 protected:
  // Port 0 lets the system pick a free port. The proxy is started before the route is set, so
  // proxy_url can read the bound address from get_status.
  Capture() : AppFixture(proxy::ProxyConfig{"127.0.0.1", 0, {}, {}, {}}) {
    restart_now();
    json::array routes;
    routes.push_back({{"prefix", "up"}, {"upstream", upstream_.base_url()}});
    // EXPECT rather than ASSERT: googletest's fatal assertions cannot be used in a constructor. A
    // failure here is reported and the test still runs.
    EXPECT_TRUE(call("set_routes", json::object{{"routes", routes}}).ok());
  }
  // A command whose answer is a JSON string: that string.
  std::string text_of(std::string_view name, const json::value& args = json::object()) {
    // On failure the error is reported and an empty string is returned, so a test keeps going and
    // fails at its own checks. as_string would throw if the answer were not a JSON string.
    auto r = call(name, args);
    EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error().message);
    return r.ok() ? std::string(r.value().as_string()) : std::string();
  }

  // Waits until `count` exchanges are held and all have ended.
  std::vector<store::Summary> wait_ended(std::size_t count) {
    // Polls the store every 2 ms for up to 20 s. The proxy records an exchange on its own threads,
    // after the client already has the response.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
      auto list = state_->store->list();
      // Holding more than `count` records also passes, so callers can ask for the newest with
      // back() after extra exchanges.
      bool ended = list.size() >= count;
      for (const auto& s : list)
        ended = ended && s.state != store::State::pending && s.state != store::State::streaming;
      // Both exits return the list as it stands. After a timeout the failure is non-fatal, and the
      // caller goes on with what was recorded.
      if (ended) return list;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "waited 20 s for " << count << " ended exchanges; the store holds "
                      << list.size() << ", not all ended";
        return list;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Three exchanges: a stream with credentials in headers, a
  // newline-delimited stream with a key in the query, an upstream error.
  void record_three() {
    // Sends kSse one event per chunk, each ending at its blank line. For example, the first chunk
    // is the first event's line plus "\n\n", and the next search starts right after it.
    Script sse;
    sse.headers = {{"content-type", "text/event-stream"}};
    for (std::size_t at = 0; at < kSse.size();) {
      // find cannot miss here because kSse ends with "\n\n", so the loop ends exactly at
      // kSse.size().
      const auto end = kSse.find("\n\n", at) + 2;
      sse.chunks.push_back({kSse.substr(at, end - at), nullptr});
      at = end;
    }
    upstream_.push(sse);
    // The "up" prefix is taken off on the way upstream. The HAR test expects this exchange's
    // upstream URL as the base URL plus "/v1/chat/completions".
    auto post = ClientRequest::post(proxy_url("/up/v1/chat/completions"),
                                    R"({"model":"gpt-x","stream":true,"messages":[]})");
    post.headers = {
        {"authorization", kBearer}, {"x-api-key", kApiKey}, {"content-type", "application/json"}};
    // Each ASSERT inside this helper returns only from the helper. The caller's later checks then
    // fail on the missing records.
    ASSERT_EQ(HttpClient().fetch(post).status, 200);

    // A newline-delimited JSON body, two objects of one line each, served whole.
    upstream_.push(Script::text(200,
                                "{\"model\":\"llama\",\"response\":\"a\",\"done\":false}\n"
                                "{\"model\":\"llama\",\"response\":\"b\",\"done\":true}\n",
                                "application/x-ndjson"));
    // The key comes first in the query and alt=sse second. The HAR test relies on that order when
    // it reads queryString at index 1.
    ASSERT_EQ(
        HttpClient()
            .fetch(ClientRequest::get(proxy_url("/up/api/generate?key=" + kQueryKey + "&alt=sse")))
            .status,
        200);

    // An upstream error: the proxy passes the status 500 and the error body on to the client
    // unchanged.
    upstream_.push(Script::text(500, R"({"error":{"message":"boom"}})", "application/json"));
    ASSERT_EQ(HttpClient().fetch(ClientRequest::post(proxy_url("/up/v1/x"), "{}")).status, 500);
    // Exports read the store, so all three records must be complete first. Otherwise a streaming
    // state or a partial body would differ between runs.
    wait_ended(3);
  }

  // The exchange list as one line, then every full record one per line. Comparing the text for the
  // live capture with that for the opened session compares both summaries and details byte for
  // byte.
  std::string all_exchanges_json(bool session) {
    std::string out;
    // "session" chooses the opened session file instead of the live capture, for listing and for
    // get_exchange alike.
    auto list = call("list_exchanges", json::object{{"session", session}});
    EXPECT_TRUE(list.ok());
    for (const auto& s : list.value().as_array()) {
      auto e = call("get_exchange", json::object{{"id", s.at("id")}, {"session", session}});
      out += json::serialize(e.value()) + "\n";
    }
    return json::serialize(list.value()) + "\n" + out;
  }

  Upstream upstream_;
};

// Checks the three full credentials and a long inner piece of each. A partial mask that leaves
// much of a value visible is reported too, with `what` naming the export.
void expect_no_secret(const std::string& text, std::string_view what) {
  for (const auto& secret : {kBearer, kApiKey, kQueryKey, std::string("sk-live-0123456789"),
                             std::string("9876543210-zyxwvu"), std::string("AIzaQUERYSECRET")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << what << " holds " << secret;
  }
}

// A saved session (JSON Lines) as one object: its header line's members,
// and "exchanges" holding the exchange of each further line.
json::object session_object(const std::string& text) {
  // The header members stay in file order, because Boost.JSON objects keep insertion order. The
  // test below depends on that when it checks the first key.
  json::object out;
  json::array exchanges;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t nl = text.find('\n', from);
    // A last line without a line break is reported, but still parsed, so the rest of the test can
    // run.
    EXPECT_NE(nl, std::string::npos) << "every line ends with a line break";
    if (nl == std::string::npos) nl = text.size();
    // json::parse throws on a line that is not valid JSON, which fails the test as an error.
    json::value line = json::parse(std::string_view(text).substr(from, nl - from));
    if (from == 0)
      out = std::move(line.as_object());
    else
      exchanges.push_back(std::move(line));
    // After the last line break `from` equals the text's size and the loop ends. An empty text
    // gives an object holding only an empty "exchanges".
    from = nl + 1;
  }
  out["exchanges"] = std::move(exchanges);
  return out;
}

TEST_F(Capture, SessionRoundTripGivesIdenticalRecordsAndHoldsNoCredential) {
  record_three();
  // A null "ids" asks for every exchange in the live capture.
  const std::string session = text_of("export_session", json::object{{"ids", nullptr}});
  expect_no_secret(session, "the session file");
  auto parsed = session_object(session);
  // The version member must come first: it is the first member of the header line.
  EXPECT_EQ(parsed.begin()->key(), "vantora_session");
  EXPECT_EQ(parsed.at("vantora_session"), 2);
  EXPECT_TRUE(parsed.at("generator").as_string().starts_with("vantora "));
  EXPECT_TRUE(parsed.at("exported_at").is_number());
  ASSERT_EQ(parsed.at("exchanges").as_array().size(), 3u);

  // Opening answers with the name given and the number of exchanges read.
  auto opened = call("open_session", json::object{{"text", session}, {"name", "s.json"}});
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(opened.value(), (json::object{{"name", "s.json"}, {"count", 3}}));
  // The opened copies read back the same through the commands as the live records do.
  EXPECT_EQ(all_exchanges_json(true), all_exchanges_json(false));
  // Record for record, and byte for byte as JSON.
  for (const auto& s : state_->store->list()) {
    auto live = state_->store->get(s.id);
    const auto& in_file = state_->opened()->exchanges;
    auto it = std::find_if(in_file.begin(), in_file.end(),
                           [&](const store::Exchange& e) { return e.id == s.id; });
    ASSERT_NE(it, in_file.end());
    EXPECT_EQ(*it, *live);
    EXPECT_EQ(store::to_json(*it), store::to_json(*live));
  }

  // Nothing of it entered the live store; a second export of the opened
  // session is the same file but for the export time.
  EXPECT_EQ(state_->store->list().size(), 3u);
  // "session": true exports the opened session itself, not the live capture.
  std::string again = text_of("export_session", json::object{{"session", true}});
  auto a = session_object(again);
  // Only the export time may differ, so it is copied from the first export before the two objects
  // are compared.
  a["exported_at"] = parsed.at("exported_at");
  EXPECT_EQ(json::value(a), json::value(parsed));

  // A chosen subset, in the order asked; an id not held is an error.
  const auto held = state_->store->list();
  // The ids are asked for out of order on purpose, third before first. The export must keep the
  // order asked, not the store's order.
  const auto ids = json::array{held[2].id, held[0].id};
  auto subset = session_object(text_of("export_session", json::object{{"ids", ids}}));
  ASSERT_EQ(subset.at("exchanges").as_array().size(), 2u);
  EXPECT_EQ(subset.at("exchanges").at(0).at("id"), ids[0]);
  // A single id the live capture does not hold fails the whole export. No partial file is
  // produced.
  auto missing = call("export_session", json::object{{"ids", json::array{999}}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "No exchange 999 in the live capture");

  // close_session answers null. Afterwards every session-scoped command fails until another
  // session is opened.
  EXPECT_EQ(call("close_session").value(), nullptr);
  EXPECT_EQ(call("list_exchanges", json::object{{"session", true}}).error().message,
            "No session is open");
}

TEST_F(Capture, InvalidSessionFilesAreRefusedWithTheReasonAndChangeNothing) {
  record_three();
  // A valid session is opened first, so the test can show that each refused file leaves it open
  // and unchanged.
  const std::string good = text_of("export_session");
  ASSERT_TRUE(call("open_session", json::object{{"text", good}, {"name", "kept.json"}}).ok());
  const std::string before = all_exchanges_json(true) + all_exchanges_json(false);

  // 100 << 20 is 104,857,600 bytes of random data. The fixed seed 7 makes the data the same on
  // every run.
  std::string garbage(100 << 20, '\0');
  std::mt19937_64 rng(7);
  for (auto& c : garbage)
    c = static_cast<char>(rng());
  // The garbage sits behind a valid opening, so the reader must go past the header before it can
  // fail.
  std::string prefixed_garbage = "{\"vantora_session\":1,\"exchanges\":[" + garbage + "]}";
  std::string wrong_version = good;
  // 19 is the length of "\"vantora_session\":2". The replacement works only because the export
  // writes that member without spaces.
  wrong_version.replace(wrong_version.find("\"vantora_session\":2"), 19, "\"vantora_session\":3");
  std::string bad_member = good;
  bad_member.replace(bad_member.find("\"method\":\"POST\""), 15, "\"method\":42");

  struct Case {
    std::string text;
    std::string error;
  };
  // Every message starts with this prefix. The fuzz target for the session reader requires the
  // same prefix for every error.
  const std::string n = "Not a Vantora session file: ";
  const Case cases[] = {
      {"", n + "it does not begin with {\"vantora_session\": N, ...}"},
      {"[1,2]", n + "it does not begin with {\"vantora_session\": N, ...}"},
      {R"({"exchanges":[]})", n + "it does not begin with {\"vantora_session\": N, ...}"},
      {wrong_version,
       n + "vantora_session: version 3 is not supported (this program reads versions 1 and 2)"},
      {R"({"vantora_session":1,"exchanges":[{"id":1})",
       n + "it ends before its last exchange (cut short?)"},
      {R"({"vantora_session":1,"exchanges":[{"id":1,,}]})",
       n + "exchange 1, members: not valid JSON ("},
      {R"({"vantora_session":"1","exchanges":[]})",
       n + "vantora_session: expected a version number"},
      {bad_member, n + "line 2, method: expected a string"},
      {R"({"vantora_session":1,"exchanges":[{"id":1},{"frames":[],"frames":[]}]})",
       n + "exchange 2, frames: given twice"},
      {R"({"vantora_session":1,"exchanges":[{"state":"odd"}]})",
       n + "exchange 1, state: unknown state \"odd\""},
  };
  // No "name" is passed, so a refusal cannot be told apart from a successful open by the name.
  for (const auto& c : cases) {
    auto r = call("open_session", json::object{{"text", c.text}});
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_TRUE(r.error().message.starts_with(c.error))
        << "got: " << r.error().message << "\nwanted: " << c.error;
  }
  // 100 MB of garbage, as it is and behind a valid start, read as the
  // command reads it (without a further copy of it in a JSON argument).
  auto plain = read_session(garbage);
  // Text that does not begin with the header object is refused right away, whatever follows.
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message, n + "it does not begin with {\"vantora_session\": N, ...}");
  auto behind = read_session(prefixed_garbage);
  ASSERT_FALSE(behind.ok());
  // Only the prefix is checked: where the random bytes break the JSON decides the rest of the
  // message.
  EXPECT_TRUE(behind.error().message.starts_with(n)) << behind.error().message;

  // After every refusal the earlier session is still open under its name, and neither view has
  // changed.
  EXPECT_EQ(state_->opened()->name, "kept.json");
  EXPECT_EQ(all_exchanges_json(true) + all_exchanges_json(false), before);
}

// The members HAR 1.2 requires, at each level.
void expect_har_fields(const json::value& har) {
  // A failed ASSERT inside the lambda returns only from the lambda. A non-object at one level is
  // reported, and the checks of the other levels still run.
  auto has = [](const json::value& v, std::initializer_list<const char*> names,
                std::string_view where) {
    ASSERT_TRUE(v.is_object()) << where;
    for (const char* name : names)
      EXPECT_TRUE(v.as_object().contains(name)) << where << " lacks " << name;
  };
  has(har, {"log"}, "document");
  const auto& log = har.at("log");
  has(log, {"version", "creator", "entries"}, "log");
  EXPECT_EQ(log.at("version"), "1.2");
  has(log.at("creator"), {"name", "version"}, "creator");
  for (const auto& entry : log.at("entries").as_array()) {
    has(entry, {"startedDateTime", "time", "request", "response", "cache", "timings"}, "entry");
    has(entry.at("request"),
        {"method", "url", "httpVersion", "cookies", "headers", "queryString", "headersSize",
         "bodySize"},
        "request");
    has(entry.at("response"),
        {"status", "statusText", "httpVersion", "cookies", "headers", "content", "redirectURL",
         "headersSize", "bodySize"},
        "response");
    has(entry.at("response").at("content"), {"size", "mimeType"}, "content");
    has(entry.at("timings"), {"send", "wait", "receive"}, "timings");
    // Each of send, wait and receive must be zero or more.
    for (const char* t : {"send", "wait", "receive"})
      EXPECT_GE(entry.at("timings").at(t).to_number<double>(), 0.0) << t;
    // Every header, cookie and query entry is an object with both a name and a value.
    for (const char* list : {"headers", "cookies", "queryString"}) {
      for (const auto& pair : entry.at("request").at(list).as_array())
        has(pair, {"name", "value"}, list);
    }
    // postData is optional and is checked only when a request has a body.
    if (entry.at("request").as_object().contains("postData")) {
      has(entry.at("request").at("postData"), {"mimeType", "text"}, "postData");
    }
    // A 24-character UTC time ending in 'Z': four-digit year, date, 'T', time to the millisecond.
    const std::string started(entry.at("startedDateTime").as_string());
    EXPECT_EQ(started.size(), 24u) << started;  // 2026-12-14T13:30:37.123Z
    EXPECT_EQ(started.back(), 'Z');
  }
}

// The HAR export of the three exchanges record_three makes: fields, raw bodies, the assembled text
// and timings, with no credential anywhere.
TEST_F(Capture, HarHasEveryRequiredFieldTheStreamAndTheDecodeButNoCredential) {
  record_three();
  const std::string text = text_of("export_har", json::object{{"ids", nullptr}});
  expect_no_secret(text, "the HAR export");
  const auto har = json::parse(text);
  expect_har_fields(har);
  const auto& entries = har.at("log").at("entries").as_array();
  ASSERT_EQ(entries.size(), 3u);

  // The store lists oldest first, so entry 0 is the event-stream exchange.
  const auto list = state_->store->list();
  const auto stream = state_->store->get(list[0].id).value();
  const auto& e = entries[0];
  EXPECT_EQ(e.at("startedDateTime"), json::value(iso_time(stream.started_at)));
  EXPECT_EQ(e.at("request").at("method"), "POST");
  // "url" is the address the client used on the proxy. The private "_upstream_url" is where the
  // request was sent on.
  EXPECT_EQ(e.at("request").at("url"), json::value(proxy_url("/up/v1/chat/completions")));
  EXPECT_EQ(e.at("request").at("_upstream_url"),
            json::value(upstream_.base_url() + "/v1/chat/completions"));
  EXPECT_EQ(e.at("request").at("postData").at("text"),
            R"({"model":"gpt-x","stream":true,"messages":[]})");
  EXPECT_EQ(e.at("response").at("status"), 200);
  // The body is the raw event text exactly as it arrived. The assembled text is kept separately
  // under "_vantora".
  EXPECT_EQ(e.at("response").at("content").at("text"), json::value(kSse))
      << "the events as they arrived";
  EXPECT_EQ(e.at("response").at("content").at("size"), kSse.size());
  EXPECT_EQ(e.at("response").at("content").at("mimeType"), "text/event-stream");
  // Boost.JSON 1.81 may read a number back one unit in the last place off.
  EXPECT_DOUBLE_EQ(e.at("timings").at("wait").to_number<double>(), *stream.timing.ttfb_ms);
  // receive is total minus time to the first byte. For example, a total of 30 ms with a first byte
  // at 12 ms gives 18 ms.
  EXPECT_DOUBLE_EQ(e.at("timings").at("receive").to_number<double>(),
                   *stream.timing.total_ms - *stream.timing.ttfb_ms);
  // The parts "Hel" and "lo" of the two events, joined.
  EXPECT_EQ(e.at("_vantora").at("assembled").at("text"), "Hello");
  EXPECT_EQ(e.at("_vantora").at("assembled").at("stop_reason"), "stop");
  EXPECT_EQ(e.at("_vantora").at("timing").at("bytes"), kSse.size());
  // The authorization header is still listed, masked as recorded. Its value keeps only the last
  // four characters of the original, which ends in "SECRET". expect_no_secret above shows the rest
  // is gone.
  bool masked = false;
  for (const auto& h : e.at("request").at("headers").as_array())
    masked = masked || (h.at("name") == "authorization" &&
                        std::string(h.at("value").as_string()).ends_with("CRET"));
  EXPECT_TRUE(masked) << "credential headers are there, masked as recorded";

  const auto& nd = entries[1];
  EXPECT_EQ(nd.at("response").at("content").at("text"),
            "{\"model\":\"llama\",\"response\":\"a\",\"done\":false}\n"
            "{\"model\":\"llama\",\"response\":\"b\",\"done\":true}\n");
  // Index 1 is alt=sse. The key before it is still listed, but masked, since the export holds no
  // credential.
  EXPECT_EQ(nd.at("request").at("queryString").at(1),
            (json::object{{"name", "alt"}, {"value", "sse"}}));
  EXPECT_EQ(entries[2].at("response").at("status"), 500);
  EXPECT_EQ(entries[2].at("response").at("content").at("text"), R"({"error":{"message":"boom"}})");
}

TEST_F(Capture, FilesAreWrittenWholeAndOpenedFromDisk) {
  record_three();
  const auto path = (dir_ / "saved.json").string();
  // A save command needs a file: needs_file is true, and set_file must give it a path before it is
  // run.
  auto save = parse_command("save_session_file", json::object{{"ids", nullptr}});
  ASSERT_TRUE(save.ok());
  ASSERT_TRUE(needs_file(*save));
  EXPECT_EQ(suggested_file_name(*save), "vantora-session.json");
  set_file(*save, path);
  // File commands do not run synchronously; they go through the worker pool.
  auto saved = pool_.run(run_async(state_, std::move(*save)));
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(json::parse(saved.value()), (json::object{{"path", path}}));
  // No temporary ".part" file is left beside the saved file.
  EXPECT_FALSE(std::filesystem::exists(path + ".part"));

  // The opened session is named after the file's name, not its whole path.
  auto open = parse_command("open_session_file", json::object());
  set_file(*open, path);
  auto opened = pool_.run(run_async(state_, std::move(*open)));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(json::parse(opened.value()), (json::object{{"name", "saved.json"}, {"count", 3}}));
  EXPECT_EQ(all_exchanges_json(true), all_exchanges_json(false));

  auto har = parse_command("save_har_file", json::object());
  // The parent directory does not exist, so the save fails with a "Cannot write" message.
  set_file(*har, (dir_ / "no-such-dir" / "x.har").string());
  auto failed = pool_.run(run_async(state_, std::move(*har)));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message.starts_with("Cannot write ")) << failed.error().message;
}

// "Save raw body…": the response body goes to the chosen file, never through
// a reply, as it came: a stream's events joined as they arrived.
TEST_F(Capture, AResponseBodyIsSavedToTheChosenFile) {
  record_three();
  const auto list = call("list_exchanges").value().as_array();
  ASSERT_EQ(list.size(), 3u);
  // The bodies as each upstream sent them, in the order record_three made the exchanges.
  const std::string bodies[] = {kSse,
                                "{\"model\":\"llama\",\"response\":\"a\",\"done\":false}\n"
                                "{\"model\":\"llama\",\"response\":\"b\",\"done\":true}\n",
                                R"({"error":{"message":"boom"}})"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto id = list[i].at("id").to_number<std::uint64_t>();
    auto save = parse_command("save_body_file", json::object{{"id", id}});
    ASSERT_TRUE(save.ok());
    ASSERT_TRUE(needs_file(*save));
    // The suggested name holds the exchange id; for id 2 it is "response-2.txt".
    EXPECT_EQ(suggested_file_name(*save), "response-" + std::to_string(id) + ".txt");
    const auto path = (dir_ / ("body-" + std::to_string(i))).string();
    set_file(*save, path);
    auto saved = pool_.run(run_async(state_, std::move(*save)));
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    // The answer gives the path and the number of bytes written, and the file holds exactly the
    // body.
    EXPECT_EQ(json::parse(saved.value()),
              (json::object{{"path", path}, {"bytes", bodies[i].size()}}));
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bodies[i]);
  }
  // An id that is not held fails, and no file is created at the chosen path.
  auto gone = parse_command("save_body_file", json::object{{"id", 999}});
  set_file(*gone, (dir_ / "gone").string());
  auto failed = pool_.run(run_async(state_, std::move(*gone)));
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "gone"));
  // Without an id the command is refused already when it is parsed.
  EXPECT_FALSE(parse_command("save_body_file", json::object()).ok()) << "an id is needed";
}

// Runs a command line through sh with the credentials in the environment.
int run_shell(const std::string& line, const std::string& env) {
  // Empties the proxy variables curl reads, so the line goes straight to the address it names. The
  // credentials are set only in the environment of that one sh call. std::system gives 0 only when
  // the command line exits with status 0.
  const std::string full =
      "http_proxy= HTTP_PROXY= https_proxy= HTTPS_PROXY= ALL_PROXY= all_proxy= " + env + " sh -c " +
      shell_quote(line) + " >/dev/null 2>&1";
  return std::system(full.c_str());
}

TEST_F(Capture, CurlLinesRepeatTheRequestThroughARealShell) {
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Bodies and headers that a shell or curl could change: quotes, line breaks, expansions,
  // non-ASCII text, a leading @ (curl reads a file for -d @name), a NUL byte, a lone quote, an
  // empty header value and an empty body.
  const Case cases[] = {
      {R"({"text":"it's a \"quote\""})", {{"content-type", "application/json"}}},
      {"line one\nline two\r\n\ttabbed\n", {}},
      {"$HOME `id` $(id) ${PATH} \\n \\\\ %s %% !event", {{"x-note", "it's $HOME `id` \"q\""}}},
      {"non-ASCII: é ü 日本語 ✓ 🙂", {{"content-type", "text/plain; charset=utf-8"}}},
      {"@/etc/passwd", {}},
      {std::string("nul\0byte\\000 and % after", 24), {}},
      {"'", {{"x-quote", "'"}, {"x-empty", ""}}},
      {"", {{"accept", "*/*"}}},
  };
  // Each case makes two upstream requests, the original and its repeat through curl. Case n's
  // original is therefore received (2n+1)th, and its repeat (2n+2)th.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n));
    upstream_.push(Script::text(200, "ok"));
    // Carries the query key, an escaped space and alt=sse, so the curl line must repeat a query
    // with a credential in it.
    auto req =
        ClientRequest::post(proxy_url("/up/v1/echo?key=" + kQueryKey + "&q=a%20b&alt=sse"), c.body);
    req.headers = c.headers;
    req.headers.emplace_back("authorization", kBearer);
    req.headers.emplace_back("x-api-key", kApiKey);
    ASSERT_EQ(HttpClient().fetch(req).status, 200);
    const auto original = upstream_.wait_received(2 * n + 1).back();
    const auto list = wait_ended(n + 1);
    const std::string line = text_of("as_curl", json::object{{"id", list.back().id}});
    expect_no_secret(line, "the curl line");
    // The curl line holds no mask mark. It refers to the credentials in another way, which the
    // shell fills from the environment below.
    EXPECT_EQ(line.find(proxy::kMaskMark), std::string::npos) << line;

    upstream_.push(Script::text(200, "ok"));
    // The line reads the credentials from the variables AUTHORIZATION, X_API_KEY and KEY. Only
    // with them set does the repeat carry the real values.
    ASSERT_EQ(run_shell(line, "AUTHORIZATION=" + shell_quote(kBearer) + " X_API_KEY=" +
                                  shell_quote(kApiKey) + " KEY=" + shell_quote(kQueryKey)),
              0)
        << line;
    const auto repeated = upstream_.wait_received(2 * n + 2).back();
    EXPECT_EQ(repeated.method, original.method);
    EXPECT_EQ(repeated.target, original.target);
    EXPECT_EQ(repeated.body, original.body) << line;
    EXPECT_EQ(repeated.header("authorization"), kBearer);
    EXPECT_EQ(repeated.header("x-api-key"), kApiKey);
    for (const auto& [name, value] : c.headers) {
      EXPECT_EQ(repeated.header(name), value) << name;
      EXPECT_EQ(repeated.has(name), true) << name;
    }
    // A content-type is present only if the original had one; curl must not add its own.
    EXPECT_EQ(repeated.has("content-type"), original.has("content-type"));
    ++n;
  }
}

// Resending a live exchange, with its credentials held in memory: as recorded, with a new body,
// reshaped, and after the live record is gone.
TEST_F(Capture, ResendRepeatsTheRequestWithItsCredentialsUntilTheyAreGone) {
  upstream_.push(Script::text(200, R"({"model":"m","choices":[]})", "application/json"));
  auto post = ClientRequest::post(proxy_url("/up/v1/chat/completions?key=" + kQueryKey),
                                  R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
  post.headers = {{"authorization", kBearer},
                  {"x-api-key", kApiKey},
                  {"content-type", "application/json"},
                  {"x-trace", "t-1"}};
  ASSERT_EQ(HttpClient().fetch(post).status, 200);
  const auto first = upstream_.wait_received(1)[0];
  const auto id = wait_ended(1)[0].id;

  // As it was.
  upstream_.push(Script::text(200, R"({"model":"m","choices":[]})", "application/json"));
  // A plain resend answers with the new exchange's id and whether the held credentials went along.
  auto again = call("resend", json::object{{"id", id}});
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again.value().at("credentials"), true);
  auto got = upstream_.wait_received(2)[1];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, first.target);
  EXPECT_EQ(got.body, first.body);
  EXPECT_EQ(got.header("authorization"), kBearer);
  EXPECT_EQ(got.header("x-api-key"), kApiKey);
  EXPECT_EQ(got.header("x-trace"), "t-1");
  const auto new_id = again.value().at("id").to_number<std::uint64_t>();
  EXPECT_GT(new_id, id);
  auto recorded = state_->store->get(new_id);
  ASSERT_TRUE(recorded);
  // The new record has the same proxy path and route as the original. It went through the proxy,
  // not straight to the upstream.
  EXPECT_EQ(recorded->path, "/up/v1/chat/completions");
  EXPECT_EQ(recorded->route, "up") << "routed the same way";

  // With a new body.
  const std::string edited = R"({"model":"m","messages":[{"role":"user","content":"bye"}]})";
  upstream_.push(Script::text(200, R"({"model":"m","choices":[]})", "application/json"));
  auto changed = call("resend", json::object{{"id", id}, {"body", edited}});
  ASSERT_TRUE(changed.ok()) << changed.error().message;
  got = upstream_.wait_received(3)[2];
  EXPECT_EQ(got.body, edited);
  EXPECT_EQ(got.header("authorization"), kBearer);
  EXPECT_EQ(got.target, first.target);
  // The new exchange records the edited body, not the original's.
  EXPECT_EQ(state_->store->get(changed.value().at("id").to_number<std::uint64_t>())->request_body,
            edited);
  // Waiting for the three records keeps them ended before the next resend.
  wait_ended(3);

  // With a new method, path and headers: the credentials stay as recorded,
  // the query too; naming a credential header is refused with nothing sent.
  upstream_.push(Script::text(200, R"({"data":[]})", "application/json"));
  // The edited headers replace the recorded list, with names matched regardless of case: "X-Trace"
  // replaces x-trace. content-type, left out of the list, is not sent.
  auto reshaped = call("resend", json::parse(R"({"id":)" + std::to_string(id) +
                                             R"(,"method":"PUT","path":"/up/v1/models",)"
                                             R"("headers":[["X-Trace","t-2"],["x-new","1"]]})"));
  ASSERT_TRUE(reshaped.ok()) << reshaped.error().message;
  got = upstream_.wait_received(4)[3];
  EXPECT_EQ(got.method, "PUT");
  // The new path keeps the recorded query, key included.
  EXPECT_EQ(got.target, "/v1/models?key=" + kQueryKey);
  EXPECT_EQ(got.header("authorization"), kBearer);
  EXPECT_EQ(got.header("x-api-key"), kApiKey);
  EXPECT_EQ(got.header("x-trace"), "t-2");
  EXPECT_EQ(got.header("x-new"), "1");
  EXPECT_FALSE(got.has("content-type")) << "left out of the edited headers";
  wait_ended(4);
  // Any credential header named in the edits refuses the whole resend. Nothing is sent.
  auto named = call("resend", json::parse(R"({"id":)" + std::to_string(id) +
                                          R"(,"headers":[["Authorization","Bearer x"]]})"));
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().message,
            "This request cannot be resent: the header authorization is a credential: it is "
            "kept as recorded and cannot be edited");
  // A method that is not a string is refused.
  EXPECT_FALSE(call("resend", json::parse(R"({"id":1,"method":7})")).ok());

  // Kept only in memory: no export or shown record holds them.
  expect_no_secret(text_of("export_session"), "the session");
  expect_no_secret(json::serialize(call("get_exchange", json::object{{"id", id}}).value()),
                   "the record");

  // After a clear the request lives on only in a saved session, and goes
  // without the credentials.
  const std::string saved = text_of("export_session", json::object{{"ids", json::array{id}}});
  ASSERT_TRUE(call("clear_exchanges").ok());
  EXPECT_FALSE(call("resend", json::object{{"id", id}}).ok()) << "gone from the live capture";
  ASSERT_TRUE(call("open_session", json::object{{"text", saved}}).ok());
  upstream_.push(Script::text(200, R"({"model":"m","choices":[]})", "application/json"));
  // Resending from the opened session sends without any credentials: the file holds only masked
  // values.
  auto bare = call("resend", json::object{{"id", id}, {"session", true}});
  ASSERT_TRUE(bare.ok()) << bare.error().message;
  EXPECT_EQ(bare.value().at("credentials"), false);
  got = upstream_.wait_received(5)[4];
  EXPECT_EQ(got.body, first.body);
  EXPECT_FALSE(got.has("authorization"));
  EXPECT_FALSE(got.has("x-api-key"));
  // Only the masked key is dropped from the query; the body and the x-trace header still go as
  // recorded.
  EXPECT_EQ(got.target, "/v1/chat/completions") << "the masked key is left out of the query";
  EXPECT_EQ(got.header("x-trace"), "t-1");
}

// The answer to a resend as the page reads it, members in order.
std::string resend_answer(std::uint64_t id, bool credentials, const std::string& note) {
  return R"({"id":)" + std::to_string(id) + R"(,"credentials":)" +
         (credentials ? "true" : "false") + R"(,"credentials_note":)" +
         (note.empty() ? "null" : json::serialize(json::string(note))) + "}";
}

// With no routes left, the proxy itself answers the resend with a 404. The resend reports that as
// an error quoting the proxy's answer, not as a new exchange sent upstream.
TEST_F(Capture, AResendTheProxyRefusesIsAnErrorQuotingItsAnswer) {
  upstream_.push(Script::text(200, "{}", "application/json"));
  ASSERT_EQ(HttpClient().fetch(ClientRequest::post(proxy_url("/up/v1/x"), "{}")).status, 200);
  const auto id = wait_ended(1)[0].id;
  // The route is gone: the proxy answers 404 itself and records a refusal,
  // which is not the resent exchange.
  ASSERT_TRUE(call("set_routes", json::object{{"routes", json::array()}}).ok());
  auto refused = call("resend", json::object{{"id", id}});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message.starts_with("The proxy answered 404 and forwarded nothing"))
      << refused.error().message;
  EXPECT_NE(refused.error().message.find("No route for '/up/v1/x'"), std::string::npos)
      << refused.error().message;
}

TEST_F(Capture, ResendSendsCredentialsOnlyToTheOriginTheyFirstWentTo) {
  Upstream other;
  // Replaces every route with one route, prefix "openai", to the given upstream. The ASSERT inside
  // returns only from the lambda.
  auto route_openai_to = [&](const Upstream& u) {
    json::array routes;
    routes.push_back({{"prefix", "openai"}, {"upstream", u.base_url()}});
    ASSERT_TRUE(call("set_routes", json::object{{"routes", routes}}).ok());
  };
  route_openai_to(upstream_);
  upstream_.push(Script::text(200, "{}", "application/json"));
  auto post = ClientRequest::post(
      proxy_url("/openai/v1/chat/completions?key=" + kQueryKey + "&n=1"), R"({"model":"m"})");
  post.headers = {
      {"authorization", kBearer}, {"x-api-key", kApiKey}, {"content-type", "application/json"}};
  ASSERT_EQ(HttpClient().fetch(post).status, 200);
  const auto first = upstream_.wait_received(1)[0];
  ASSERT_EQ(first.header("authorization"), kBearer);
  const auto id = wait_ended(1)[0].id;

  // The user points the route elsewhere and resends the old exchange.
  route_openai_to(other);
  // The route now leads elsewhere, so the resend still goes, but without credentials. The answer's
  // note names both origins.
  auto withheld = call("resend", json::object{{"id", id}});
  ASSERT_TRUE(withheld.ok()) << withheld.error().message;
  const auto new_id = withheld.value().at("id").to_number<std::uint64_t>();
  EXPECT_EQ(
      json::serialize(withheld.value()),
      resend_answer(new_id, false,
                    "withheld: target changed from " + *proxy::url_origin(upstream_.base_url()) +
                        " to " + *proxy::url_origin(other.base_url())));
  auto got = other.wait_received(1)[0];
  EXPECT_FALSE(got.has("authorization"));
  EXPECT_FALSE(got.has("x-api-key"));
  // The key is dropped from the query, while the other parameter n=1 stays.
  EXPECT_EQ(got.target, "/v1/chat/completions?n=1") << "the key is left out of the query";
  EXPECT_EQ(got.body, first.body);

  // Sent anyway once the user allows the new target.
  auto allowed = call("resend", json::object{{"id", id}, {"allow_new_target", true}});
  ASSERT_TRUE(allowed.ok()) << allowed.error().message;
  EXPECT_EQ(json::serialize(allowed.value()),
            resend_answer(allowed.value().at("id").to_number<std::uint64_t>(), true, ""));
  got = other.wait_received(2)[1];
  EXPECT_EQ(got.header("authorization"), kBearer);
  EXPECT_EQ(got.header("x-api-key"), kApiKey);
  EXPECT_EQ(got.target, first.target);

  // Back on the first origin they go along again, with that origin named.
  route_openai_to(upstream_);
  auto back = call("resend", json::object{{"id", id}});
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back.value().at("credentials"), true);
  got = upstream_.wait_received(2)[1];
  EXPECT_EQ(got.header("authorization"), kBearer);
  EXPECT_EQ(got.target, first.target);
  // That last resend went only to the first origin; the other upstream still has two requests.
  EXPECT_EQ(other.received().size(), 2u);

  // A request that carried no credential simply follows the route.
  ASSERT_EQ(HttpClient().fetch(ClientRequest::get(proxy_url("/openai/v1/models"))).status, 200);
  // Five records so far: the original, three resends and this plain GET. back() is therefore the
  // GET.
  const auto plain = wait_ended(5).back().id;
  route_openai_to(other);
  auto followed = call("resend", json::object{{"id", plain}});
  ASSERT_TRUE(followed.ok()) << followed.error().message;
  // A request with no credential follows the route wherever it now leads, with no note.
  EXPECT_TRUE(followed.value().at("credentials_note").is_null());
  EXPECT_EQ(other.wait_received(3)[2].target, "/v1/models");
  wait_ended(6);
}

TEST_F(Capture, AnOpenedRecordNeverGoesWithALiveRecordsCredentials) {
  upstream_.push(Script::text(200, "{}", "application/json"));
  auto post = ClientRequest::post(proxy_url("/up/v1/chat/completions?key=" + kQueryKey), "{}");
  post.headers = {{"authorization", kBearer}, {"x-api-key", kApiKey}};
  ASSERT_EQ(HttpClient().fetch(post).status, 200);
  const auto id = wait_ended(1)[0].id;
  // The live record holds its credentials, so the test below shows they are not borrowed for the
  // opened copy with the same id.
  ASSERT_TRUE(state_->store->credentials(id).held());

  // The same record, opened from a file while the live one is still held.
  ASSERT_TRUE(call("open_session",
                   json::object{
                       {"text", text_of("export_session", json::object{{"ids", json::array{id}}})}})
                  .ok());
  auto listed = call("list_exchanges", json::object{{"session", true}});
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value().as_array().size(), 1u);
  const auto opened_id = listed.value().as_array()[0].at("id");

  // Resent from the opened session, even though a live record with the same id holds credentials.
  auto sent = call("resend", json::object{{"id", opened_id}, {"session", true}});
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_EQ(sent.value().at("credentials"), false);
  const auto got = upstream_.wait_received(2)[1];
  EXPECT_FALSE(got.has("authorization"));
  EXPECT_FALSE(got.has("x-api-key"));
  // The credential-origin header is not added either, since no credential goes.
  EXPECT_FALSE(got.has(kCredentialOriginHeader));
  EXPECT_EQ(got.target, "/v1/chat/completions");
  wait_ended(2);
}

// The running proxy's address.
asio::ip::tcp::endpoint endpoint_of(const std::string& address) {
  const auto colon = address.rfind(':');
  return {asio::ip::make_address(address.substr(0, colon)),
          static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)))};
}

// A request that cannot be sent as recorded, such as one that would inject header lines or repeat
// a body only partly kept, is refused before a byte goes out. The same request as a curl line is
// checked here only where a case gives an expected curl error.
TEST_F(Capture, RequestsThatCannotBeRepeatedFaithfullyAreRefusedBeforeAnythingIsSent) {
  upstream_.push(Script::text(200, "{}", "application/json"));
  auto post = ClientRequest::post(proxy_url("/up/v1/x"), "{}");
  post.headers = {{"x-note", "plain"}};
  ASSERT_EQ(HttpClient().fetch(post).status, 200);
  const auto recorded = *state_->store->get(wait_ended(1)[0].id);
  const auto proxy_at = endpoint_of(std::string(status().at("address").as_string()));
  // The routes are read once and passed to every direct resend call below.
  const auto routes = state_->live_routes();

  struct Case {
    std::string what;
    std::function<void(store::Exchange&)> change;
    // Part of the expected resend message, such as the field at fault.
    std::string resend_error;  // a part of the message
    std::string curl_error;    // empty: a curl line is made
  };
  // The upstream's own address, the second of two x-upstream-base headers in the case below.
  const std::string base = "http://127.0.0.1:" + std::to_string(upstream_.port());
  const Case cases[] = {
      {"a line break in the path",
       [](store::Exchange& e) { e.path = "/up/v1/x HTTP/1.1\r\nx-injected: 1\r\n\r\nGET /up"; },
       "path", ""},
      {"a control character in the path", [](store::Exchange& e) { e.path = "/up/v1/\x01x"; },
       "path", ""},
      {"a line break in the query",
       [](store::Exchange& e) { e.upstream_url += "?a=1\r\nx-injected: 1"; }, "query", ""},
      {"a header recorded as binary",
       [](store::Exchange& e) { e.request_headers.emplace_back("x-blob", proxy::kBinaryValue); },
       "x-blob", "x-blob"},
      {"a line break in a header value",
       [](store::Exchange& e) { e.request_headers.emplace_back("x-evil", "a\r\nx-injected: 1"); },
       "x-evil", ""},
      {"two upstream bases",
       [&](store::Exchange& e) {
         // One base recorded as binary and one real base: two bases are refused whatever their
         // values.
         e.request_headers.emplace_back("x-upstream-base", proxy::kBinaryValue);
         e.request_headers.emplace_back("x-upstream-base", base);
       },
       "more than one x-upstream-base", ""},
      {"a body the record kept only the start of",
       [](store::Exchange& e) { e.request_body_truncated = true; }, "cut short", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case changes a fresh copy, so the cases cannot affect each other.
    auto e = recorded;
    c.change(e);
    auto sent =
        pool_.run(resend(state_->store, proxy_at, routes, e, store::Credentials{}, std::nullopt));
    ASSERT_FALSE(sent.ok());
    EXPECT_NE(sent.error().message.find(c.resend_error), std::string::npos) << sent.error().message;
    // Every refusal is a single line.
    EXPECT_EQ(sent.error().message.find('\n'), std::string::npos) << "one line";
    auto line = as_curl(e);
    // Cases with no curl error are not checked against the curl line at all.
    if (c.curl_error.empty()) continue;
    ASSERT_FALSE(line.ok());
    EXPECT_NE(line.error().message.find(c.curl_error), std::string::npos) << line.error().message;
  }
  // Only the first request ever reached the upstream.
  EXPECT_EQ(upstream_.received().size(), 1u) << "nothing reached the upstream";
  // The proxy recorded no new exchange, so the refusals came before any connection to it.
  EXPECT_EQ(state_->store->list().size(), 1u) << "nothing reached the proxy";

  // A header holding UTF-8 text goes along with both.
  auto e = recorded;
  // Non-ASCII text, not marked as binary, which is allowed.
  const std::string utf8 = "h\xC3\xA9llo \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC";
  e.request_headers.emplace_back("x-text", utf8);
  upstream_.push(Script::text(200, "{}", "application/json"));
  auto sent =
      pool_.run(resend(state_->store, proxy_at, routes, e, store::Credentials{}, std::nullopt));
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  // The header reaches the upstream byte for byte, and the curl line carries it unchanged.
  EXPECT_EQ(upstream_.wait_received(2)[1].header("x-text"), utf8);
  auto line = as_curl(e);
  ASSERT_TRUE(line.ok()) << line.error().message;
  EXPECT_NE(line.value().find("x-text: " + utf8), std::string::npos) << line.value();
  wait_ended(2);
}

// A recording whose upstream base has a password and whose token header is masked can be resent.
// With held credentials the originals go out; without them the masked parts are dropped. The curl
// line asks the user for them as variables.
TEST_F(Capture, MaskedUpstreamBasesAndTokensAreRestoredFromTheHeldCredentials) {
  upstream_.push(Script::text(200, "{}", "application/json"));
  ASSERT_EQ(HttpClient().fetch(ClientRequest::post(proxy_url("/up/v1/x"), "{}")).status, 200);
  auto e = *state_->store->get(wait_ended(1)[0].id);
  const auto proxy_at = endpoint_of(std::string(status().at("address").as_string()));

  // As a request naming its upstream with a password, and carrying a
  // session token, is recorded: both masked, the originals held.
  const std::string host = "127.0.0.1:" + std::to_string(upstream_.port());
  const std::string token = "FQoGZXIvYXdzEXAMPLESESSIONTOKEN";
  // No route: the request names its upstream through x-upstream-base, and the path has no route
  // prefix.
  e.path = "/v1/x";
  e.route.reset();
  e.upstream_url = "http://u:" + std::string(proxy::kMaskMark) + "@" + host + "/v1/x";
  const std::string mark(proxy::kMaskMark);
  // Masked values keep only their last four characters after the mark: "PASS" of the password and
  // "OKEN" of the token.
  e.request_headers = {{"x-upstream-base", "http://u:" + mark + "PASS@" + host},
                       {"x-amz-security-token", mark + "OKEN"}};
  // A fresh set each time, since a resend takes its Credentials by move. The set holds the
  // original headers and the unmasked upstream URL.
  auto held_again = [&] {
    return store::Credentials(
        {{"x-upstream-base", "http://u:SECRETPASS@" + host}, {"x-amz-security-token", token}},
        "http://u:SECRETPASS@" + host + "/v1/x");
  };
  store::Credentials held = held_again();

  upstream_.push(Script::text(200, "{}", "application/json"));
  auto sent = pool_.run(
      resend(state_->store, proxy_at, state_->live_routes(), e, std::move(held), std::nullopt));
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_TRUE(sent->credentials);
  auto got = upstream_.wait_received(2)[1];
  EXPECT_EQ(got.target, "/v1/x");
  // The password in the base becomes a Basic authorization header, and the target keeps only the
  // path.
  EXPECT_EQ(got.header("authorization"), "Basic dTpTRUNSRVRQQVNT") << "u:SECRETPASS";
  EXPECT_EQ(got.header("x-amz-security-token"), token);

  // Without them, what masking hid stays behind.
  upstream_.push(Script::text(200, "{}", "application/json"));
  // With no held credentials, neither authorization nor the token header is sent.
  sent = pool_.run(resend(state_->store, proxy_at, state_->live_routes(), e, store::Credentials{},
                          std::nullopt));
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_FALSE(sent->credentials);
  got = upstream_.wait_received(3)[2];
  EXPECT_EQ(got.target, "/v1/x");
  EXPECT_FALSE(got.has("authorization"));
  EXPECT_FALSE(got.has("x-amz-security-token"));
  wait_ended(3);

  // The curl line hides them the same way, as variables for the user to set.
  auto line = as_curl(e);
  ASSERT_TRUE(line.ok()) << line.error().message;
  EXPECT_EQ(line->find(proxy::kMaskMark), std::string::npos) << *line;
  upstream_.push(Script::text(200, "{}", "application/json"));
  ASSERT_EQ(run_shell(*line, "USERINFO=u:SECRETPASS X_AMZ_SECURITY_TOKEN=" + token), 0) << *line;
  got = upstream_.wait_received(4)[3];
  EXPECT_EQ(got.target, "/v1/x");
  EXPECT_EQ(got.header("authorization"), "Basic dTpTRUNSRVRQQVNT");
  EXPECT_EQ(got.header("x-amz-security-token"), token);

  // The request as the proxy gets it (here sent to a server that is not the
  // proxy, which records nothing): the held values, and the origin they
  // may go to for the proxy to check once more as it sends.
  Upstream not_the_proxy;
  auto direct =
      pool_.run(resend(state_->store, {asio::ip::make_address("127.0.0.1"), not_the_proxy.port()},
                       state_->live_routes(), e, held_again(), std::nullopt));
  ASSERT_FALSE(direct.ok());
  EXPECT_TRUE(direct.error().message.starts_with("The proxy answered 200 and forwarded nothing"))
      << direct.error().message;
  got = not_the_proxy.wait_received(1)[0];
  EXPECT_EQ(got.header("x-upstream-base"), "http://u:SECRETPASS@" + host);
  EXPECT_EQ(got.header("x-amz-security-token"), token);
  // The origin the held values may go to: scheme and host:port, without the password.
  EXPECT_EQ(got.header(kCredentialOriginHeader), "http://" + host);
}

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each save replaces only its target. A ".part" file already next to the target, whether a symlink
// or a user's own file, is never followed or touched. Permissions are kept, and a failure leaves
// everything as it was.
TEST_F(Capture, SavesReplaceOnlyTheirTargetAndSayWhyTheyFail) {
  record_three();
  const auto dir = dir_ / "saves";
  std::filesystem::create_directory(dir);
  // A null "ids" saves every exchange in the live capture.
  auto save = [&](const std::filesystem::path& path, json::value ids = nullptr) {
    auto c = parse_command("save_session_file", json::object{{"ids", ids}});
    EXPECT_TRUE(c.ok());
    set_file(*c, path.string());
    return pool_.run(run_async(state_, std::move(*c)));
  };
  using std::filesystem::perms;

  // A symlink planted where a temporary file might go is never followed,
  // and a user's own file of that name is never touched.
  test::write_file(dir_ / "victim", "precious");
  // A symlink sits at out.json's temporary name. The save must neither write through it nor remove
  // it.
  std::filesystem::create_symlink(dir_ / "victim", dir / "out.json.part");
  test::write_file(dir / "mine.json.part", "the user's own");
  ASSERT_TRUE(save(dir / "out.json").ok());
  EXPECT_EQ(test::read_file(dir_ / "victim"), "precious");
  EXPECT_EQ(std::filesystem::read_symlink(dir / "out.json.part"), dir_ / "victim");
  // The saved file is a regular file with a session's header, not the planted symlink.
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "out.json"));
  EXPECT_TRUE(test::read_file(dir / "out.json").starts_with("{\"vantora_session\""));

  // A failed save leaves everything as it was.
  auto failed = save(dir / "mine.json", json::array{999999});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(test::read_file(dir / "mine.json.part"), "the user's own");

  // A file only its owner may read stays so.
  test::write_file(dir / "private.json", "old");
  // Only the owner may read and write. The replaced file must keep exactly those permissions.
  std::filesystem::permissions(dir / "private.json", perms::owner_read | perms::owner_write);
  ASSERT_TRUE(save(dir / "private.json").ok());
  EXPECT_EQ(std::filesystem::status(dir / "private.json").permissions(),
            perms::owner_read | perms::owner_write);
  EXPECT_NE(test::read_file(dir / "private.json"), "old");

  // A directory is not replaced, and the message says why.
  std::filesystem::create_directory(dir / "folder");
  // A directory at the target path is refused, and the directory stays empty.
  failed = save(dir / "folder");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message,
            "Cannot write " + (dir / "folder").string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "folder"));

  // Only the names the test created remain; every save left no temporary file behind.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"folder", "mine.json.part", "out.json",
                                                     "out.json.part", "private.json"}))
      << "no temporary file is left behind";
}

// A stream of `count` events, each with `size` bytes of text and `pad`
// bytes of other members.
Script many_events(std::size_t count, std::size_t size, std::size_t pad = 0) {
  // All events go to the upstream as one chunk, ended by [DONE]: count + 1 frames. Each event's
  // text is `size` copies of one letter cycling through a to z; event 27 uses 'b'. `pad` adds
  // bytes to each raw frame without changing the assembled text.
  Script sse;
  sse.headers = {{"content-type", "text/event-stream"}};
  std::string body;
  for (std::size_t i = 0; i < count; ++i) {
    body += "data: {\"choices\":[{\"delta\":{\"content\":\"" +
            std::string(size, static_cast<char>('a' + i % 26)) + "\"}}],\"pad\":\"" +
            std::string(pad, '.') + "\"}\n\n";
  }
  body += "data: [DONE]\n\n";
  sse.chunks.push_back({body, nullptr});
  return sse;
}

TEST_F(Capture, GetExchangePagesItsFramesWithinTheReplyBudget) {
  // 300 events of 40 letters assemble 12,000 bytes of text. The 400 bytes of padding make the 301
  // raw frames far larger than the 64 KiB budget, so the frames must come in more than one page.
  upstream_.push(many_events(300, 40, 400));
  ASSERT_EQ(HttpClient().fetch(ClientRequest::post(proxy_url("/up/v1/chat"), "{}")).status, 200);
  const auto id = wait_ended(1)[0].id;
  const auto whole = *state_->store->get(id);
  ASSERT_EQ(whole.frames.size(), 301u);
  // 64 << 10 is 65,536 bytes for each reply.
  state_->max_bridge_reply = 64 << 10;

  // The whole record, frames paged: each reply within the budget, the pages
  // together every frame in order.
  std::vector<std::string> raws;
  std::uint64_t from = 0;
  int pages = 0;
  // The page cap stops the loop if the pages stop advancing.
  while (from < whole.frames.size() && pages < 1000) {
    // Frames are asked for from `from`, with no limit given, so the reply fits as many as the
    // budget allows.
    auto text = run_sync(*state_, command::GetExchange{id, false, false, {from, std::nullopt}});
    ASSERT_TRUE(text.ok()) << text.error().message;
    EXPECT_LE(text.value().size(), state_->max_bridge_reply);
    const auto page = json::parse(text.value()).as_object();
    // Every page ends with where it started and the total frame count, so the window knows how to
    // ask for the next page.
    ASSERT_TRUE(text.value().ends_with(",\"frames_from\":" + std::to_string(from) +
                                       ",\"frames_total\":301}"));
    EXPECT_EQ(page.at("id"), id);
    // Every page carries the whole assembled text; only the frames are paged.
    EXPECT_EQ(page.at("assembled").at("text").as_string(), whole.assembled.text) << "whole";
    const auto& frames = page.at("frames").as_array();
    ASSERT_FALSE(frames.empty());
    for (const auto& f : frames)
      raws.emplace_back(f.at("raw").as_string());
    // The next page starts right after the frames this one returned.
    from += frames.size();
    ++pages;
  }
  EXPECT_GT(pages, 1);
  ASSERT_EQ(raws.size(), whole.frames.size());
  for (std::size_t i = 0; i < raws.size(); ++i)
    EXPECT_EQ(raws[i], whole.frames[i].raw.view()) << i;

  // A page of a given size, a page past the end, and the page's arguments.
  auto limited =
      call("get_exchange", json::object{{"id", id}, {"frames_from", 10}, {"frames_limit", 3}});
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(limited.value().at("frames").as_array().size(), 3u);
  EXPECT_EQ(limited.value().at("frames").as_array()[0].at("raw").as_string(),
            whole.frames[10].raw.view());
  // A start past the end gives an empty page, and frames_from is brought down to 301, the total.
  auto past = call("get_exchange", json::object{{"id", id}, {"frames_from", 5000}});
  ASSERT_TRUE(past.ok());
  EXPECT_TRUE(past.value().at("frames").as_array().empty());
  EXPECT_EQ(past.value().at("frames_from"), 301);
  // A negative start and a limit that is not a number are both refused.
  EXPECT_FALSE(call("get_exchange", json::object{{"id", id}, {"frames_from", -1}}).ok());
  EXPECT_FALSE(call("get_exchange", json::object{{"id", id}, {"frames_limit", "all"}}).ok());

  // Texts longer than the budget allows are cut and marked, and the reply
  // stays valid JSON.
  state_->max_bridge_reply = 16 << 10;
  auto small = run_sync(*state_, command::GetExchange{id, false, false, {}});
  ASSERT_TRUE(small.ok()) << small.error().message;
  EXPECT_LE(small.value().size(), state_->max_bridge_reply);
  const auto cut = json::parse(small.value());
  const std::string text(cut.at("assembled").at("text").as_string());
  EXPECT_TRUE(text.ends_with("\n\xE2\x80\xA6 [cut for the window, 12000 bytes total]")) << text;
  // The kept part is the start of the original text.
  EXPECT_TRUE(std::string_view(whole.assembled.text).starts_with(text.substr(0, 1000)));
  EXPECT_FALSE(cut.at("frames").as_array().empty());
}

TEST_F(Capture, RepliesTooLargeForTheWindowAreRefusedInOneLine) {
  // 200 events of 400 letters, 80,000 bytes of text. That fits the default budget but not the 32
  // KiB set below.
  upstream_.push(many_events(200, 400));
  ASSERT_EQ(HttpClient().fetch(ClientRequest::post(proxy_url("/up/v1/chat"), "{}")).status, 200);
  wait_ended(1);
  ASSERT_TRUE(call("export_session").ok()) << "fits the full budget";
  state_->max_bridge_reply = 32 << 10;
  for (const char* name : {"export_har", "export_session"}) {
    SCOPED_TRACE(name);
    auto refused = call(name);
    ASSERT_FALSE(refused.ok());
    // Both exports are refused rather than cut, with a message pointing to saving to a file.
    EXPECT_TRUE(refused.error().message.find("too large to hand to the window (1 MiB); use Save") !=
                std::string::npos)
        << refused.error().message;
    EXPECT_EQ(refused.error().message.find('\n'), std::string::npos);
  }
  // Saving to a file is not bounded by it.
  auto c = parse_command("save_har_file", json::object());
  set_file(*c, (dir_ / "big.har").string());
  EXPECT_TRUE(pool_.run(run_async(state_, std::move(*c))).ok());
}

}  // namespace
}  // namespace vantora::app
