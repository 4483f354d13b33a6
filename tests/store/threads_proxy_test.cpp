// Threads formed by real traffic: an Anthropic-style agent loop and an
// OpenAI chat, their calls interleaved, sent through the real proxy to a
// real local upstream in the shape the SDKs send, each answered by a stream
// the recorder decodes.

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "proxy/server.hpp"
#include "store/store.hpp"
#include "support/http_client.hpp"
#include "support/io_pool.hpp"
#include "support/upstream.hpp"

namespace vantora::store {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// The task is wrapped in a coroutine that yields std::optional<T> because pool.run hands back an
// optional. The result is dereferenced without a check, so the task must finish with a value.
template <class T>
T run_on(test::IoPool& pool, asio::awaitable<T> task) {
  auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  return std::move(*pool.run(wrapped(std::move(task))));
}

// Builds one server-sent event from three pieces: an event line, a data line holding the compact
// JSON, and the blank line that ends the event. For example, sse("message_stop", {...}) gives
// "event: message_stop\ndata: {...}\n\n".
std::string sse(std::string_view event, const bj::value& data) {
  return "event: " + std::string(event) + "\ndata: " + bj::serialize(data) + "\n\n";
}

// A Messages stream answering with a text and one tool call.
std::string anthropic_answer(int k) {
  const std::string id = "toolu_" + std::to_string(k);
  std::string s;
  s += sse("message_start", bj::value{{"type", "message_start"},
                                      {"message",
                                       {{"id", "msg_" + std::to_string(k)},
                                        {"type", "message"},
                                        {"role", "assistant"},
                                        {"model", "claude-sonnet-4-5"},
                                        {"content", bj::array{}},
                                        {"usage",
                                         {{"input_tokens", 10},
                                          {"cache_read_input_tokens", k == 1 ? 0 : 1500},
                                          {"cache_creation_input_tokens", 300},
                                          {"output_tokens", 1}}}}}});
  // Block 0 is the text. It is opened empty and filled by one text_delta, giving "Reading file k",
  // which the history repeats word for word.
  s += sse("content_block_start", bj::value{{"type", "content_block_start"},
                                            {"index", 0},
                                            {"content_block", {{"type", "text"}, {"text", ""}}}});
  s += sse("content_block_delta",
           bj::value{
               {"type", "content_block_delta"},
               {"index", 0},
               {"delta", {{"type", "text_delta"}, {"text", "Reading file " + std::to_string(k)}}}});
  s += sse("content_block_stop", bj::value{{"type", "content_block_stop"}, {"index", 0}});
  // Block 1 is the tool call. It opens with an empty input, which is then filled by a partial_json
  // delta.
  s += sse(
      "content_block_start",
      bj::value{
          {"type", "content_block_start"},
          {"index", 1},
          {"content_block",
           {{"type", "tool_use"}, {"id", id}, {"name", "read_file"}, {"input", bj::object{}}}}});
  s += sse(
      "content_block_delta",
      bj::value{{"type", "content_block_delta"},
                {"index", 1},
                {"delta", {{"type", "input_json_delta"}, {"partial_json", R"({"path":"a.py"})"}}}});
  s += sse("content_block_stop", bj::value{{"type", "content_block_stop"}, {"index", 1}});
  // The test expects 60 output tokens over three calls. So the 20 reported here is counted, not 1
  // + 20.
  s += sse("message_delta", bj::value{{"type", "message_delta"},
                                      {"delta", {{"stop_reason", "tool_use"}}},
                                      {"usage", {{"output_tokens", 20}}}});
  s += sse("message_stop", bj::value{{"type", "message_stop"}});
  return s;
}

// A chat completion stream answering with a text.
std::string chat_answer(int k) {
  const std::string text = "Answer " + std::to_string(k);
  // The stream has two chunks and then [DONE]. The second chunk carries the finish_reason and the
  // usage.
  return "data: " +
         bj::serialize(bj::value{
             {"id", "chatcmpl-" + std::to_string(k)},
             {"object", "chat.completion.chunk"},
             {"model", "gpt-4o"},
             {"choices",
              bj::array{{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", text}}}}}}}) +
         "\n\ndata: " +
         bj::serialize(bj::value{
             {"id", "chatcmpl-" + std::to_string(k)},
             {"object", "chat.completion.chunk"},
             {"model", "gpt-4o"},
             {"choices",
              bj::array{{{"index", 0}, {"delta", bj::object{}}, {"finish_reason", "stop"}}}},
             {"usage", {{"prompt_tokens", 50}, {"completion_tokens", 3}}}}) +
         "\n\ndata: [DONE]\n\n";
}

TEST(ThreadsThroughProxy, InterleavedAgentAndChatFormTwoThreads) {
  // Ignores SIGPIPE so that a write to a peer that has already closed does not end the test
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  test::IoPool pool;
  auto store = Store::create(kAppCapacity);
  test::Upstream upstream(test::Upstream::Options{.tls = false, .h2 = false});
  proxy::ProxyConfig config;
  config.port = 0;
  // Both routes lead to the same upstream. Only the path prefix tells the agent calls from the
  // chat calls.
  config.routes = {proxy::Route("anthropic", upstream.base_url()),
                   proxy::Route("openai", upstream.base_url())};
  auto started = run_on(pool, proxy::start(config, store, proxy::ServerOptions{upstream.ca_pem()}));
  ASSERT_TRUE(started) << started.error().message;
  proxy::ProxyHandle handle = std::move(*started);
  const std::string base = "http://127.0.0.1:" + std::to_string(handle.addr().port());
  // The subscription is taken before any request, so no Updated event can be missed.
  auto sub = store->subscribe();

  // Waits for the exchange's final summary, which carries its thread.
  const auto finished = [&](std::uint64_t id) {
    // Loops until this exchange's Updated event has total_ms set. Earlier updates of the same
    // exchange lack it. The loop has no timeout.
    for (;;) {
      RecvResult r = pool.run(sub.recv());
      auto* e = std::get_if<EventPtr>(&r);
      // Results that are not an event are skipped.
      if (!e) continue;
      if (auto* u = std::get_if<ProxyEvent::Updated>(&(*e)->value);
          u && u->summary->id == id && u->summary->timing.total_ms) {
        return *u->summary;
      }
    }
  };
  // Assumes the store numbers exchanges 1, 2, 3… in the order they are sent. Interleaving then
  // gives the agent calls 1, 3, 5 and the chat calls 2, 4.
  std::uint64_t next_id = 0;
  const auto send = [&](std::string path, const bj::value& body, std::string answer,
                        test::HttpClient::Protocol protocol) {
    // The script is queued before the request so the upstream has the answer ready when the proxy
    // forwards the call.
    test::Script s;
    s.headers = {{"content-type", "text/event-stream"}};
    s.chunks = {{std::move(answer), nullptr}};
    upstream.push(std::move(s));
    test::ClientRequest r;
    r.method = "POST";
    r.url = base + path;
    r.headers = {{"content-type", "application/json"}, {"anthropic-version", "2023-06-01"}};
    r.body = bj::serialize(body);
    // A fresh client is used for each call. Agent calls reach the proxy over HTTP/1.1 and chat
    // calls over HTTP/2.
    test::HttpClient client(protocol);
    const auto got = client.fetch(r);
    EXPECT_EQ(got.status, 200);
    // Blocks until this call's final summary arrives before the next send, which keeps the ids and
    // their order fixed.
    return finished(++next_id);
  };

  const bj::array tools = {{{"name", "read_file"},
                            {"description", "Read a file."},
                            {"input_schema", {{"type", "object"}}}}};
  bj::array agent = {{{"role", "user"}, {"content", "Fix the parser."}}};
  bj::array chat = {{{"role", "system"}, {"content", "Be brief."}},
                    {{"role", "user"}, {"content", "What is a monad?"}}};
  std::vector<std::optional<std::uint64_t>> agent_threads;
  std::vector<std::optional<std::uint64_t>> chat_threads;
  for (int k = 1; k <= 3; ++k) {
    // The moving breakpoint, on the newest message's last block.
    bj::array messages = agent;
    if (auto* content = messages.back().as_object()["content"].if_array())
      content->back().as_object()["cache_control"] = {{"type", "ephemeral"}};
    const auto a = send("/anthropic/v1/messages",
                        bj::value{{"model", "claude-sonnet-4-5"},
                                  {"max_tokens", 1024},
                                  {"stream", true},
                                  {"system", "You are an agent."},
                                  {"tools", tools},
                                  {"messages", messages}},
                        anthropic_answer(k), test::HttpClient::Protocol::http1);
    agent_threads.push_back(a.thread_id);
    const std::string id = "toolu_" + std::to_string(k);
    // The SDK sends the answer back as it got it, then the tool's result.
    agent.push_back(bj::object{
        {"role", "assistant"},
        {"content", bj::array{{{"type", "text"}, {"text", "Reading file " + std::to_string(k)}},
                              {{"type", "tool_use"},
                               {"id", id},
                               {"name", "read_file"},
                               {"input", {{"path", "a.py"}}}}}}});
    bj::object result{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "x = 1"}};
    agent.push_back(bj::object{{"role", "user"}, {"content", bj::array{result}}});

    // There are only two chat calls, so chat has ids 2 and 4 while agent has 1, 3 and 5.
    if (k <= 2) {
      const auto c = send("/openai/v1/chat/completions",
                          bj::value{{"model", "gpt-4o"}, {"stream", true}, {"messages", chat}},
                          chat_answer(k), test::HttpClient::Protocol::http2);
      chat_threads.push_back(c.thread_id);
      chat.push_back(bj::object{{"role", "assistant"}, {"content", "Answer " + std::to_string(k)}});
      chat.push_back(bj::object{{"role", "user"}, {"content", "And another example?"}});
    }
  }
  ASSERT_TRUE(agent_threads[0]);
  ASSERT_TRUE(chat_threads[0]);
  EXPECT_NE(agent_threads[0], chat_threads[0]);
  for (const auto& t : agent_threads)
    EXPECT_EQ(t, agent_threads[0]);
  for (const auto& t : chat_threads)
    EXPECT_EQ(t, chat_threads[0]);

  // Treats every id as still held, so no thread is reported partial.
  const auto held = [](std::uint64_t) { return true; };
  const auto threads = store->threads().list(held);
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0].calls, (std::vector<std::uint64_t>{1, 3, 5}));
  EXPECT_EQ(threads[0].title, "Fix the parser.");
  EXPECT_EQ(threads[0].totals.cache_read_tokens, 3000u);
  // Three calls of 20 output tokens each give 60.
  EXPECT_EQ(threads[0].totals.output_tokens, 60u);
  EXPECT_EQ(threads[1].calls, (std::vector<std::uint64_t>{2, 4}));
  // The title is the first user message, not the system text.
  EXPECT_EQ(threads[1].title, "What is a monad?");
  // The record keeps the parts, hashed from the whole body.
  const auto third = store->get(5);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->request_parts.dialect, "anthropic");
  // Part 3 is messages[1], the first assistant turn, and so it carries toolu_1. Its index follows
  // from tools at 0, system at 1 and messages[0] at 2.
  EXPECT_EQ(third->request_parts.parts.size(), 7u);  // 1 tool, system, 5 messages
  EXPECT_EQ(third->request_parts.parts[3].call_ids, (std::vector<std::string>{"toolu_1"}));
  // Stops the proxy on the pool before the upstream and the store go out of scope.
  pool.run(handle.stop());
}

}  // namespace
}  // namespace vantora::store
