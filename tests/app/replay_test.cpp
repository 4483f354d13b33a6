// A recorded session served in the upstream's place: which record answers
// which request, in what order, and how a record's ending is replayed.
#include "app/replay.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "json/canonical.hpp"
#include "store/recorder.hpp"

namespace vantora::app {
namespace {

namespace asio = boost::asio;

// A record of a request with the body hashes a recording gives it, answered
// with `answer` as its only body chunk.
store::Exchange record(std::string path, std::string upstream_url, std::string body,
                       std::string answer, std::optional<std::string> route = "/openai") {
  store::Exchange e;
  e.method = "POST";
  e.path = std::move(path);
  e.route = std::move(route);
  e.upstream_url = std::move(upstream_url);
  e.request_body_sha256 = json::sha256_hex(body);
  if (auto c = json::canonical_json(body)) e.request_body_canonical_sha256 = json::sha256_hex(*c);
  e.request_body = body.substr(0, store::kMaxDisplayBytes);
  e.state = store::State::done;
  e.status = 200;
  e.response_headers = {{"content-type", "text/plain"}};
  e.body_chunks = {{0.0, std::move(answer)}};
  return e;
}

struct Asked {
  std::string path = "/openai/v1/chat";
  std::string upstream_url = "https://api.test/v1/chat";
  std::string body = {};
  std::optional<std::string> route = "/openai";
  proxy::HeaderMap headers = {};
};

// What a replay answered: the status, the headers, the body items joined,
// and how the body ended ("end", or "error: TEXT"); status 0 when it left
// the request to the upstream.
struct Answered {
  int status = 0;
  proxy::HeaderMap headers = {};
  std::string body = {};
  std::string ending;
};

// Each call gets its own io_context, spawns the coroutine on it and runs it until no work is left.
// So by the time `done.get()` is reached the future is ready, and any exception thrown inside the
// coroutine is rethrown there.
Answered ask(Replay& replay, const Asked& a) {
  asio::io_context io;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<Answered> {
        proxy::StandInRequest r;
        r.method = "POST";
        r.path = a.path;
        if (const auto q = a.upstream_url.find('?'); q != std::string::npos)
          r.query = a.upstream_url.substr(q + 1);
        r.route = a.route;
        r.upstream_url = a.upstream_url;
        // Headers and body are handed over as pointers into `a`. This holds because `a` outlives
        // the coroutine: `io.run()` returns only after the coroutine has finished.
        r.headers = &a.headers;
        r.body = &a.body;
        r.started = std::chrono::steady_clock::now();
        auto response = co_await replay.answer(r);
        Answered out;
        // An empty response means the replay left the request to the upstream. `out` then keeps
        // status 0 and an empty ending.
        if (!response) co_return out;
        out.status = response->status;
        out.headers = std::move(response->headers);
        // Drains the body one item at a time. Chunks are appended in order, and the first item
        // that is not a chunk decides the ending: "end", or "error: " followed by the item's text.
        for (;;) {
          auto item = co_await response->body->next();
          if (item.kind == proxy::BodyItem::Kind::chunk) {
            out.body += item.data;
            continue;
          }
          out.ending = item.kind == proxy::BodyItem::Kind::end ? "end" : "error: " + item.data;
          break;
        }
        co_return out;
      },
      asio::use_future);
  io.run();
  return done.get();
}

// Each text is parsed with JsonPath::parse and dereferenced, so the texts given here must be paths
// it accepts. The speed of 0 is the one thing that differs from the replay-speed test below, which
// uses 2.
ReplayOptions at_once(std::vector<std::string> ignore = {}) {
  ReplayOptions o;
  o.speed = 0;
  for (const auto& text : ignore)
    o.ignore.push_back(*json::JsonPath::parse(text));
  return o;
}

TEST(Replay, MatchesMethodPathOriginQueryAndBody) {
  // The prompt alone is kMaxDisplayBytes long, so the record keeps only a cut copy as
  // `request_body`. A hit on this case shows matching does not compare that stored text with the
  // body asked.
  const std::string big = R"({"prompt":")" + std::string(store::kMaxDisplayBytes, 'x') + R"("})";
  struct Case {
    const char* name;
    store::Exchange recorded;
    Asked asked;
    std::vector<std::string> ignore;
    bool hit;
  };
  const Case cases[] = {
      {"key order and whitespace",
       record("/openai/v1/chat", "https://api.test/v1/chat", R"({"a":1,"b":[1,2]})", "r"),
       {.body = "{ \"b\": [1, 2],\n \"a\": 1 }"},
       {},
       true},
      {"another value",
       record("/openai/v1/chat", "https://api.test/v1/chat", R"({"a":1})", "r"),
       {.body = R"({"a":2})"},
       {},
       false},
      {"another path",
       record("/openai/v1/chat", "https://api.test/v1/chat", "{}", "r"),
       {.path = "/openai/v1/embed", .body = "{}"},
       {},
       false},
      {"query credentials left out",
       record("/gemini/m",
              "https://g.test/m?key=\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
              "abcd&alt=sse",
              "{}", "r", "/gemini"),
       {.path = "/gemini/m",
        .upstream_url = "https://g.test/m?key=SECRET-abcd&alt=sse",
        .body = "{}",
        .route = "/gemini"},
       {},
       true},
      {"another query",
       record("/gemini/m", "https://g.test/m?alt=sse", "{}", "r", "/gemini"),
       {.path = "/gemini/m",
        .upstream_url = "https://g.test/m?alt=json",
        .body = "{}",
        .route = "/gemini"},
       {},
       false},
      {"same x-upstream-base origin",
       record("/v1/chat", "http://127.0.0.1:9/v1/chat", "{}", "r", std::nullopt),
       {.path = "/v1/chat",
        .upstream_url = "http://127.0.0.1:9/v1/chat",
        .body = "{}",
        .route = std::nullopt},
       {},
       true},
      {"another x-upstream-base origin",
       record("/v1/chat", "http://127.0.0.1:9/v1/chat", "{}", "r", std::nullopt),
       {.path = "/v1/chat",
        .upstream_url = "http://127.0.0.1:8/v1/chat",
        .body = "{}",
        .route = std::nullopt},
       {},
       false},
      {"ignored member",
       record("/openai/v1/chat", "https://api.test/v1/chat",
              R"({"m":1,"metadata":{"user_id":"a"}})", "r"),
       {.body = R"({"metadata":{"user_id":"b"},"m":1})"},
       {"$.metadata.user_id"},
       true},
      {"member not ignored",
       record("/openai/v1/chat", "https://api.test/v1/chat",
              R"({"m":1,"metadata":{"user_id":"a"}})", "r"),
       {.body = R"({"metadata":{"user_id":"b"},"m":1})"},
       {},
       false},
      {"same bytes",
       record("/openai/v1/chat", "https://api.test/v1/chat", "hi\x01", "r"),
       {.body = "hi\x01"},
       {},
       true},
      {"other bytes",
       record("/openai/v1/chat", "https://api.test/v1/chat", "hi\x01", "r"),
       {.body = "hi\x02"},
       {},
       false},
      {"body larger than its display text",
       record("/openai/v1/chat", "https://api.test/v1/chat", big, "r"),
       {.body = big},
       {},
       true},
  };
  // Each case builds a fresh Replay holding just its one record, which is why the miss count can
  // only be 0 or 1.
  for (const auto& c : cases) {
    Replay replay({c.recorded}, at_once(c.ignore));
    const Answered got = ask(replay, c.asked);
    if (c.hit) {
      EXPECT_EQ(got.status, 200) << c.name << ": " << got.body;
      EXPECT_EQ(got.body, "r") << c.name;
      EXPECT_EQ(replay.misses(), 0u) << c.name;
    } else {
      // A miss is answered by the replay itself, with status 404 and the header "x-vantora-replay:
      // miss", not left to the upstream (status 0).
      EXPECT_EQ(got.status, 404) << c.name;
      ASSERT_NE(got.headers.find("x-vantora-replay"), nullptr) << c.name;
      EXPECT_EQ(*got.headers.find("x-vantora-replay"), "miss") << c.name;
      EXPECT_EQ(replay.misses(), 1u) << c.name;
    }
  }
}

TEST(Replay, RepeatedRequestsAreServedInRecordedOrderAndTheLastRepeats) {
  // Four records share method, path, URL and body, so every ask below matches all of them. Only
  // their order and state tell them apart.
  std::vector<store::Exchange> records;
  for (const char* answer : {"one", "two", "three"})
    records.push_back(record("/openai/v1/chat", "https://api.test/v1/chat", "{}", answer));
  auto refused = record("/openai/v1/chat", "https://api.test/v1/chat", "{}", "refused");
  refused.state = store::State::refused;
  // The refused record goes in front of the three done ones. The expected bodies show it is passed
  // over rather than served first.
  records.insert(records.begin(), refused);
  Replay replay(std::move(records), at_once());
  std::vector<std::string> bodies;
  // Four asks against three served records: the fourth gets "three" again, since the last matching
  // record keeps answering once the others are used.
  for (int i = 0; i < 4; ++i)
    bodies.push_back(ask(replay, {.body = "{}"}).body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two", "three", "three"}));
}

TEST(Replay, RecordedEndingsAndDelaysAreReplayed) {
  auto reset = record("/openai/v1/chat", "https://api.test/v1/chat", "{}", "part");
  reset.state = store::State::error;
  reset.error = "upstream reset the stream";
  auto cut = record("/openai/v1/chat", "https://api.test/v1/chat", "{}", "start");
  cut.body_chunks_cut = true;
  auto refused_upstream = record("/openai/v1/chat", "https://api.test/v1/chat", "{}", "");
  // With no status and no chunks, the recorded error alone is replayed. The expected answer is 502
  // with the error text in its body and a normal "end".
  refused_upstream.status.reset();
  refused_upstream.body_chunks.clear();
  refused_upstream.state = store::State::error;
  refused_upstream.error = "connection refused";
  auto limited = record("/openai/v1/chat", "https://api.test/v1/chat", "{}", "slow down");
  limited.status = 429;
  limited.state = store::State::error;
  limited.error = "HTTP 429";
  // At speed 2 these recorded waits are expected halved: 30 becomes 15 and 30000 becomes 15000, as
  // checked below.
  limited.response_headers = {{"retry-after", "30"}, {"retry-after-ms", "30000"}};
  auto saved_without_bytes = record("/openai/v1/chat", "https://api.test/v1/chat", "{}", "");
  saved_without_bytes.body_chunks.clear();
  saved_without_bytes.content_type = "text/event-stream";
  // With no body chunks kept, the body comes from these frames. The expected body is each frame's
  // text followed by a blank line: "data: a\n\ndata: b\n\n".
  saved_without_bytes.frames = {{1, "data: a"}, {2, "data: b"}};

  struct Case {
    const char* name;
    store::Exchange recorded;
    int status;
    std::string body;
    std::string ending;  // "end", or the start of the error
  };
  const Case cases[] = {
      {"reset mid-stream", reset, 200, "part", "error: upstream reset"},
      {"cut by a limit", cut, 200, "start", "error: "},
      {"no head", refused_upstream, 502, "", "end"},
      {"429", limited, 429, "slow down", "end"},
      {"saved without bytes", saved_without_bytes, 200, "data: a\n\ndata: b\n\n", "end"},
  };
  for (const auto& c : cases) {
    ReplayOptions options;
    options.speed = 2;
    Replay replay({c.recorded}, options);
    const Answered got = ask(replay, {.body = "{}"});
    EXPECT_EQ(got.status, c.status) << c.name;
    // For 502 the body is only searched for the recorded error text, because the answer may wrap
    // it in more words.
    if (c.status == 502) {
      EXPECT_NE(got.body.find("connection refused"), std::string::npos) << c.name << got.body;
    } else {
      EXPECT_EQ(got.body, c.body) << c.name;
    }
    EXPECT_TRUE(got.ending.starts_with(c.ending)) << c.name << ": " << got.ending;
    if (c.status == 429) {
      EXPECT_EQ(*got.headers.find("retry-after"), "15");
      EXPECT_EQ(*got.headers.find("retry-after-ms"), "15000");
    }
  }
}

TEST(Replay, AWebSocketUpgradeIsNotReplayed) {
  // The record's empty body matches the empty body asked, so the 501 comes from the upgrade
  // header, not from a miss.
  Replay replay({record("/openai/v1/chat", "https://api.test/v1/chat", "", "r")}, at_once());
  Asked a;
  a.headers.append("upgrade", "websocket");
  const Answered got = ask(replay, a);
  EXPECT_EQ(got.status, 501);
  // The body is the library's constant followed by one newline.
  EXPECT_EQ(got.body, std::string(kWebSocketNotReplayed) + "\n");
}

}  // namespace
}  // namespace vantora::app
