#include "proxy/mask.hpp"

#include <gtest/gtest.h>

namespace vantora::proxy {
namespace {

const std::string M(kMaskMark);

TEST(Mask, HidesShortValuesAndKeepsLastFourCharacters) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", M},
      {"12345678", M},            // 8 characters: hidden completely
      {"123456789", M + "6789"},  // 9: keeps the last 4
      {"0123456789", M + "6789"},
      {"sk-live-abcdefghijklmnopWXYZ", M + "WXYZ"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", M},  // 8 x é
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "ab\xF0\x9F\x98\x80"
       "z",  // 9 chars, 2-4 bytes
       M + "ab\xF0\x9F\x98\x80"
           "z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mask(c.in), c.out) << c.in;
  EXPECT_EQ(M.size(), 12u);
}

TEST(RedactedHeaders, MasksCredentialsAndMarksBinary) {
  HeaderMap h;
  h.append("Authorization", "Bearer sk-abcdefghijklmnop1234");
  h.append("content-type", "application/json");
  h.append("cookie", "a=1");
  h.append("x-custom", "tab\tok");
  h.append("Cookie", "session=abcdefghijkl");
  h.append("x-bin", "caf\xC3\xA9");
  h.append("x-api-key", "\x80\x81");
  h.append("X-Goog-Api-Key", "AIzaSyABCDEFGH");
  h.append("api-key", "k");
  h.append("proxy-authorization", "Basic dXNlcjpwYXNzd29yZA==");
  h.append("set-cookie", "id=1234567890");
  h.append("x-amz-security-token", "FwoGZXIvYXdzEXAMPLE");
  h.append("x-ctl", "a\x01z");
  h.append("x-del", "a\x7Fz");
  h.append("x-c1", "a\xC2\x85z");  // U+0085, a control character
  h.append("x-cut", "a\xE2\x82");  // a cut UTF-8 sequence
  h.append("x-upstream-base", "http://me:pa55word-long@h:1/b?key=123456789");
  h.append("Sec-WebSocket-Protocol", "realtime, openai-insecure-api-key.sk-proj-abcdefWXYZ ");
  const text::HeaderPairs want = {
      {"authorization", M + "1234"},
      {"content-type", "application/json"},
      {"cookie", M},
      {"cookie", M + "ijkl"},
      {"x-custom", "tab\tok"},
      {"x-bin", "caf\xC3\xA9"},  // UTF-8 text is kept
      {"x-api-key", M},          // non-text value of a masked header: the mark alone
      {"x-goog-api-key", M + "EFGH"},
      {"api-key", M},
      {"proxy-authorization", M + "ZA=="},
      {"set-cookie", M + "7890"},
      {"x-amz-security-token", M + "MPLE"},
      {"x-ctl", "<binary>"},
      {"x-del", "<binary>"},
      {"x-c1", "<binary>"},
      {"x-cut", "<binary>"},
      {"x-upstream-base", "http://" + M + "long@h:1/b?key=" + M + "6789"},
      {"sec-websocket-protocol", "realtime, openai-insecure-api-key." + M + "WXYZ "},
  };
  EXPECT_EQ(redacted_headers(h), want);
}

// A request whose credentials are withheld keeps the other subprotocols.
TEST(SubprotocolsWithoutKeys, DropsOnlyTheKeyTokens) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"realtime, openai-insecure-api-key.sk-proj-abcdefWXYZ ", "realtime"},
      {"openai-insecure-api-key.sk-1,realtime,\topenai-beta.realtime-v1",
       "realtime, openai-beta.realtime-v1"},
      {"openai-insecure-api-key.sk-1", ""},
      {"realtime", "realtime"},
      {" , realtime ,", "realtime"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(subprotocols_without_keys(in), want) << in;
}

TEST(SecretHeaders, KeepsWhatMaskingHidForAResend) {
  HeaderMap h;
  h.append("authorization", "Bearer abcdefghijkl");
  h.append("x-upstream-base", "http://127.0.0.1:9/plain");
  h.append("content-type", "text/plain");
  EXPECT_EQ(secret_headers(h), (text::HeaderPairs{{"authorization", "Bearer abcdefghijkl"}}))
      << "an upstream base that masking left alone is not a secret";
  h.erase("x-upstream-base");
  h.append("x-upstream-base", "https://u:p@h/v1");
  h.append("x-amz-security-token", "tok");
  EXPECT_EQ(secret_headers(h), (text::HeaderPairs{{"authorization", "Bearer abcdefghijkl"},
                                                  {"x-upstream-base", "https://u:p@h/v1"},
                                                  {"x-amz-security-token", "tok"}}));
}

TEST(RedactUrl, MasksCredentialParametersOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"https://h/v1/models", "https://h/v1/models"},
      {"https://h/v1?", "https://h/v1?"},
      {"https://h/x?alt=sse&key=AIzaSyABCDEFGH&z=1", "https://h/x?alt=sse&key=" + M + "EFGH&z=1"},
      {"h?apikey=123&api_key=123456789&access_token=abcdefghij",
       "h?apikey=" + M + "&api_key=" + M + "6789&access_token=" + M + "ghij"},
      {"h?KEY=123456789&Api_Key=123456789", "h?KEY=123456789&Api_Key=123456789"},
      {"h?flag&=123456789&&key", "h?flag&=123456789&&key"},  // bare flags, empty name
      {"h?key=a=b=c=d=e", "h?key=" + M + "=d=e"},            // first '=' splits
      {"h?key=123456789#frag", "h?key=" + M + "frag"},       // fragment is part of the piece
      {"h?x=1?key=123456789", "h?x=1?key=123456789"},        // only the first '?' splits
      {"h?key%3D=123456789&k%65y=123456789", "h?key%3D=123456789&k%65y=123456789"},
      // Userinfo: masked as one value, up to the last '@' of the authority.
      {"http://user:SECRET12345@h:8/p", "http://" + M + "2345@h:8/p"},
      {"https://tok@h", "https://" + M + "@h"},
      {"http://a@b:SECRET12345@h/x?key=123456789", "http://" + M + "2345@h/x?key=" + M + "6789"},
      {"http://h/p@q", "http://h/p@q"},  // an '@' in the path is no userinfo
      {"/v1/x?u=http://a:SECRET12345@h", "/v1/x?u=http://a:SECRET12345@h"},  // not a URL's own
      {"http://h?x=a@b", "http://h?x=a@b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vantora::proxy
