#include "proxy/url.hpp"

#include <string>
#include <vector>

#include "proxy/headers.hpp"

#include <gtest/gtest.h>

namespace vantora::proxy {
namespace {

TEST(UrlOrigin, NamesWhereARequestGoes) {
  struct Case {
    std::string url;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"https://api.openai.com/v1/chat", "https://api.openai.com:443"},
      {"HTTPS://API.OpenAI.com:443", "https://api.openai.com:443"},
      {"http://127.0.0.1:8080/x?key=1", "http://127.0.0.1:8080"},
      {"http://user:secret@host.example/p", "http://host.example:80"},
      {"http://a@b@host.example:81", "http://host.example:81"},
      {"http://[::1]:9/v1", "http://[::1]:9"},
      {"http://[::1]/v1", "http://[::1]:80"},
      {"wss://rt.example/v1/realtime", "wss://rt.example:443"},
      {"https://h.example?x=1", "https://h.example:443"},
      {"https://h.example#frag", "https://h.example:443"},
      {"ftp://h.example/x", std::nullopt},  // no default port known
      {"ftp://h.example:21/x", "ftp://h.example:21"},
      {"host.example/x", std::nullopt},
      {"http:///x", std::nullopt},
      {"http://h.example:0/", std::nullopt},
      {"http://h.example:65536/", std::nullopt},
      {"http://h.example:8a/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://h ost/", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

TEST(UrlWithoutCredentials, DropsUserinfoAndCredentialParameters) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"https://h/v1/x", "https://h/v1/x"},
      {"http://user:pw@h:8/v1?alt=sse", "http://h:8/v1?alt=sse"},
      {"https://h/x?alt=sse&key=AIza123&n=1", "https://h/x?alt=sse&n=1"},
      {"https://h/x?key=1&apikey=2&api_key=3&access_token=4", "https://h/x"},
      {"https://h/x?KEY=1&keys=2", "https://h/x?KEY=1&keys=2"},
      {"https://h/x?key=1#frag", "https://h/x#frag"},
      {"https://h/x?", "https://h/x?"},
      {"https://h/p@q", "https://h/p@q"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(url_without_credentials(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vantora::proxy

namespace vantora::proxy {
namespace {

TEST(QueryParams, PiecesAsTheyStand) {
  struct Case {
    std::string_view query;
    std::vector<std::string> pieces;  // "name|value|has_value"
  };
  const Case cases[] = {
      {"", {}},
      {"a=1&b", {"a|1|1", "b||0"}},
      {"a&&b=", {"a||0", "||0", "b||1"}},
      {"key=x%3D&k==v", {"key|x%3D|1", "k|=v|1"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for_each_query_param(c.query, [&](const QueryParam& p) {
      got.push_back(std::string(p.name) + "|" + std::string(p.value) + "|" +
                    (p.has_value ? "1" : "0"));
    });
    EXPECT_EQ(got, c.pieces) << c.query;
  }
}

TEST(HopByHop, TheConnectionHeadersInAnyCase) {
  for (std::string_view name : {"Connection", "keep-alive", "Proxy-Connection", "TE", "trailer",
                                "Transfer-Encoding", "upgrade", "proxy-authorization"})
    EXPECT_TRUE(is_hop_by_hop(name)) << name;
  for (std::string_view name : {"content-length", "host", "authorization", "x-upstream-base"})
    EXPECT_FALSE(is_hop_by_hop(name)) << name;
}

}  // namespace
}  // namespace vantora::proxy
