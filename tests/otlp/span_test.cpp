#include "app/otlp/span.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "app/otlp/encode.hpp"
#include "app/otlp/settings.hpp"
#include "proto/collector.pb.h"
#include "store/exchange.hpp"

namespace vantora::app::otlp {
namespace {

using store::Exchange;
using store::State;

const FreshIds kIds = [] {
  FreshIds ids;
  for (std::uint8_t i = 0; i < 16; ++i)
    ids.trace_id[i] = static_cast<std::uint8_t>(0xa0 + i);
  for (std::uint8_t i = 0; i < 8; ++i)
    ids.span_id[i] = static_cast<std::uint8_t>(0xb0 + i);
  return ids;
}();

// A streamed chat completion that ended normally.
Exchange chat(std::string upstream, std::string path) {
  Exchange e;
  e.id = 7;
  e.started_at = 1'765'700'000'000;
  e.method = "POST";
  e.path = path;
  e.upstream_url = std::move(upstream);
  e.request_model = "gpt-4o";
  e.request_stream = true;
  e.request_headers = {{"authorization", "Bearer sk-…1234"}};
  e.request_body =
      R"({"model":"gpt-4o","stream":true,"max_tokens":300,"temperature":0.5,"top_p":0.9,)"
      R"("messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Hi"}]})";
  e.state = State::done;
  e.status = 200;
  e.timing.ttfb_ms = 120;
  e.timing.ttft_ms = 250;
  e.timing.last_token_ms = 900;
  e.timing.total_ms = 1000;
  e.timing.max_gap_ms = 300;
  e.marks = {{250, 4}, {900, 8}};
  e.frames = {{250, R"(data: {"id":"chatcmpl-1","model":"gpt-4o-2024"})"}};
  e.assembled.model = "gpt-4o-2024";
  e.assembled.text = "Hello!";
  e.assembled.stop_reason = "stop";
  e.assembled.usage.input_tokens = 100;
  e.assembled.usage.output_tokens = 20;
  e.assembled.usage.cache_read_tokens = 40;
  return e;
}

std::string str(const Value* v) {
  if (v == nullptr) return "<absent>";
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* b = std::get_if<bool>(v)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<std::int64_t>(v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(v)) {
    std::ostringstream os;
    os << *d;
    return os.str();
  }
  std::string out;
  for (const auto& s : std::get<std::vector<std::string>>(*v))
    out += "[" + s + "]";
  return out;
}

TEST(Span, MapsAStreamedChatCompletion) {
  const auto span = span_for(
      chat("https://api.openai.com/v1/chat/completions?x=1", "/openai/v1/chat/completions"), {},
      kIds);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->name, "chat gpt-4o");
  EXPECT_EQ(span->start_unix_nano, 1'765'700'000'000'000'000ull);
  EXPECT_EQ(span->end_unix_nano, 1'765'700'001'000'000'000ull);
  EXPECT_FALSE(span->parent_span_id);
  EXPECT_EQ(span->trace_id, kIds.trace_id);
  EXPECT_FALSE(span->error);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"gen_ai.operation.name", "chat"},
      {"gen_ai.provider.name", "openai"},
      {"gen_ai.request.model", "gpt-4o"},
      {"gen_ai.request.max_tokens", "300"},
      {"gen_ai.request.temperature", "0.5"},
      {"gen_ai.request.top_p", "0.9"},
      {"gen_ai.request.stream", "true"},
      {"gen_ai.response.id", "chatcmpl-1"},
      {"gen_ai.response.model", "gpt-4o-2024"},
      {"gen_ai.response.finish_reasons", "[stop]"},
      // OpenAI's prompt count already holds the cached tokens.
      {"gen_ai.usage.input_tokens", "100"},
      {"gen_ai.usage.output_tokens", "20"},
      {"gen_ai.usage.cache_read.input_tokens", "40"},
      {"gen_ai.usage.cache_creation.input_tokens", "<absent>"},
      {"gen_ai.response.time_to_first_chunk", "0.25"},
      {"server.address", "api.openai.com"},
      {"server.port", "443"},
      {"http.request.method", "POST"},
      {"http.response.status_code", "200"},
      {"url.path", "/v1/chat/completions"},
      {"error.type", "<absent>"},
      {"vantora.exchange.id", "7"},
      {"vantora.ttfb", "0.12"},
      {"vantora.max_gap", "0.3"},
      {"vantora.output_tokens.estimated", "false"},
      {"vantora.record.cut", "false"},
      {"gen_ai.input.messages", "<absent>"},
      {"gen_ai.output.messages", "<absent>"},
  };
  for (const auto& [key, value] : expected)
    EXPECT_EQ(str(span->find(key)), value) << key;
  // Nothing of the request's headers goes out.
  for (const auto& a : span->attributes)
    EXPECT_EQ(str(&a.value).find("sk-"), std::string::npos);
}

// Provider by host first, then by the dialect of the path.
TEST(Span, NamesProviderAndOperation) {
  struct Case {
    std::string_view host, path, provider, operation;
  };
  const Case cases[] = {
      {"api.openai.com", "/v1/chat/completions", "openai", "chat"},
      {"api.deepseek.com", "/chat/completions", "deepseek", "chat"},
      {"api.groq.com", "/openai/v1/chat/completions", "groq", "chat"},
      {"api.x.ai", "/v1/responses", "x_ai", "chat"},
      {"api.mistral.ai", "/v1/embeddings", "mistral_ai", "embeddings"},
      {"my.openai.azure.com", "/openai/deployments/d/chat/completions", "azure.ai.openai", "chat"},
      {"bedrock-runtime.us-east-1.amazonaws.com", "/model/m/converse", "aws.bedrock", "<absent>"},
      {"api.anthropic.com", "/v1/messages", "anthropic", "chat"},
      {"127.0.0.1", "/v1/messages", "anthropic", "chat"},
      {"generativelanguage.googleapis.com", "/v1beta/models/g:streamGenerateContent", "gcp.gemini",
       "generate_content"},
      {"europe-west4-aiplatform.googleapis.com",
       "/v1/projects/p/locations/l/publishers/google/models/g:generateContent", "gcp.vertex_ai",
       "generate_content"},
      {"127.0.0.1", "/v1beta/models/g:generateContent", "gcp.gemini", "generate_content"},
      {"localhost", "/api/generate", "ollama", "text_completion"},
      {"127.0.0.1", "/v1/completions", "openai", "text_completion"},
      {"api.perplexity.ai", "/chat/completions", "perplexity", "chat"},
      {"api.cohere.com", "/v2/chat", "cohere", "<absent>"},
      {"example.com", "/v1/models", "<absent>", "<absent>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provider_name(c.host, c.path).value_or("<absent>"), c.provider) << c.host << c.path;
    EXPECT_EQ(operation_name(c.path).value_or("<absent>"), c.operation) << c.path;
  }
}

// How the record's end shows: finish reasons, error type and status.
TEST(Span, EndsAsTheExchangeEnded) {
  struct Case {
    std::string_view name;
    State state;
    std::optional<std::uint16_t> status;
    std::optional<std::string> stop;
    std::optional<std::string> error;
    std::string finish, error_type, message;
  };
  const Case cases[] = {
      {"done", State::done, 200, "stop", std::nullopt, "[stop]", "<absent>", ""},
      {"cut stream", State::error, 200, std::nullopt, "upstream closed", "[error]", "_OTHER",
       "upstream closed"},
      {"cancelled", State::cancelled, 200, std::nullopt, std::nullopt, "[error]", "cancelled",
       "cancelled"},
      {"upstream 500", State::error, 500, std::nullopt, "HTTP 500", "<absent>", "500", "HTTP 500"},
      {"no answer", State::error, std::nullopt, std::nullopt, "connection refused", "<absent>",
       "_OTHER", "connection refused"},
  };
  for (const auto& c : cases) {
    Exchange e = chat("http://127.0.0.1:9/v1/chat/completions", "/v1/chat/completions");
    e.state = c.state;
    e.status = c.status;
    e.assembled.stop_reason = c.stop;
    e.error = c.error;
    const auto span = span_for(e, {}, kIds);
    ASSERT_TRUE(span) << c.name;
    EXPECT_EQ(str(span->find("gen_ai.response.finish_reasons")), c.finish) << c.name;
    EXPECT_EQ(str(span->find("error.type")), c.error_type) << c.name;
    EXPECT_EQ(span->error, c.state != State::done) << c.name;
    EXPECT_EQ(span->status_message, c.message) << c.name;
    EXPECT_EQ(str(span->find("server.port")), "9") << c.name;
  }
}

TEST(Span, AddsAnthropicCacheTokensToTheInput) {
  Exchange e = chat("https://api.anthropic.com/v1/messages", "/anthropic/v1/messages");
  e.assembled.usage = {.input_tokens = 472,
                       .output_tokens = 89,
                       .reasoning_tokens = std::nullopt,
                       .cache_read_tokens = 2048,
                       .cache_write_tokens = 10};
  auto span = span_for(e, {}, kIds);
  ASSERT_TRUE(span);
  EXPECT_EQ(str(span->find("gen_ai.usage.input_tokens")), "2530");
  EXPECT_EQ(str(span->find("gen_ai.usage.cache_read.input_tokens")), "2048");
  EXPECT_EQ(str(span->find("gen_ai.usage.cache_creation.input_tokens")), "10");
  // usage: false leaves every count out.
  span = span_for(e, {.content = false, .usage = false, .cost = {}}, kIds);
  for (const auto& a : span->attributes)
    EXPECT_FALSE(a.key.starts_with("gen_ai.usage.")) << a.key;
}

TEST(Span, FollowsTheCallersTraceparent) {
  Exchange e = chat("https://api.openai.com/v1/chat/completions", "/v1/chat/completions");
  e.request_headers.emplace_back("traceparent",
                                 "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  e.request_headers.emplace_back("tracestate", "congo=t61rcWkgMzE");
  const auto span = span_for(e, {}, kIds);
  ASSERT_TRUE(span);
  EXPECT_EQ(hex(span->trace_id.data(), 16), "0af7651916cd43dd8448eb211c80319c");
  ASSERT_TRUE(span->parent_span_id);
  EXPECT_EQ(hex(span->parent_span_id->data(), 8), "b7ad6b7169203331");
  EXPECT_EQ(span->span_id, kIds.span_id);
  EXPECT_EQ(span->trace_state, "congo=t61rcWkgMzE");
  EXPECT_EQ(span->flags, 1u);

  // A malformed or all-zero parent starts a new trace.
  for (const char* bad : {"00-00000000000000000000000000000000-b7ad6b7169203331-01",
                          "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331",
                          "00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01"}) {
    e.request_headers.back() = {"traceparent", bad};
    e.request_headers[e.request_headers.size() - 2] = {"traceparent", bad};
    const auto fresh = span_for(e, {}, kIds);
    EXPECT_EQ(fresh->trace_id, kIds.trace_id) << bad;
    EXPECT_FALSE(fresh->parent_span_id) << bad;
  }
}

TEST(Span, ToolCallsBecomeEvents) {
  Exchange e = chat("https://api.openai.com/v1/chat/completions", "/v1/chat/completions");
  e.assembled.tool_calls = {{0, "call_a1", "get_weather", R"({"city":"Paris"})"},
                            {1, std::nullopt, "get_forecast", "{}"}};
  const auto span = span_for(e, {}, kIds);
  ASSERT_EQ(span->events.size(), 2u);
  EXPECT_EQ(span->events[0].attributes,
            (Attributes{{"gen_ai.tool.name", std::string("get_weather")},
                        {"gen_ai.tool.call.id", std::string("call_a1")}}));
  EXPECT_EQ(span->events[1].attributes,
            (Attributes{{"gen_ai.tool.name", std::string("get_forecast")}}));
}

TEST(Span, ContentOnlyWhenAsked) {
  Exchange e = chat("https://api.openai.com/v1/chat/completions", "/v1/chat/completions");
  e.assembled.tool_calls = {{0, "call_a1", "get_weather", R"({"city":"Paris"})"}};
  const auto span = span_for(e, {.content = true, .usage = true, .cost = {}}, kIds);
  ASSERT_TRUE(span);
  const auto input = boost::json::parse(str(span->find("gen_ai.input.messages")));
  EXPECT_EQ(input.at(1).at("role"), "user");
  EXPECT_EQ(input.at(1).at("parts").at(0).at("content"), "Hi");
  const auto output = boost::json::parse(str(span->find("gen_ai.output.messages")));
  EXPECT_EQ(output.at(0).at("role"), "assistant");
  EXPECT_EQ(output.at(0).at("parts").at(0).at("content"), "Hello!");
  EXPECT_EQ(output.at(0).at("parts").at(1).at("arguments").at("city"), "Paris");
  EXPECT_EQ(output.at(0).at("finish_reason"), "stop");
}

TEST(Span, NoSpanForRefusedOrNonLlmExchanges) {
  Exchange refused = chat("https://api.openai.com/v1/chat/completions", "/v1/chat/completions");
  refused.state = State::refused;
  EXPECT_FALSE(span_for(refused, {}, kIds));
  Exchange models;
  models.method = "GET";
  models.upstream_url = "https://api.openai.com/v1/models";
  models.state = State::done;
  models.status = 200;
  EXPECT_FALSE(span_for(models, {}, kIds));
}

// The protobuf form reads back with the same ids and values.
TEST(Encode, ProtobufCarriesTheSpan) {
  const auto span = span_for(
      chat("https://api.openai.com/v1/chat/completions", "/v1/chat/completions"), {}, kIds);
  const std::string bytes = traces_protobuf({"svc", "1.0"}, {*span});
  opentelemetry::proto::collector::v1::ExportTraceServiceRequest back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  const auto& s = back.resource_spans(0).scope_spans(0).spans(0);
  EXPECT_EQ(s.trace_id(), std::string(kIds.trace_id.begin(), kIds.trace_id.end()));
  EXPECT_EQ(s.kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_CLIENT);
  EXPECT_EQ(s.attributes_size(), static_cast<int>(span->attributes.size()));
  EXPECT_EQ(back.resource_spans(0).resource().attributes(0).value().string_value(), "svc");
}

TEST(Encode, JsonUsesHexIdsIntegerEnumsAndStringIntegers) {
  const auto span = span_for(
      chat("https://api.openai.com/v1/chat/completions", "/v1/chat/completions"), {}, kIds);
  const auto v = boost::json::parse(traces_json({"svc", "1.0"}, {*span}));
  const auto& s = v.at("resourceSpans").at(0).at("scopeSpans").at(0).at("spans").at(0);
  EXPECT_EQ(s.at("traceId"), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_EQ(s.at("spanId"), "b0b1b2b3b4b5b6b7");
  EXPECT_EQ(s.at("kind"), 3);
  EXPECT_EQ(s.at("startTimeUnixNano"), "1765700000000000000");
  bool found = false;
  for (const auto& a : s.at("attributes").as_array()) {
    if (a.at("key") == "gen_ai.usage.output_tokens") {
      EXPECT_EQ(a.at("value").at("intValue"), "20");
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST(Settings, ReadsTheMemberAndTheEnvironment) {
  const auto file = settings_from_json(boost::json::parse(
      R"({"endpoint":"http://collector:4318/","headers":{"x-token":"abc"},"usage":false})"));
  ASSERT_TRUE(file);
  std::map<std::string, std::string> vars;
  const Env env = [&](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
  auto c = exporter_config(*file, std::nullopt, env);
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->traces_url, "http://collector:4318/v1/traces");
  EXPECT_FALSE((*c)->usage);
  EXPECT_EQ((*c)->headers, (text::HeaderPairs{{"x-token", "abc"}}));

  vars = {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://t:1/custom"},
          {"OTEL_EXPORTER_OTLP_HEADERS", "x-token=d%20e,other=1"},
          {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"},
          {"OTEL_SERVICE_NAME", "mine"}};
  c = exporter_config(*file, std::nullopt, env);
  EXPECT_EQ((*c)->traces_url, "http://t:1/custom");
  EXPECT_EQ((*c)->headers, (text::HeaderPairs{{"x-token", "d e"}, {"other", "1"}}));
  EXPECT_EQ((*c)->protocol, Protocol::json);
  EXPECT_EQ((*c)->sender.service_name, "mine");
  c = exporter_config(*file, std::string("http://flag:2"), env);
  EXPECT_EQ((*c)->traces_url, "http://flag:2/v1/traces");

  vars = {{"OTEL_SDK_DISABLED", "true"}};
  c = exporter_config(*file, std::string("http://flag:2"), env);
  EXPECT_TRUE(c && !*c);
  EXPECT_TRUE(exporter_config(std::nullopt, std::nullopt, env) &&
              !*exporter_config(std::nullopt, std::nullopt, env));

  vars = {{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}};
  c = exporter_config(*file, std::nullopt, env);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message,
            "OTEL_EXPORTER_OTLP_PROTOCOL must be \"http/protobuf\" or \"http/json\", not \"grpc\"");
}

TEST(Settings, BadMembersAreNamed) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([])", "invalid value for \"otlp\": must be an object"},
      {R"({"endpoint":"collector:4318"})",
       "invalid value for \"otlp\": \"endpoint\" must be an http:// or https:// URL, or null"},
      {R"({"protocol":"grpc"})",
       "invalid value for \"otlp\": \"protocol\" must be \"http/protobuf\" or \"http/json\""},
      {R"({"headers":{"a":1}})",
       "invalid value for \"otlp\": \"headers\" must be an object of header names to string "
       "values"},
      {R"({"content":"yes"})", "invalid value for \"otlp\": \"content\" must be true or false"},
  };
  for (const auto& [text, message] : cases) {
    const auto r = settings_from_json(boost::json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message);
  }
}

}  // namespace
}  // namespace vantora::app::otlp
