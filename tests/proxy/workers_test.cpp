// A server runs several workers, each with its own loop and upstream client,
// and every connection stays on the worker that took it. These cases check
// that exchanges on one worker, or on the same worker, do not hold each other
// up, and that a stop covers every worker. Each runs with the caller on
// HTTP/1.1 and on HTTP/2 with prior knowledge.

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "proxy/server.hpp"
#include "proxy/worker.hpp"
#include "store/store.hpp"
#include "support/events.hpp"
#include "support/http_client.hpp"
#include "support/io_pool.hpp"
#include "support/log_capture.hpp"
#include "support/upstream.hpp"

namespace vantora::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test::ClientRequest;
using test::ClientResponse;
using test::Gate;
using test::HttpClient;
using test::Script;
using test::Upstream;

// A stream whose every event after the first waits for its own gate.
struct GatedStream {
  Script script;
  std::vector<std::shared_ptr<Gate>> gates;
  std::string whole;

  explicit GatedStream(const std::string& name, int events = 3) {
    script.headers = {{"content-type", "text/event-stream"}};
    for (int i = 0; i < events; ++i) {
      const std::string event = "data: {\"" + name + "\":" + std::to_string(i) + "}\n\n";
      auto gate = i == 0 ? nullptr : std::make_shared<Gate>();
      script.chunks.push_back({event, gate});
      if (gate) gates.push_back(gate);
      whole += event;
    }
  }
  std::string event(int i) const { return script.chunks[static_cast<std::size_t>(i)].data; }
};

// A caller streaming one request on a connection of its own, on a thread of
// its own; the chunks it receives can be waited for one by one.
class Caller {
 public:
  Caller(HttpClient::Protocol protocol, ClientRequest request) : client_(protocol) {
    request.on_chunk = [this](std::string_view c) {
      chunks_.push(std::string(c));
      return true;
    };
    done_ = std::async(std::launch::async, [this, request] { return client_.fetch(request); });
  }
  // The next `size` bytes of the body.
  std::string next(std::size_t size) {
    std::string seen;
    while (seen.size() < size)
      seen += chunks_.pop();
    return seen;
  }
  ClientResponse wait() { return done_.get(); }

 private:
  HttpClient client_;
  test::Queue<std::string> chunks_;
  std::future<ClientResponse> done_;
};

class Workers : public testing::TestWithParam<HttpClient::Protocol> {
 protected:
  void start_with(std::size_t workers, std::shared_ptr<ExchangeSink> sink = nullptr) {
    ProxyConfig config;
    config.port = 0;
    config.routes = {Route("up", upstream_.base_url())};
    ServerOptions options;
    options.workers = workers;
    auto started = pool_.run(start(config, std::move(sink), options));
    ASSERT_TRUE(started) << started.error().message;
    handle_.emplace(std::move(*started));
  }
  void TearDown() override {
    for (auto& g : gates_)
      g->open();
    if (handle_) pool_.run(handle_->stop());
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(handle_->addr().port()) + std::string(path);
  }
  // Starts a caller on `path` and waits until the upstream has its request,
  // so that the scripts pushed meet the requests in order.
  std::unique_ptr<Caller> call(std::string_view path) {
    auto caller = std::make_unique<Caller>(GetParam(), ClientRequest::get(url(path)));
    upstream_.wait_received(++requests_);
    return caller;
  }

  test::IoPool pool_;
  Upstream upstream_;
  std::optional<ProxyHandle> handle_;
  // Every gate is opened at the end, so that nothing hangs.
  void keep(const GatedStream& s) { gates_.insert(gates_.end(), s.gates.begin(), s.gates.end()); }
  std::vector<std::shared_ptr<Gate>> gates_;
  std::size_t requests_ = 0;
};

TEST(WorkerCount, TheEnvironmentNamesANumberWithinTheLimitElseOnePerCpu) {
  EXPECT_EQ(parse_worker_count("1"), 1u);
  EXPECT_EQ(parse_worker_count("8"), 8u);
  EXPECT_EQ(parse_worker_count(std::to_string(kMaxWorkers)), kMaxWorkers);
  for (const char* bad : {"", "0", "-1", "2x", " 2", "65", "99999999999999999999999"})
    EXPECT_EQ(parse_worker_count(bad), 0u) << bad;
  EXPECT_EQ(worker_count(3), 3u);
  EXPECT_GE(worker_count(0), 1u);
}

// Two workers, one stream each. The upstream of one fails mid-stream: its
// caller sees the body cut short, while the stream on the other worker goes
// on to its end and that worker serves the next request as usual.
TEST(Worker, AnExceptionEscapingAHandlerIsLoggedAndTheLoopGoesOn) {
  test::LogCapture log;
  Worker worker(3);
  asio::post(worker.executor(), [] { throw std::runtime_error("thrown on purpose"); });
  std::promise<void> next;
  asio::post(worker.executor(), [&] { next.set_value(); });
  EXPECT_EQ(next.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto line = log.wait_for("thrown on purpose");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("error [proxy] worker 3: a handler failed: thrown on purpose"),
            std::string::npos)
      << *line;
}

TEST_P(Workers, OneWorkersUpstreamFailingLeavesTheOtherWorkersStreamsAlone) {
  start_with(2);
  GatedStream a("a");
  keep(a);
  Script failing;
  failing.headers = {{"content-type", "text/event-stream"}};
  auto cut = std::make_shared<Gate>();
  failing.chunks = {{"data: {\"b\":0}\n\n", nullptr}, {"", cut}};
  failing.reset = true;
  upstream_.push(a.script);
  upstream_.push(failing);

  auto first = call("/up/a");  // the first connection goes to one worker,
  EXPECT_EQ(first->next(a.event(0).size()), a.event(0));
  auto second = call("/up/b");  // the second, while the first is open, to the other
  EXPECT_EQ(second->next(15), "data: {\"b\":0}\n\n");

  cut->open();
  const ClientResponse b = second->wait();
  EXPECT_NE(b.result, 0) << "the caller must see an incomplete body";

  a.gates[0]->open();
  EXPECT_EQ(first->next(a.event(1).size()), a.event(1));
  HttpClient next(GetParam());
  upstream_.push(Script::text(200, "fine"));
  const ClientResponse c = next.fetch(ClientRequest::get(url("/up/c")));
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.body, "fine");
  a.gates[1]->open();
  const ClientResponse r = first->wait();
  EXPECT_EQ(r.result, 0) << r.error;
  EXPECT_EQ(r.body, a.whole);
}

// One worker. A caller stops reading a large body, so its transfer is held
// back; another stream on the same worker still gets each event as soon as
// the upstream sends it, and the slow caller later gets its whole body.
TEST_P(Workers, ASlowCallerDoesNotSlowTheOtherExchangesOnItsWorker) {
  start_with(1);
  constexpr std::size_t kMiB = 1 << 20;
  constexpr std::size_t kChunks = 64;
  Script big;
  big.headers = {{"content-type", "application/octet-stream"}};
  for (std::size_t i = 0; i < kChunks; ++i)
    big.chunks.push_back({std::string(kMiB, static_cast<char>('a' + i % 26)), nullptr});
  GatedStream fast("f", 4);
  keep(fast);
  upstream_.push(big);
  upstream_.push(fast.script);

  // The slow caller blocks in its first chunk until `resume` opens.
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  std::string body;
  ClientRequest slow_request = ClientRequest::get(url("/up/big"));
  slow_request.on_chunk = [&](std::string_view c) {
    body.append(c);
    resumed.wait();
    return true;
  };
  HttpClient slow_client(GetParam());
  auto slow = std::async(std::launch::async, [&] { return slow_client.fetch(slow_request); });
  upstream_.wait_received(++requests_);
  const std::uint64_t held = upstream_.wait_until_quiet(std::chrono::milliseconds(200));
  EXPECT_LT(held, kChunks * kMiB / 2) << "the proxy kept reading for the slow caller";

  auto quick = call("/up/fast");
  EXPECT_EQ(quick->next(fast.event(0).size()), fast.event(0));
  for (int i = 1; i < 4; ++i) {
    fast.gates[static_cast<std::size_t>(i - 1)]->open();
    EXPECT_EQ(quick->next(fast.event(i).size()), fast.event(i)) << i;
  }
  const ClientResponse q = quick->wait();
  EXPECT_EQ(q.result, 0) << q.error;
  EXPECT_EQ(q.body, fast.whole);

  resume.set_value();
  const ClientResponse s = slow.get();
  EXPECT_EQ(s.result, 0) << s.error;
  ASSERT_EQ(body.size(), kChunks * kMiB);
  for (std::size_t at = 0; at < body.size(); at += 4096)
    ASSERT_EQ(body[at], static_cast<char>('a' + at / kMiB % 26)) << at;
}

// Streams in progress on several workers when the stop comes: new
// connections are refused at once, every stream still runs to its end, and
// the stop returns only after the last one.
TEST_P(Workers, AStopDuringStreamsOnSeveralWorkersLetsEveryOneFinish) {
  start_with(3);
  std::vector<std::unique_ptr<GatedStream>> streams;
  std::vector<std::unique_ptr<Caller>> callers;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<GatedStream>(std::string("s").append(std::to_string(i))));
    keep(*streams.back());
    upstream_.push(streams.back()->script);
    callers.push_back(call("/up/s" + std::to_string(i)));
    EXPECT_EQ(callers.back()->next(streams.back()->event(0).size()), streams.back()->event(0));
  }

  auto stopping = std::make_shared<ProxyHandle>(std::move(*handle_));
  handle_.reset();
  auto stopped = pool_.spawn(stopping->stop());
  // Refused: by then the listener is closed.
  asio::io_context io;
  for (;;) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), stopping->addr().port()}, ec);
    if (ec == asio::error::connection_refused) break;
  }
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < streams.size(); ++i) {
      EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
          << "stop returned while streams were in progress";
      streams[i]->gates[static_cast<std::size_t>(round)]->open();
      const int event = round + 1;
      EXPECT_EQ(callers[i]->next(streams[i]->event(event).size()), streams[i]->event(event));
    }
  }
  for (std::size_t i = 0; i < callers.size(); ++i) {
    const ClientResponse r = callers[i]->wait();
    EXPECT_EQ(r.result, 0) << r.error;
    EXPECT_EQ(r.body, streams[i]->whole);
  }
  stopped.get();
}

// Recording from several workers into one store, with a clear in the middle
// of their streams: after the Cleared event nothing about an exchange that
// was cleared arrives, the cleared streams still reach their callers whole,
// and an exchange started after the clear is recorded from its start.
TEST_P(Workers, AClearDuringStreamsOnSeveralWorkersKeepsTheEraRules) {
  auto store = store::Store::create(store::kAppCapacity);
  start_with(2, store);
  store::Subscription sub = store->subscribe();

  GatedStream a("a", 4), b("b", 4), c("c", 2);
  keep(a);
  keep(b);
  keep(c);
  upstream_.push(a.script);
  upstream_.push(b.script);
  auto first = call("/up/a");
  auto second = call("/up/b");
  EXPECT_EQ(first->next(a.event(0).size()), a.event(0));
  EXPECT_EQ(second->next(b.event(0).size()), b.event(0));
  a.gates[0]->open();
  b.gates[0]->open();
  EXPECT_EQ(first->next(a.event(1).size()), a.event(1));
  EXPECT_EQ(second->next(b.event(1).size()), b.event(1));

  store->clear();
  a.gates[1]->open();
  b.gates[1]->open();
  upstream_.push(c.script);
  auto third = call("/up/c");
  EXPECT_EQ(third->next(c.event(0).size()), c.event(0));
  a.gates[2]->open();
  b.gates[2]->open();
  c.gates[0]->open();
  for (auto* caller : {first.get(), second.get(), third.get()}) {
    const ClientResponse r = caller->wait();
    EXPECT_EQ(r.result, 0) << r.error;
  }

  // Read every event up to the third exchange's final one.
  bool cleared = false;
  std::optional<std::uint64_t> third_id;
  bool third_final = false;
  std::vector<std::uint64_t> before;  // ids seen before the Cleared event
  while (!third_final) {
    store::RecvResult r = pool_.run(sub.recv());
    auto* e = std::get_if<store::EventPtr>(&r);
    ASSERT_NE(e, nullptr) << "the subscriber lagged or the channel closed";
    const auto& value = (*e)->value;
    if (std::holds_alternative<store::ProxyEvent::Cleared>(value)) {
      EXPECT_FALSE(cleared) << "a second Cleared event";
      cleared = true;
      continue;
    }
    const std::uint64_t id = test::exchange_id(**e);
    if (!cleared) {
      before.push_back(id);
      continue;
    }
    EXPECT_EQ(std::count(before.begin(), before.end(), id), 0)
        << "an event about cleared exchange " << id << " after the Cleared event";
    if (auto* s = std::get_if<store::ProxyEvent::Started>(&value)) third_id = s->summary->id;
    if (auto* u = std::get_if<store::ProxyEvent::Updated>(&value);
        u && third_id && u->summary->id == *third_id && u->summary->timing.total_ms)
      third_final = true;
  }
  EXPECT_TRUE(cleared);
  const auto list = store->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, *third_id);
  const auto record = store->get(*third_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->frames.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, Workers,
                         testing::Values(HttpClient::Protocol::http1, HttpClient::Protocol::http2),
                         [](const auto& info) {
                           return info.param == HttpClient::Protocol::http1 ? "http1" : "h2c";
                         });

}  // namespace
}  // namespace vantora::proxy
