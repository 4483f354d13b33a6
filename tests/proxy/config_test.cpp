#include "proxy/config.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace vantora::proxy {
namespace {

TEST(ProxyConfig, DefaultsAndBuiltInRoutes) {
  const ProxyConfig c = ProxyConfig::defaults();
  EXPECT_EQ(c.bind, "127.0.0.1");
  EXPECT_EQ(c.port, 8787);
  const auto routes = default_routes();
  ASSERT_EQ(routes.size(), 20u);
  EXPECT_EQ(c.routes, routes);
  EXPECT_EQ(c.defaults_version, kDefaultRoutesVersion);
  const char* prefixes[] = {"openai",   "anthropic",  "gemini",    "openrouter", "groq",
                            "mistral",  "deepseek",   "xai",       "together",   "fireworks",
                            "cerebras", "perplexity", "cohere",    "ollama",     "lmstudio",
                            "bedrock",  "vertex",     "cohere-v2", "vllm",       "llamacpp"};
  for (std::size_t i = 0; i < routes.size(); ++i) {
    EXPECT_EQ(routes[i].prefix, prefixes[i]);
    EXPECT_FALSE(routes[i].upstream.ends_with('/')) << routes[i].upstream;
    if (i < 13) {
      EXPECT_TRUE(routes[i].upstream.starts_with("https://")) << routes[i].upstream;
    }
  }
  EXPECT_EQ(routes[3].upstream, "https://openrouter.ai/api");
  EXPECT_EQ(routes[4].upstream, "https://api.groq.com/openai");
  EXPECT_EQ(routes[9].upstream, "https://api.fireworks.ai/inference");
  EXPECT_EQ(routes[12].upstream, "https://api.cohere.ai/compatibility");
  EXPECT_EQ(routes[13].upstream, "http://127.0.0.1:11434");
  EXPECT_EQ(routes[14].upstream, "http://127.0.0.1:1234");
  EXPECT_EQ(routes[15].upstream, "https://bedrock-runtime.us-east-1.amazonaws.com");
  EXPECT_EQ(routes[16].upstream, "https://us-central1-aiplatform.googleapis.com");
  EXPECT_EQ(routes[17].upstream, "https://api.cohere.com");
  EXPECT_EQ(routes[18].upstream, "http://127.0.0.1:8000");
  EXPECT_EQ(routes[19].upstream, "http://127.0.0.1:8080");
}

TEST(ProxyConfig, JsonFormsCompactAndIndented) {
  ProxyConfig c;
  c.port = 9000;
  c.routes = {{"a", "http://x"}};
  EXPECT_EQ(to_json(c),
            R"({"bind":"127.0.0.1","port":9000,"routes":[{"prefix":"a","upstream":"http://x"}],)"
            R"("allowed_hosts":[],"allowed_origins":[],"defaults_version":2})");
  EXPECT_EQ(to_json(c, true),
            "{\n  \"bind\": \"127.0.0.1\",\n  \"port\": 9000,\n  \"routes\": [\n    {\n"
            "      \"prefix\": \"a\",\n      \"upstream\": \"http://x\"\n    }\n  ],\n"
            "  \"allowed_hosts\": [],\n  \"allowed_origins\": [],\n  \"defaults_version\": 2\n}");
  c.routes.clear();
  c.allowed_hosts = {"dev.example", "box"};
  c.allowed_origins = {"https://app.example.dev"};
  EXPECT_EQ(to_json(c, true),
            "{\n  \"bind\": \"127.0.0.1\",\n  \"port\": 9000,\n  \"routes\": [],\n"
            "  \"allowed_hosts\": [\n    \"dev.example\",\n    \"box\"\n  ],\n"
            "  \"allowed_origins\": [\n    \"https://app.example.dev\"\n  ],\n"
            "  \"defaults_version\": 2\n}");
}

TEST(ProxyConfig, RoundTripsThroughBothForms) {
  ProxyConfig c = ProxyConfig::defaults();
  c.allowed_hosts = {"dev.example"};
  c.allowed_origins = {"http://localhost:5173", "null"};
  for (bool indented : {false, true}) {
    auto back = parse_config(to_json(c, indented));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c);
  }
}

TEST(ProxyConfig, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;  // substring of the error, or nullptr when it must read
  };
  const Case cases[] = {
      {R"({"bind":"::1","port":0,"routes":[]})", nullptr},
      {R"({"port":1,"extra":{"x":[1]},"routes":[],"bind":"h"})", nullptr},  // unknown skipped
      {R"(["h",65535,[["p","u"]]])", nullptr},                              // array form
      {R"({"bind":"h","port":1,"routes":[{"prefix":"p","upstream":"u","x":1}]})", nullptr},
      {R"({"port":1,"routes":[]})", "\"bind\""},
      {R"({"bind":"h","routes":[]})", "\"port\""},
      {R"({"bind":"h","port":1})", "\"routes\""},  // not completed with the defaults
      {R"({"bind":"h","port":1,"port":2,"routes":[]})", "duplicate member \"port\""},
      {R"({"bind":"h","port":1,"routes":[{"prefix":"a","prefix":"b","upstream":"u"}]})",
       "duplicate member \"prefix\""},
      {R"({"bind":"h","b\nd":1,"b\nd":2,"port":1,"routes":[]})", "duplicate member \"b\\nd\""},
      {R"({"bind":"h","port":1,"routes":[{"prefix":"a"}]})", "\"upstream\""},
      {R"({"bind":"h","port":65536,"routes":[]})", "\"port\""},
      {R"({"bind":"h","port":-1,"routes":[]})", "\"port\""},
      {R"({"bind":"h","port":80.5,"routes":[]})", "\"port\""},
      {R"({"bind":"h","port":"80","routes":[]})", "\"port\""},
      {R"({"bind":7,"port":1,"routes":[]})", "\"bind\""},
      {R"({"bind":"h","port":1,"routes":{}})", "\"routes\""},
      {R"({"bind":"h","port":1,"routes":[{"prefix":1,"upstream":"u"}]})", "\"prefix\""},
      {R"(["h",1])", "\"routes\""},
      {R"(["h",1,[],4])", "invalid length"},
      {R"("just a string")", "expected an object"},
      {R"({"bind":"h",)", "invalid JSON"},
      {"", "invalid JSON"},
      {R"({"bind":"h","port":1,"routes":[],"allowed_hosts":[]})", nullptr},
      {R"({"bind":"h","port":1,"routes":[],"allowed_hosts":["a","b"]})", nullptr},
      {R"({"bind":"h","port":1,"routes":[],"allowed_hosts":"a"})", "\"allowed_hosts\""},
      {R"({"bind":"h","port":1,"routes":[],"allowed_hosts":[1]})", "\"allowed_hosts\""},
      {R"({"bind":"h","port":1,"routes":[],"allowed_origins":["https://a.dev"]})", nullptr},
      {R"({"bind":"h","port":1,"routes":[],"allowed_origins":"https://a.dev"})",
       "\"allowed_origins\""},
      {R"({"bind":"h","port":1,"routes":[],"allowed_origins":[null]})", "\"allowed_origins\""},
  };
  for (const auto& c : cases) {
    auto r = parse_config(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos)
          << c.text << " gave: " << r.error().message;
      EXPECT_EQ(r.error().message.find('\n'), std::string::npos) << "not one line: " << c.text;
    }
  }
}

TEST(ProxyConfig, AllowedHostsAreOptionalAndKeptInOrder) {
  auto without = parse_config(R"({"bind":"h","port":1,"routes":[]})");
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->allowed_hosts.empty());
  auto with = parse_config(R"({"bind":"h","port":1,"routes":[],"allowed_hosts":["b.test","a"]})");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->allowed_hosts, (std::vector<std::string>{"b.test", "a"}));
}

TEST(ProxyConfig, AllowedOriginsAreOptionalAndKeptInOrder) {
  auto without = parse_config(R"({"bind":"h","port":1,"routes":[]})");
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->allowed_origins.empty());
  auto with = parse_config(
      R"({"bind":"h","port":1,"routes":[],"allowed_origins":["vscode-webview://x","null"]})");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->allowed_origins, (std::vector<std::string>{"vscode-webview://x", "null"}));
}

TEST(ProxyConfig, OriginsServedAreLoopbackOverHttpOrListed) {
  const std::vector<std::string> listed = {"https://App.Example.dev", "null"};
  struct Case {
    const char* origin;
    bool served;
  };
  const Case cases[] = {
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:5173", true},
      {"http://localhost:3000", true},
      {"HTTP://LocalHost", true},
      {"http://[::1]:8080", true},
      {"https://app.example.dev", true},
      {"null", true},
      {"https://localhost", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.nip.io", false},
      {"http://localhost:", false},
      {"http://localhost:1234567", false},
      {"http://[::1]x", false},
      {"https://app.example.dev:443", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(origin_allowed(c.origin, listed), c.served) << c.origin;
  EXPECT_FALSE(origin_allowed("null", {})) << "null only when listed";
}

TEST(ProxyConfig, HostPortsMustBeOneTo65535) {
  for (const char* good : {"h", "h:1", "127.0.0.1:65535", "[::1]", "[::1]:8787", "[::1"})
    EXPECT_TRUE(host_port_valid(good)) << good;
  for (const char* bad : {"h:0", "h:65536", "h:99999", "h:", "h:x", "h:8o", "[::1]:0", "[::1]:"})
    EXPECT_FALSE(host_port_valid(bad)) << bad;
}

TEST(ProxyConfig, ArrayFormReadsValues) {
  auto r = parse_config(R"(["0.0.0.0",8080,[{"prefix":"p","upstream":"u"},["q","v"]]])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bind, "0.0.0.0");
  EXPECT_EQ(r->port, 8080);
  EXPECT_EQ(r->routes, (std::vector<Route>{{"p", "u"}, {"q", "v"}}));
}

// ---------------------------------------------------------------------------

HeaderMap headers(std::initializer_list<std::pair<std::string, std::string>> list) {
  HeaderMap h;
  for (const auto& [n, v] : list)
    h.append(n, v);
  return h;
}

TEST(Resolve, WorkedExamplesAndEdges) {
  RouteTable table({{"openai", "https://B"},
                    {"ollama", "http://O/"},
                    {"/slashed/", "http://S"},
                    {"api", "https://R/api"},
                    {"openai", "https://second"},
                    {"in/ner", "http://I"}});
  struct Case {
    const char* path;
    std::optional<std::string_view> query;
    std::optional<std::string> header;
    std::optional<Target> want;
  };
  using T = Target;
  const Case cases[] = {
      {"/openai/v1/chat/completions", {}, {}, T{"openai", "https://B/v1/chat/completions"}},
      {"/ollama", {}, {}, T{"ollama", "http://O"}},
      {"//openai//v1/models", "limit=5", {}, T{"openai", "https://B//v1/models?limit=5"}},
      {"/v1/messages", {}, "https://H/", T{std::nullopt, "https://H/v1/messages"}},
      {"/openai/v1/models", {}, "https://H", T{std::nullopt, "https://H/openai/v1/models"}},
      {"/other/x", {}, {}, std::nullopt},
      {"/OpenAI/v1", {}, {}, std::nullopt},  // case-sensitive
      {"/slashed/x", {}, {}, T{"/slashed/", "http://S/x"}},
      {"/api/v1/chat", {}, {}, T{"api", "https://R/api/v1/chat"}},
      {"/openai", "", {}, T{"openai", "https://B?"}},  // target ending in '?'
      {"/in/ner/x", {}, {}, std::nullopt},             // inner '/' never matches
      {"/v1", {}, "", T{std::nullopt, "/v1"}},         // empty header value is used
      {"/openai/x", {}, "http://bad\x01host", T{"openai", "https://B/x"}},  // ignored
      {"/openai/x", {}, "http://tab\there", T{std::nullopt, "http://tab\there/openai/x"}},
      {"/openai/x", {}, "http://h\xC3\xA9", T{"openai", "https://B/x"}},  // non-ASCII ignored
  };
  for (const auto& c : cases) {
    HeaderMap h;
    if (c.header) h.append("X-Upstream-Base", *c.header);
    EXPECT_EQ(resolve(table, h, c.path, c.query), c.want) << c.path;
  }
}

TEST(Resolve, FirstHeaderValueWinsAndEmptyPrefixMatchesOnlySlashes) {
  auto h = headers({{"x-upstream-base", "http://first"}, {"x-upstream-base", "http://second"}});
  RouteTable none;
  EXPECT_EQ(resolve(none, h, "/a", std::nullopt), (Target{std::nullopt, "http://first/a"}));

  RouteTable empty_prefix(std::vector<Route>{{"//", "http://root"}});
  HeaderMap no;
  EXPECT_EQ(resolve(empty_prefix, no, "/", std::nullopt), (Target{"//", "http://root"}));
  EXPECT_EQ(resolve(empty_prefix, no, "///", std::nullopt), (Target{"//", "http://root"}));
  EXPECT_EQ(resolve(empty_prefix, no, "/x", std::nullopt), std::nullopt);
}

TEST(Resolve, ReplacedTableTakesEffectAndListingFollowsIt) {
  RouteTable table({{"a", "http://A"}, {"b", "http://B/"}});
  EXPECT_EQ(table.listing(), "/a -> http://A, /b -> http://B/");
  table.replace({});
  EXPECT_EQ(table.listing(), "");
  EXPECT_EQ(resolve(table, HeaderMap{}, "/a/x", std::nullopt), std::nullopt);
}

TEST(JoinUrl, Cases) {
  EXPECT_EQ(join_url("http://h///", "", std::nullopt), "http://h");
  EXPECT_EQ(join_url("http://h", "x", std::nullopt), "http://h/x");
  EXPECT_EQ(join_url("http://h/", "/x", ""), "http://h/x?");
  EXPECT_EQ(join_url("http://h", "", "a=1&b"), "http://h?a=1&b");
}

TEST(HeaderMap, GroupsValuesAndKeepsFirstAppearanceOrder) {
  auto pairs = [](const HeaderMap& m) {
    std::vector<std::pair<std::string, std::string>> out;
    m.for_each([&](std::string_view n, std::string_view v) { out.emplace_back(n, v); });
    return out;
  };
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  auto h = headers({{"B", "1"}, {"a", "2"}, {"b", "3"}, {"Content-Type", "x"}});
  EXPECT_EQ(pairs(h), (Pairs{{"b", "1"}, {"b", "3"}, {"a", "2"}, {"content-type", "x"}}));
  EXPECT_EQ(*h.find("CONTENT-TYPE"), "x");
  EXPECT_EQ(h.size(), 4u);
  h.set("b", "9");
  EXPECT_EQ(pairs(h), (Pairs{{"b", "9"}, {"a", "2"}, {"content-type", "x"}}));
  EXPECT_TRUE(h.erase("A"));
  EXPECT_FALSE(h.contains("a"));
}

}  // namespace
}  // namespace vantora::proxy
