// The commands and restart, called directly on an AppState with a real
// proxy, a real upstream and real sockets; no window.

#include "app/commands.hpp"

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/config_file.hpp"
#include "app/state.hpp"
#include "app_fixture.hpp"
#include "support/http_client.hpp"
#include "support/io_pool.hpp"
#include "support/log_capture.hpp"
#include "support/upstream.hpp"

namespace vantora::app {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;
using proxy::ProxyConfig;
using proxy::Route;
using test::ClientRequest;
using test::Gate;
using test::HttpClient;
using test::Script;
using test::Upstream;

// Port 0 makes the system pick a free port at each start, so tests never collide on a fixed port,
// and a running proxy's address can never end in ":0".
ProxyConfig free_port_config() {
  ProxyConfig c;
  c.port = 0;
  return c;
}

// Fixture that runs commands against the AppState built by AppFixture, with the free-port config
// unless a test passes another.
class Commands : public test::AppFixture {
 protected:
  explicit Commands(ProxyConfig config = free_port_config()) : AppFixture(std::move(config)) {}

  // Reads the config file at config_path_ back as text.
  std::string saved() { return test::read_file(config_path_); }
};

// Builds {"routes":[{"prefix":...,"upstream":...},...]} in the order given. Repeated prefixes stay
// as separate entries, e.g. two "x" pairs give two objects, which the store-as-sent test relies
// on.
json::value routes_json(std::initializer_list<std::pair<const char*, std::string>> routes) {
  json::array a;
  for (const auto& [prefix, upstream] : routes)
    a.push_back({{"prefix", prefix}, {"upstream", upstream}});
  return json::object{{"routes", a}};
}

// Every bad argument must be refused with a message naming the argument and the command. Null args
// count as missing. 80.0 is refused even though its value is whole, because a JSON double is not
// an integer. The checks at the end show that no refused call changed the status or wrote the
// config file.
TEST_F(Commands, ArgumentsAreCheckedByNameBeforeAnythingRuns) {
  restart_now();
  // The snapshot is taken after the start, so the final comparison would catch any change to
  // running, address or config.
  const json::value before = status();
  struct Case {
    const char* command;
    json::value args;
    std::string error;
  };
  const std::string bad_port =
      "invalid argument 'port' for command 'set_port': expected an integer from 0 to 65535";
  const std::string bad_id =
      "invalid argument 'id' for command 'get_exchange': expected a non-negative integer";
  const Case cases[] = {
      {"set_port", json::object(), "missing argument 'port' for command 'set_port'"},
      {"set_port", json::object{{"prt", 80}}, "missing argument 'port' for command 'set_port'"},
      {"set_port", nullptr, "missing argument 'port' for command 'set_port'"},
      {"set_port", json::object{{"port", 65536}}, bad_port},
      {"set_port", json::object{{"port", -1}}, bad_port},
      {"set_port", json::object{{"port", 80.5}}, bad_port},
      {"set_port", json::object{{"port", 80.0}}, bad_port},
      {"set_port", json::object{{"port", "80"}}, bad_port},
      {"set_port", json::object{{"port", nullptr}}, bad_port},
      {"get_exchange", json::object(), "missing argument 'id' for command 'get_exchange'"},
      {"get_exchange", json::object{{"id", -1}}, bad_id},
      {"get_exchange", json::object{{"id", 1.5}}, bad_id},
      {"get_exchange", json::object{{"id", "1"}}, bad_id},
      {"get_exchange", json::object{{"id", 1}, {"follow", "yes"}},
       "invalid argument 'follow' for command 'get_exchange': expected true or false"},
      {"set_routes", json::object(), "missing argument 'routes' for command 'set_routes'"},
      {"set_routes", json::object{{"routes", json::object()}},
       "invalid argument 'routes' for command 'set_routes': expected an array of routes"},
      {"get_status_", json::object(), "unknown command 'get_status_'"},
      {"Get_Status", json::object(), "unknown command 'Get_Status'"},
  };
  for (const auto& c : cases) {
    // Several cases share one error text, so the trace names the command and its serialized args
    // to tell them apart.
    SCOPED_TRACE(std::string(c.command) + " " + json::serialize(c.args));
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
  // A route object lacking a member is rejected naming the argument, the
  // command and the member.
  auto r = call("set_routes", json::parse(R"({"routes":[{"prefix":"a"}]})"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message.starts_with("invalid argument 'routes' for command 'set_routes': "))
      << r.error().message;
  // The detail after the prefix is free text, so only the prefix and the name of the missing
  // member are checked.
  EXPECT_NE(r.error().message.find("upstream"), std::string::npos) << r.error().message;

  EXPECT_EQ(status(), before);
  // No file exists afterwards because only accepted changes are saved.
  EXPECT_FALSE(std::filesystem::exists(config_path_));
}

// parse_command turns JSON into a command variant without running it. Unknown members are ignored,
// and the upper bounds 65535 and UINT64_MAX are accepted in full. follow is false when absent.
TEST_F(Commands, ArgumentsOfTheRightTypeAreTakenAndOthersIgnored) {
  EXPECT_TRUE(parse_command("get_status", json::parse(R"({"extra":1})")).ok());
  EXPECT_TRUE(parse_command("clear_exchanges", nullptr).ok());
  auto port = parse_command("set_port", json::parse(R"({"port":65535,"x":"y"})"));
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(std::get<command::SetPort>(*port).port, 65535);
  auto id = parse_command("get_exchange", json::parse(R"({"id":18446744073709551615})"));
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(std::get<command::GetExchange>(*id).id, UINT64_MAX);
  EXPECT_FALSE(std::get<command::GetExchange>(*id).follow);
  // Following names the exchange for the event pump before the snapshot.
  auto follow = parse_command("get_exchange", json::parse(R"({"id":7,"follow":true})"));
  ASSERT_TRUE(follow.ok());
  EXPECT_TRUE(std::get<command::GetExchange>(*follow).follow);
  // run_sync executes the parsed command on state_. With follow set, id 7 is recorded in
  // state_->followed even though no exchange 7 exists.
  ASSERT_TRUE(run_sync(*state_, *follow).ok());
  EXPECT_EQ(state_->followed->get(), 7u);
}

// The whole list is checked before any route takes effect. In "second route bad" only the first
// failure, the second route, is reported, the third route's own faults never are, and the good
// first route is not applied. The scheme check is case-sensitive, and surrounding slashes are
// allowed while an inner slash, or nothing left once they are removed, is not.
TEST_F(Commands, SetRoutesChecksEveryRouteAndABadOneChangesNothing) {
  restart_now();
  const json::value before = status();
  struct Case {
    const char* name;
    json::value args;
    std::string error;
  };
  const Case cases[] = {
      {"inner slash", routes_json({{"a/b", "http://x"}}),
       "Invalid route prefix 'a/b': use a single path segment"},
      {"empty prefix", routes_json({{"", "http://x"}}),
       "Invalid route prefix '': use a single path segment"},
      {"slashes only", routes_json({{"///", "http://x"}}),
       "Invalid route prefix '///': use a single path segment"},
      {"capital scheme", routes_json({{"/up/", "HTTP://x"}}),
       "Upstream for '/up/' must start with http:// or https://"},
      {"other scheme", routes_json({{"up", "ftp://x"}}),
       "Upstream for 'up' must start with http:// or https://"},
      {"no scheme", routes_json({{"up", "localhost:1"}}),
       "Upstream for 'up' must start with http:// or https://"},
      {"second route bad", routes_json({{"ok", "http://x"}, {"bad/", "HTTPS://y"}, {"c/d", "x"}}),
       "Upstream for 'bad/' must start with http:// or https://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("set_routes", c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_EQ(status(), before);
  EXPECT_FALSE(std::filesystem::exists(config_path_));
}

TEST_F(Commands, SetRoutesStoresRoutesAsSentAndSavesThem) {
  restart_now();
  auto r = call(
      "set_routes",
      routes_json({{"/openai/", "https://api.openai.com"}, {"x", "http://"}, {"x", "http://y"}}));
  ASSERT_TRUE(r.ok()) << r.error().message;
  const json::value expected =
      json::parse(R"([{"prefix":"/openai/","upstream":"https://api.openai.com"},)"
                  R"({"prefix":"x","upstream":"http://"},{"prefix":"x","upstream":"http://y"}])");
  EXPECT_EQ(r.value().at("config").at("routes"), expected);
  EXPECT_EQ(r.value().at("running"), true);
  // The saved file, read back, holds the same list that routes_from_json makes from the expected
  // JSON.
  EXPECT_EQ(test::saved_config(config_path_).routes, proxy::routes_from_json(expected).value());

  // An empty list is valid and is saved as empty; only reset_routes brings back default_routes.
  r = call("set_routes", json::parse(R"({"routes":[]})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().at("config").at("routes"), json::array());
  EXPECT_TRUE(test::saved_config(config_path_).routes.empty());

  r = call("reset_routes");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(test::saved_config(config_path_).routes, proxy::default_routes());
  EXPECT_EQ(r.value().at("config").at("routes").as_array().size(), proxy::default_routes().size());
}

// Before restart_now no proxy exists, so the status shows the fixture config with a null address,
// error and notice.
TEST_F(Commands, StatusOfARunningProxyAndOfAFailedStart) {
  // Before the first start: nothing runs, nothing failed yet.
  EXPECT_EQ(status(),
            json::parse(R"({"running":false,"address":null,"error":null,"config":)" +
                        proxy::to_json(free_port_config()) + R"(,"config_notice":null})"));
  restart_now();
  json::value s = status();
  EXPECT_EQ(s.at("running"), true);
  EXPECT_TRUE(s.at("error").is_null());
  const std::string address(s.at("address").as_string());
  EXPECT_TRUE(address.starts_with("127.0.0.1:")) << address;
  // The port 0 in the config must be replaced by the port actually bound.
  EXPECT_NE(address, "127.0.0.1:0") << "the port the system chose";
  // Only commands that change the config save it; starting alone does not.
  EXPECT_FALSE(std::filesystem::exists(config_path_)) << "starting writes no file";
}

// holder binds a port first, so the restart on it fails at listen. The command itself still
// succeeds and reports the failure in the status, not as an error.
TEST_F(Commands, SetPortToAPortHeldElsewhereLeavesNoProxyRunning) {
  restart_now();
  test::LogCapture log;
  asio::io_context io;
  tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto held = holder.local_endpoint().port();
  // The old URL is taken before the change, so the last check can show that the old listener was
  // stopped even though the new one never started.
  const auto old_url = proxy_url("/");

  auto r = call("set_port", json::object{{"port", held}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value().at("running"), false);
  EXPECT_TRUE(r.value().at("address").is_null());
  EXPECT_EQ(r.value().at("error"), json::value("Could not listen on 127.0.0.1:" +
                                               std::to_string(held) + ": Address already in use"));
  EXPECT_EQ(r.value().at("config").at("port"), held);
  EXPECT_TRUE(log.wait_for("error [app] Could not listen on 127.0.0.1:" + std::to_string(held) +
                           ": Address already in use"))
      << "the failure is logged";
  EXPECT_EQ(test::saved_config(config_path_).port, held) << "the port is saved even so";
  // A nonzero result is a transport failure of the client, not an HTTP status.
  EXPECT_NE(HttpClient().fetch(ClientRequest::get(old_url)).result, 0) << "the old proxy is gone";

  // A later successful start clears the error.
  r = call("set_port", json::object{{"port", 0}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().at("running"), true);
  EXPECT_TRUE(r.value().at("error").is_null());
}

// Restarting on its own port only works if the old listener is closed before the new bind;
// otherwise this call would get "Address already in use".
TEST_F(Commands, SetPortToTheProxysOwnPortRestartsOnIt) {
  restart_now();
  const auto address = status().at("address");
  const auto port = std::stoi(std::string(address.as_string()).substr(10));
  auto r = call("set_port", json::object{{"port", port}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().at("running"), true);
  EXPECT_EQ(r.value().at("address"), address);
  EXPECT_TRUE(r.value().at("error").is_null());
}

// set_routes swaps the table of the running server. The address stays the same, the prefix is
// stripped before forwarding ("/up/v1/models?x=1" reaches the upstream as "/v1/models?x=1"), and
// prefixes from the previous table no longer answer.
TEST_F(Commands, RoutesAreSwappedLiveWithoutARestart) {
  restart_now();
  Upstream upstream;
  const auto address = status().at("address");
  auto r = call("set_routes", routes_json({{"up", upstream.base_url()}}));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value().at("address"), address) << "same server";

  upstream.push(Script::text(200, "hello from upstream"));
  HttpClient client;
  auto res = client.fetch(ClientRequest::get(proxy_url("/up/v1/models?x=1")));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "hello from upstream");
  EXPECT_EQ(upstream.wait_received(1)[0].target, "/v1/models?x=1");
  EXPECT_EQ(client.fetch(ClientRequest::get(proxy_url("/openai/v1/models"))).status, 404)
      << "the old table is gone";
}

// Ids come from list_exchanges. get_exchange returns null for an unknown id, and clear_exchanges
// removes everything or everything up to a given id.
TEST_F(Commands, ExchangesAreListedFetchedAndCleared) {
  restart_now();
  Upstream upstream;
  ASSERT_TRUE(call("set_routes", routes_json({{"up", upstream.base_url()}})).ok());
  EXPECT_EQ(call("list_exchanges").value(), json::array());
  EXPECT_EQ(call("clear_exchanges").value(), nullptr) << "also when already empty";

  upstream.push(Script::text(200, R"({"model":"m","choices":[]})", "application/json"));
  ASSERT_EQ(
      HttpClient()
          .fetch(ClientRequest::post(proxy_url("/up/v1/chat/completions"), R"({"model":"m"})"))
          .status,
      200);
  auto list = call("list_exchanges").value().as_array();
  ASSERT_EQ(list.size(), 1u);
  const auto id = list[0].at("id").to_number<std::uint64_t>();
  EXPECT_EQ(list[0].at("path"), "/up/v1/chat/completions");

  auto exchange = call("get_exchange", json::object{{"id", id}}).value();
  EXPECT_EQ(exchange.at("id"), id);
  EXPECT_EQ(exchange.at("route"), "up");
  // Only one exchange exists, so id + 1000 cannot be a stored id.
  EXPECT_EQ(call("get_exchange", json::object{{"id", id + 1000}}).value(), nullptr);

  // With up_to_id only the exchanges up to that id go; a later one stays.
  upstream.push(Script::text(200, R"({"model":"m","choices":[]})", "application/json"));
  ASSERT_EQ(HttpClient().fetch(ClientRequest::get(proxy_url("/up/v1/models"))).status, 200);
  // A bad up_to_id is refused before anything is cleared, as the count of two afterwards shows.
  auto bad = call("clear_exchanges", json::parse(R"({"up_to_id":-1})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message,
            "invalid argument 'up_to_id' for command 'clear_exchanges': expected null or a "
            "non-negative integer");
  EXPECT_EQ(call("list_exchanges").value().as_array().size(), 2u) << "a refused clear keeps all";
  // up_to_id is inclusive: the first exchange, whose id is exactly id, goes and the later one
  // stays.
  EXPECT_EQ(call("clear_exchanges", json::object{{"up_to_id", id}}).value(), nullptr);
  list = call("list_exchanges").value().as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("path"), "/up/v1/models");

  // A null up_to_id clears everything, and the removed id then reads as null.
  EXPECT_EQ(call("clear_exchanges", json::object{{"up_to_id", nullptr}}).value(), nullptr);
  EXPECT_EQ(call("list_exchanges").value(), json::array());
  EXPECT_EQ(call("get_exchange", json::object{{"id", id}}).value(), nullptr);
}

// Connects to the address until the connection is refused: the server there
// has been told to stop and closed its listener. False at the deadline.
bool wait_until_refused(const std::string& address) {
  const auto colon = address.rfind(':');
  const tcp::endpoint ep(asio::ip::make_address(address.substr(0, colon)),
                         static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  // The deadline bounds the loop when the server never stops listening.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  asio::io_context io;
  while (std::chrono::steady_clock::now() < deadline) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(ep, ec);
    if (ec == asio::error::connection_refused) return true;
    // Any other connect error is retried until the deadline.
    if (ec) continue;
    // An accepted idle connection is closed by the server once it stops.
    timeval tv{0, 200'000};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The receive waits up to 200 ms for the server to close this accepted connection. Whether it
    // reads data, a close or a timeout, the loop then connects again and looks for a refusal.
    char c;
    [[maybe_unused]] auto n = ::recv(s.native_handle(), &c, 1, 0);
  }
  return false;
}

// A port change must wait until open streams on the old server have ended, while read-only
// commands keep answering from the shared state during that wait.
TEST_F(Commands, SetPortDuringAStreamAnswersAfterItEndsWhileOtherCommandsAnswerAtOnce) {
  restart_now();
  Upstream upstream;
  ASSERT_TRUE(call("set_routes", routes_json({{"up", upstream.base_url()}})).ok());
  const std::string old_address(status().at("address").as_string());

  // The gate holds back the second chunk, keeping the stream open until the test opens it.
  auto gate = std::make_shared<Gate>();
  Script script;
  script.headers = {{"content-type", "text/event-stream"}};
  script.chunks = {{"data: {\"x\":1}\n\n", nullptr}, {"data: {\"x\":2}\n\n", gate}};
  upstream.push(script);

  // on_chunk may run many times but a promise can be set only once, so first_seen lets just the
  // first chunk set it.
  std::promise<void> first_chunk;
  std::atomic<bool> first_seen{false};
  // The fetch runs on its own thread because it blocks until the stream ends.
  auto stream = std::async(std::launch::async, [&] {
    ClientRequest req = ClientRequest::get(proxy_url("/up/stream"));
    req.on_chunk = [&](std::string_view) {
      if (!first_seen.exchange(true)) first_chunk.set_value();
      return true;
    };
    return HttpClient().fetch(req);
  });
  // However the test ends, the stream is let go, so nothing waits on it forever.
  struct OpenAtExit {
    std::shared_ptr<Gate> gate;
    // The destructor runs on every exit, including a failed ASSERT, so the std::async future's
    // destructor, which waits for the fetch, cannot wait forever.
    ~OpenAtExit() { gate->open(); }
  } open_at_exit{gate};
  // Waiting for the first chunk puts the exchange in the streaming state before the port change
  // begins.
  ASSERT_EQ(first_chunk.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

  // set_port runs as a coroutine on the pool because it suspends until the old server drains.
  // state_ is passed by shared_ptr, so the coroutine holds its own reference for the whole wait.
  auto port_change = pool_.spawn([](std::shared_ptr<AppState> s) -> asio::awaitable<void> {
    auto r = co_await set_port(s, 0);
    EXPECT_TRUE(r.ok());
  }(state_));
  // set_port is now waiting for the old server to drain.
  ASSERT_TRUE(wait_until_refused(old_address));
  // The status answers at once while the old server drains: no proxy runs.
  EXPECT_EQ(status().at("running"), false);

  // The snapshots answer at once, on this thread, while the stream is open.
  auto list = call("list_exchanges").value().as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("state"), "streaming");
  const auto id = list[0].at("id").to_number<std::uint64_t>();
  EXPECT_EQ(call("get_exchange", json::object{{"id", id}}).value().at("state"), "streaming");
  // A zero-second wait shows the port change is still pending while the stream is open.
  EXPECT_EQ(port_change.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  gate->open();
  auto response = stream.get();
  // Result 0 and the full body show that the drain let the stream finish instead of cutting it
  // off.
  EXPECT_EQ(response.result, 0) << response.error;
  EXPECT_EQ(response.body, "data: {\"x\":1}\n\ndata: {\"x\":2}\n\n") << "the stream ran to its end";
  port_change.get();
  auto s = status();
  EXPECT_EQ(s.at("running"), true);
  // The new start on port 0 gets a different address from the drained server.
  EXPECT_NE(s.at("address"), json::value(old_address));
}

// A regular file named vantora in the place of the directory makes the save fail with "Not a
// directory". The change stays in memory only: the port is not applied by a restart, and the route
// is not given to the running server.
TEST_F(Commands, AFailedSaveKeepsTheChangeInMemoryOnly) {
  restart_now();
  test::write_file(dir_ / "vantora", "a file where the directory should be");
  const auto address = status().at("address");

  auto r = call("set_port", json::object{{"port", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Not a directory (os error 20)");
  auto s = status();
  EXPECT_EQ(s.at("config").at("port"), 1) << "in memory";
  EXPECT_EQ(s.at("address"), address) << "not restarted";

  Upstream upstream;
  r = call("set_routes", routes_json({{"up", upstream.base_url()}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Not a directory (os error 20)");
  // The one new route is held in memory, but the running server still has its old table and
  // answers 404 for /up/.
  EXPECT_EQ(status().at("config").at("routes").as_array().size(), 1u);
  EXPECT_EQ(HttpClient().fetch(ClientRequest::get(proxy_url("/up/x"))).status, 404)
      << "the running proxy keeps its table";
}

// With no proxy running, set_routes only updates and saves the config; restart_now then starts
// with those routes.
TEST_F(Commands, RoutesSetWhileNoProxyRunsAreUsedByTheNextStart) {
  Upstream upstream;
  auto r = call("set_routes", routes_json({{"up", upstream.base_url()}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().at("running"), false);
  restart_now();
  upstream.push(Script::text(200, "ok"));
  EXPECT_EQ(HttpClient().fetch(ClientRequest::get(proxy_url("/up/x"))).body, "ok");
}

// The state is rebuilt from read_config, so the unusable-file report reaches the status as
// config_notice. The trailing comma makes the file invalid JSON, and port 0 keeps the start free
// of conflicts.
TEST_F(Commands, AnUnusableConfigFileIsNamedInTheStatusAndSetAsideByTheNextSave) {
  const std::string mine = R"({"bind":"127.0.0.1","port":9000,"routes":[],})";
  std::filesystem::create_directories(config_path_.parent_path());
  test::write_file(config_path_, mine);
  auto loaded = read_config(config_path_, std::chrono::system_clock::now());
  ASSERT_TRUE(loaded.unusable);
  // aside is the name chosen at load time; moved is still false because nothing has been moved
  // yet.
  const std::string aside = loaded.unusable->set_aside.string();
  loaded.config.port = 0;
  state_ = std::make_shared<AppState>(
      pool_.io().get_executor(), store::Store::create(store::kAppCapacity),
      std::move(loaded.config), config_path_, std::move(loaded.unusable));

  json::value notice = status().at("config_notice");
  ASSERT_TRUE(notice.is_object());
  EXPECT_EQ(notice.at("file").as_string(), config_path_.string());
  EXPECT_EQ(notice.at("set_aside_as").as_string(), aside);
  EXPECT_EQ(notice.at("moved"), false);
  const std::string reason(notice.at("reason").as_string());
  EXPECT_TRUE(reason.starts_with("invalid JSON")) << reason;
  const std::string message(notice.at("message").as_string());
  EXPECT_NE(message.find(config_path_.string()), std::string::npos) << message;
  EXPECT_NE(message.find(reason), std::string::npos) << message;

  // Dismissing hides the notice but still keeps the file from being overwritten.
  EXPECT_TRUE(call("dismiss_config_notice").value().at("config_notice").is_null());
  EXPECT_TRUE(status().at("config_notice").is_null());
  // The first save after loading an unusable file moves it to aside before writing, even though
  // the notice was dismissed.
  ASSERT_TRUE(call("set_routes", routes_json({{"up", "http://127.0.0.1:1"}})).ok());
  EXPECT_EQ(test::read_file(aside), mine) << "the user's file is kept whole";
  EXPECT_EQ(test::saved_config(config_path_).routes,
            std::vector<Route>{Route("up", "http://127.0.0.1:1")});

  // The next save writes in place: nothing else is set aside.
  ASSERT_TRUE(call("set_routes", routes_json({{"up2", "http://127.0.0.1:2"}})).ok());
  EXPECT_EQ(test::read_file(aside), mine);
  // Counting the entries shows that the second save neither set anything aside again nor left a
  // temporary file.
  int files = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(config_path_.parent_path()))
    ++files;
  EXPECT_EQ(files, 2) << "config.json and the one set aside, no temporary file left";
}

// After the first save moves the unusable file, moved turns true, the file at set_aside_as holds
// the old text, and the message names that path.
TEST_F(Commands, TheNoticeSaysWhereTheFileWasSetAsideOnceItMoved) {
  std::filesystem::create_directories(config_path_.parent_path());
  test::write_file(config_path_, "{");
  auto loaded = read_config(config_path_, std::chrono::system_clock::now());
  loaded.config.port = 0;
  state_ = std::make_shared<AppState>(
      pool_.io().get_executor(), store::Store::create(store::kAppCapacity),
      std::move(loaded.config), config_path_, std::move(loaded.unusable));
  ASSERT_TRUE(call("set_port", json::object{{"port", 0}}).ok());
  json::value notice = status().at("config_notice");
  EXPECT_EQ(notice.at("moved"), true);
  EXPECT_EQ(test::read_file(std::string(notice.at("set_aside_as").as_string())), "{");
  const std::string message(notice.at("message").as_string());
  EXPECT_NE(message.find("was set aside as " + std::string(notice.at("set_aside_as").as_string())),
            std::string::npos)
      << message;
}

}  // namespace
}  // namespace vantora::app
