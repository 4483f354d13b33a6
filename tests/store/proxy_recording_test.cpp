// Recording through the real proxy: a real local upstream, a real caller over
// HTTP/1.1 and HTTP/2, and the store the proxy records into.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include "decode/assembled.hpp"
#include "proxy/handler.hpp"
#include "proxy/mask.hpp"
#include "proxy/server.hpp"
#include "store/store.hpp"
#include "support/events.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/io_pool.hpp"
#include "support/upstream.hpp"

namespace vantora::store {
namespace {

namespace asio = boost::asio;
using test::ClientRequest;
using test::ClientResponse;
using test::Gate;
using test::HttpClient;
using test::Script;
using test::Upstream;

using test::read_file;

const std::filesystem::path kStreams = std::filesystem::path(VANTORA_TEST_DATA) / "streams";

// Every provider body of the fixtures with its content type.
struct StreamFixture {
  std::string name;
  std::string body;
  std::string content_type;
  std::string assembled_json;
};

std::vector<StreamFixture> stream_fixtures() {
  std::vector<StreamFixture> out;
  for (const auto& entry : std::filesystem::directory_iterator(kStreams)) {
    const auto path = entry.path();
    const std::string file = path.filename().string();
    if (file.ends_with(".assembled.json")) continue;
    std::string type;
    if (path.extension() == ".sse")
      type = "text/event-stream; charset=utf-8";
    else if (path.extension() == ".ndjson")
      type = "application/x-ndjson";
    else if (path.extension() == ".json")
      type = "application/json";
    else
      continue;
    auto expected = path;
    expected.replace_extension(".assembled.json");
    out.push_back({file, read_file(path), type, read_file(expected)});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// The body cut into `n` pieces of unequal size, as a network delivers it.
std::vector<test::ScriptChunk> pieces(const std::string& body, std::size_t n) {
  std::vector<test::ScriptChunk> out;
  std::size_t at = 0;
  for (std::size_t i = 1; i <= n && at < body.size(); ++i) {
    const std::size_t end = i == n ? body.size() : body.size() * i * i / (n * n);
    if (end <= at) continue;
    out.push_back({body.substr(at, end - at), nullptr});
    at = end;
  }
  return out;
}

// Runs an awaitable on the pool and waits for its result (which need not be
// default-constructible).
template <class T>
T run_on(test::IoPool& pool, asio::awaitable<T> task) {
  auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  return std::move(*pool.run(wrapped(std::move(task))));
}

// A port on which nothing listens.
std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool contains(const text::HeaderPairs& pairs, std::string_view name, std::string_view value) {
  for (const auto& [n, v] : pairs)
    if (n == name && v == value) return true;
  return false;
}

std::optional<std::uint64_t> seq_of(const ProxyEvent& e) {
  if (auto* f = std::get_if<ProxyEvent::Frame>(&e.value)) return f->seq;
  if (auto* d = std::get_if<ProxyEvent::Delta>(&e.value)) return d->seq;
  return std::nullopt;
}

// Applies a Frame or Delta event newer than the copy, as the window does.
void fold(Exchange& copy, const ProxyEvent& e) {
  const auto seq = seq_of(e);
  if (!seq || test::exchange_id(e) != copy.id || *seq <= copy.seq) return;
  if (auto* f = std::get_if<ProxyEvent::Frame>(&e.value)) copy.frames.push_back(f->frame);
  if (auto* d = std::get_if<ProxyEvent::Delta>(&e.value)) copy.assembled.apply(d->delta);
}

std::vector<EventPtr> drain(Subscription& sub) {
  std::vector<EventPtr> out;
  while (auto r = sub.try_recv()) {
    if (auto* e = std::get_if<EventPtr>(&*r)) {
      out.push_back(*e);
    } else {
      ADD_FAILURE() << "the subscriber lagged or was closed";
      break;
    }
  }
  return out;
}

// Checks the event order of one exchange: Started, Updated at the head, per
// batch its Frame events before its Delta events with one shared seq (an
// Updated for the first model after them), and the final Updated last.
void expect_event_order(const std::vector<EventPtr>& events, const Exchange& final) {
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(type_name(*events.front()), "started");
  EXPECT_EQ(type_name(*events[1]), "updated");
  EXPECT_EQ(std::get<ProxyEvent::Updated>(events[1]->value).summary->state, State::streaming);
  const auto& last = std::get<ProxyEvent::Updated>(events.back()->value);
  EXPECT_EQ(last.summary, final.summary());
  std::uint64_t seq = 0;
  bool in_deltas = false;
  for (std::size_t i = 2; i + 1 < events.size(); ++i) {
    const ProxyEvent& e = *events[i];
    if (auto s = seq_of(e)) {
      ASSERT_GE(*s, seq) << "seq went back at event " << i;
      if (*s > seq) in_deltas = false;
      seq = *s;
      if (std::holds_alternative<ProxyEvent::Delta>(e.value)) in_deltas = true;
      if (std::holds_alternative<ProxyEvent::Frame>(e.value)) {
        EXPECT_FALSE(in_deltas) << "a frame after a delta of the same batch at event " << i;
      }
    } else {
      EXPECT_EQ(type_name(e), "updated") << i;
    }
  }
  EXPECT_LE(seq, final.seq);
}

struct Setup {
  const char* name;
  HttpClient::Protocol caller;
  bool tls;
};

class Recording : public testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    upstream_ = std::make_unique<Upstream>(Upstream::Options{.tls = GetParam().tls, .h2 = true});
    proxy::ProxyConfig config;
    config.port = 0;
    config.routes = {proxy::Route("openai", upstream_->base_url())};
    auto started =
        run_on(pool_, proxy::start(config, store_, proxy::ServerOptions{upstream_->ca_pem()}));
    ASSERT_TRUE(started) << started.error().message;
    handle_.emplace(std::move(*started));
    base_ = "http://127.0.0.1:" + std::to_string(handle_->addr().port());
  }
  void TearDown() override {
    for (auto& g : gates_)
      g->open();
    if (handle_) pool_.run(handle_->stop());
  }

  std::shared_ptr<Gate> gate() { return gates_.emplace_back(std::make_shared<Gate>()); }

  ClientRequest chat_request(std::string body = R"({"model":"m","stream":true})") {
    ClientRequest r;
    r.method = "POST";
    r.url = base_ + "/openai/v1/chat/completions?key=sk-query-secret-123";
    r.headers = {{"content-type", "application/json"},
                 {"authorization", "Bearer sk-live-abcdefghijklmnop"}};
    r.body = std::move(body);
    return r;
  }

  // Each request on a connection of its own: the caller's side of the
  // exchange ends with the request.
  ClientResponse fetch(const ClientRequest& r) {
    HttpClient client(GetParam().caller);
    return client.fetch(r);
  }

  std::uint64_t newest_id() const {
    const auto list = store_->list();
    return list.empty() ? 0 : list.back().id;
  }

  // Waits (on live events) for the final Updated of exchange `id`.
  Summary wait_final(Subscription& sub, std::uint64_t id) {
    for (;;) {
      RecvResult r = pool_.run(sub.recv());
      auto* e = std::get_if<EventPtr>(&r);
      if (!e) continue;
      if (auto* u = std::get_if<ProxyEvent::Updated>(&(*e)->value);
          u && u->summary->id == id && u->summary->timing.total_ms) {
        return *u->summary;
      }
    }
  }

  test::IoPool pool_;
  std::shared_ptr<Store> store_ = Store::create(kAppCapacity);
  std::unique_ptr<Upstream> upstream_;
  std::optional<proxy::ProxyHandle> handle_;
  std::string base_;
  std::vector<std::shared_ptr<Gate>> gates_;
};

TEST_P(Recording, EveryDialectFixtureIsRecorded) {
  const auto fixtures = stream_fixtures();
  ASSERT_GE(fixtures.size(), 10u);
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.name);
    Script s;
    s.headers = {{"content-type", f.content_type},
                 {"x-request-id", "req-1"},
                 {"set-cookie", "session=abcdefghijklmnop"}};
    s.chunks = pieces(f.body, 6);
    upstream_->push(s);
    const auto answer = fetch(chat_request());
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.result, 0) << answer.error;
    EXPECT_TRUE(answer.body == f.body) << "the caller's bytes were changed";

    const auto e = store_->get(newest_id());
    ASSERT_TRUE(e);
    EXPECT_EQ(boost::json::parse(decode::to_json(e->assembled)),
              boost::json::parse(f.assembled_json))
        << decode::to_json(e->assembled, true);
    EXPECT_EQ(e->state, e->assembled.errors.empty() ? State::done : State::error);
    EXPECT_EQ(e->error, std::nullopt);
    EXPECT_EQ(e->status, 200);
    EXPECT_EQ(e->content_type, f.content_type);
    EXPECT_EQ(e->method, "POST");
    EXPECT_EQ(e->path, "/openai/v1/chat/completions");
    EXPECT_EQ(e->route, "openai");
    EXPECT_EQ(e->request_model, "m");
    EXPECT_EQ(e->request_stream, true);
    EXPECT_EQ(e->request_body, R"({"model":"m","stream":true})");
    const std::string mark(proxy::kMaskMark);
    EXPECT_EQ(e->upstream_url, upstream_->base_url() + "/v1/chat/completions?key=" + mark + "-123");
    EXPECT_EQ(e->upstream_url.find("sk-query-secret-123"), std::string::npos);
    EXPECT_TRUE(contains(e->request_headers, "authorization", mark + "mnop"));
    EXPECT_TRUE(contains(e->response_headers, "set-cookie", mark + "mnop"));
    EXPECT_TRUE(contains(e->response_headers, "x-request-id", "req-1"));

    const auto& t = e->timing;
    ASSERT_TRUE(t.ttfb_ms && t.ttft_ms && t.last_token_ms && t.total_ms);
    EXPECT_LE(*t.ttfb_ms, *t.ttft_ms);
    EXPECT_LE(*t.ttft_ms, *t.last_token_ms);
    EXPECT_LE(*t.last_token_ms, *t.total_ms);
    EXPECT_EQ(t.events, e->frames.size() + e->frames_dropped);
    EXPECT_EQ(t.bytes, f.body.size());
    EXPECT_GE(t.chunks, 1u);
    if (f.content_type == "application/json") {
      ASSERT_EQ(e->frames.size(), 1u);
      EXPECT_EQ(e->frames[0].raw, f.body);
    }
  }
  // The secret reached the upstream unchanged.
  const auto received = upstream_->received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().header("authorization"), "Bearer sk-live-abcdefghijklmnop");
}

TEST_P(Recording, LiveEventsAndASnapshotRebuildTheExchange) {
  const std::string body = read_file(kStreams / "openai_chat.sse");
  // Cut after the fourth event: the rest waits for the test.
  std::size_t cut = 0;
  for (int i = 0; i < 4; ++i)
    cut = body.find("\n\n", cut) + 2;
  auto rest = gate();
  Script s;
  s.headers = {{"content-type", "text/event-stream"}};
  s.chunks = {{body.substr(0, cut), nullptr}, {body.substr(cut), rest}};
  upstream_->push(s);

  auto sub = store_->subscribe();
  auto answer = std::async(std::launch::async, [&] { return fetch(chat_request()); });

  // Wait until the first part has been applied (a delta was published).
  std::vector<EventPtr> events;
  for (bool delta = false; !delta;) {
    RecvResult r = pool_.run(sub.recv());
    ASSERT_TRUE(std::holds_alternative<EventPtr>(r));
    events.push_back(std::get<EventPtr>(r));
    delta = type_name(*events.back()) == "delta";
  }
  const auto seen = std::chrono::steady_clock::now();
  const auto id = test::exchange_id(*events.front());
  Exchange snapshot = *store_->get(id);
  EXPECT_EQ(snapshot.state, State::streaming);
  // A pause in the middle of the stream.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto released = std::chrono::steady_clock::now();
  rest->open();
  const auto response = answer.get();
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.body, body);

  for (auto& e : drain(sub))
    events.push_back(std::move(e));
  const Exchange final = *store_->get(id);
  EXPECT_EQ(final.state, State::done);
  expect_event_order(events, final);

  for (const auto& e : events)
    fold(snapshot, *e);
  EXPECT_EQ(snapshot.frames, final.frames);
  EXPECT_EQ(snapshot.assembled, final.assembled);

  const double pause_ms = std::chrono::duration<double, std::milli>(released - seen).count();
  EXPECT_GE(final.timing.max_gap_ms, pause_ms);
  EXPECT_GE(*final.timing.last_token_ms - *final.timing.ttft_ms, pause_ms);
}

TEST_P(Recording, UpstreamResetEndsInError) {
  const std::string body = read_file(kStreams / "openai_chat.sse");
  Script s;
  s.headers = {{"content-type", "text/event-stream"}};
  s.chunks = {{body.substr(0, body.size() / 2), nullptr}};
  s.reset = true;
  upstream_->push(s);
  const auto answer = fetch(chat_request());
  EXPECT_NE(answer.result, 0) << "the caller must see the stream fail";
  const auto e = store_->get(newest_id());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->state, State::error);
  ASSERT_TRUE(e->error);
  EXPECT_TRUE(e->error->starts_with("upstream stream error: ")) << *e->error;
  EXPECT_TRUE(e->timing.total_ms);
}

TEST_P(Recording, UnreachableUpstreamIsRecordedWithThe502Message) {
  ClientRequest r = chat_request();
  r.headers.emplace_back("x-upstream-base", "http://127.0.0.1:" + std::to_string(closed_port()) +
                                                "/v1?key=abc123456789");
  const auto answer = fetch(r);
  ASSERT_EQ(answer.status, 502);
  const auto message = boost::json::parse(answer.body).at("error").at("message").as_string();
  const auto e = store_->get(newest_id());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->state, State::error);
  EXPECT_EQ(e->error, std::string(message));
  EXPECT_TRUE(e->error->starts_with("upstream request to "));
  EXPECT_EQ(e->route, std::nullopt);
  EXPECT_EQ(e->status, std::nullopt);
  EXPECT_EQ(e->error->find("abc123456789"), std::string::npos) << "the URL is masked";
}

TEST_P(Recording, NotFoundAndTooLargeAreRecordedAsRefused) {
  ClientRequest lost;
  lost.url = base_ + "/nowhere/v1/models";
  EXPECT_EQ(fetch(lost).status, 404);
  ClientRequest big = chat_request(std::string(proxy::kRequestBodyLimit + 1, 'x'));
  EXPECT_EQ(fetch(big).status, 413);
  const auto refused = store_->list();
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].state, State::refused);
  EXPECT_EQ(refused[0].status, 404);
  EXPECT_EQ(refused[0].path, "/nowhere/v1/models");
  EXPECT_EQ(refused[1].state, State::refused);
  EXPECT_EQ(refused[1].status, 413);
  EXPECT_EQ(store_->get(refused[1].id)->request_body, "") << "a refused body is not kept";

  // A plain GET without a body is recorded like any other exchange.
  ClientRequest models;
  models.url = base_ + "/openai/v1/models";
  EXPECT_EQ(fetch(models).status, 200);
  const auto list = store_->list();
  ASSERT_EQ(list.size(), 3u);
  const auto e = store_->get(list[2].id);
  EXPECT_EQ(e->method, "GET");
  EXPECT_EQ(e->request_body, "");
  EXPECT_EQ(e->state, State::done);
  EXPECT_EQ(e->frames.size(), 1u);  // the whole body "ok"
}

TEST_P(Recording, ErrorStatusEndsInError) {
  struct Case {
    std::string body;
    std::optional<std::string> error;  // of the exchange
    std::string shown;                 // in its summary
  };
  const Case cases[] = {
      {"<html>busy</html>", "HTTP 503", "HTTP 503"},
      {R"({"error":{"message":"Overloaded"}})", std::nullopt, "Overloaded"},
  };
  for (const auto& c : cases) {
    upstream_->push(Script::text(503, c.body, "application/json"));
    const auto answer = fetch(chat_request());
    EXPECT_EQ(answer.status, 503) << answer.error;
    const auto e = store_->get(newest_id());
    EXPECT_EQ(e->state, State::error);
    EXPECT_EQ(e->error, c.error);
    EXPECT_EQ(e->summary().error, c.shown);
  }
}

TEST_P(Recording, OldestExchangeIsEvictedAfter501) {
  for (int i = 0; i < 501; ++i) {
    ClientRequest r;
    r.url = base_ + "/openai/v1/models";
    ASSERT_EQ(fetch(r).status, 200) << i;
  }
  const auto list = store_->list();
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front().id, 2u);
  EXPECT_EQ(list.back().id, 501u);
  EXPECT_EQ(store_->get(1), std::nullopt);
}

// An upstream that streams server-sent events as fast as it may until its
// connection is closed, and says when that happened.
class EndlessUpstream {
 public:
  EndlessUpstream() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessUpstream() { thread_.join(); }
  std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::future<void> abandoned() { return abandoned_.get_future(); }

 private:
  void serve() {
    asio::ip::tcp::socket s(io_);
    acceptor_.accept(s);
    asio::streambuf head;
    boost::system::error_code ec;
    asio::read_until(s, head, "\r\n\r\n", ec);
    const std::string event =
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"x\"}}]}\n\n";
    std::ostringstream chunk;
    chunk << std::hex << event.size() << "\r\n" << event << "\r\n";
    const std::string response =
        "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";
    asio::write(s, asio::buffer(response), ec);
    const std::string bytes = chunk.str();
    while (!ec)
      asio::write(s, asio::buffer(bytes), ec);
    abandoned_.set_value();
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::promise<void> abandoned_;
  std::thread thread_;
};

TEST_P(Recording, CallerGoneMidStreamIsCancelledAndAbandonsTheUpstream) {
  EndlessUpstream endless;
  auto abandoned = endless.abandoned();
  auto sub = store_->subscribe();
  ClientRequest r = chat_request();
  r.headers.emplace_back("x-upstream-base", endless.base_url());
  r.on_chunk = [](std::string_view) { return false; };  // leave after the first chunk
  const auto answer = fetch(r);
  EXPECT_NE(answer.result, 0);

  const auto final = wait_final(sub, newest_id());
  EXPECT_EQ(final.state, State::cancelled);
  EXPECT_EQ(final.error, "client disconnected before the stream finished");
  ASSERT_EQ(abandoned.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the upstream request was not abandoned";
  const auto e = store_->get(final.id);
  EXPECT_GT(e->timing.chunks, 0u);
  EXPECT_EQ(e->timing.events, e->frames.size() + e->frames_dropped);
}

// An upstream that answers one request with fixed bytes and closes.
class OneShotUpstream {
 public:
  explicit OneShotUpstream(std::string response)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, response = std::move(response)] {
      asio::ip::tcp::socket s(io_);
      acceptor_.accept(s);
      asio::streambuf head;
      boost::system::error_code ec;
      asio::read_until(s, head, "\r\n\r\n", ec);
      asio::write(s, asio::buffer(response), ec);
      s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    });
  }
  ~OneShotUpstream() { thread_.join(); }
  std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST_P(Recording, UnusableUpstreamHeadIsRecordedAsTheFailureTheCallerSees) {
  OneShotUpstream bad(
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nbad name: x\r\n"
      "content-length: 0\r\n\r\n");
  ClientRequest r = chat_request();
  r.headers.emplace_back("x-upstream-base", bad.base_url());
  const auto answer = fetch(r);
  ASSERT_EQ(answer.status, 500) << answer.body;
  const auto message = boost::json::parse(answer.body).at("error").at("message").as_string();
  const auto e = store_->get(newest_id());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 200);
  EXPECT_EQ(e->state, State::error);
  EXPECT_EQ(e->error, std::string(message));
  EXPECT_TRUE(e->timing.total_ms);
}

TEST_P(Recording, FiftyConcurrentStreams) {
  constexpr int kCount = 50;
  const std::string body = read_file(kStreams / "openai_chat.sse");
  const auto expected = boost::json::parse(read_file(kStreams / "openai_chat.assembled.json"));
  std::vector<test::ScriptChunk> chunks;
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t end = std::min(body.size(), body.find("\n\n", at) + 2);
    chunks.push_back({body.substr(at, end - at), nullptr});
    at = end;
  }
  Script script;
  script.headers = {{"content-type", "text/event-stream"}};
  script.chunks = chunks;
  for (int i = 0; i < kCount; ++i)
    upstream_->push(script);
  auto sub = store_->subscribe();

  std::vector<std::future<ClientResponse>> answers;
  for (int i = 0; i < kCount; ++i) {
    answers.push_back(std::async(std::launch::async, [this, i] {
      HttpClient client(GetParam().caller);
      return client.fetch(
          chat_request(R"({"model":"m-)" + std::to_string(i) + R"(","stream":true})"));
    }));
  }
  for (auto& a : answers) {
    const auto r = a.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == body);
  }

  const auto list = store_->list();
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kCount));
  std::map<std::uint64_t, std::vector<EventPtr>> by_id;
  for (auto& e : drain(sub))
    by_id[test::exchange_id(*e)].push_back(std::move(e));
  std::set<std::string> models;
  for (const auto& summary : list) {
    SCOPED_TRACE(summary.id);
    const auto e = store_->get(summary.id);
    ASSERT_TRUE(e);
    models.insert(e->request_model.value_or(""));
    EXPECT_EQ(e->state, State::done);
    EXPECT_EQ(boost::json::parse(decode::to_json(e->assembled)), expected);
    EXPECT_EQ(e->timing.events, e->frames.size());
    EXPECT_EQ(e->timing.bytes, body.size());
    // The exchange rebuilt from its live events alone.
    expect_event_order(by_id[summary.id], *e);
    Exchange rebuilt;
    rebuilt.id = e->id;
    for (const auto& ev : by_id[summary.id])
      fold(rebuilt, *ev);
    EXPECT_EQ(rebuilt.frames, e->frames);
    EXPECT_EQ(rebuilt.assembled, e->assembled);
  }
  EXPECT_EQ(models.size(), static_cast<std::size_t>(kCount));
}

INSTANTIATE_TEST_SUITE_P(Callers, Recording,
                         testing::Values(Setup{"http1", HttpClient::Protocol::http1, false},
                                         Setup{"h2", HttpClient::Protocol::http2, false},
                                         Setup{"http1_tls_upstream", HttpClient::Protocol::http1,
                                               true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantora::store
