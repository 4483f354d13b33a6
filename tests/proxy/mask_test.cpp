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
  const HeaderPairs want = {
      {"authorization", M + "1234"},
      {"content-type", "application/json"},
      {"cookie", M},
      {"cookie", M + "ijkl"},
      {"x-custom", "tab\tok"},
      {"x-bin", "<binary>"},
      {"x-api-key", M},  // non-text value of a masked header: the mark alone
      {"x-goog-api-key", M + "EFGH"},
      {"api-key", M},
      {"proxy-authorization", M + "ZA=="},
      {"set-cookie", M + "7890"},
  };
  EXPECT_EQ(redacted_headers(h), want);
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
  };
  for (const auto& c : cases)
    EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vantora::proxy
