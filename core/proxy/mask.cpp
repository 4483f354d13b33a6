#include "proxy/mask.hpp"

#include <algorithm>
#include <array>

namespace vantora::proxy {

namespace {

constexpr std::array<std::string_view, 8> kMaskedHeaders = {
    "authorization", "proxy-authorization", "x-api-key",           "api-key", "x-goog-api-key",
    "cookie",        "set-cookie",          "x-amz-security-token"};

// The header that names an upstream base URL: recorded with the URL rule, so
// that credentials inside it (userinfo, key parameters) are masked.
constexpr std::string_view kUpstreamBase = "x-upstream-base";

// The subprotocol token that carries a browser WebSocket client's key.
constexpr std::string_view kSubprotocolKeyToken = "openai-insecure-api-key.";

constexpr std::array<std::string_view, 4> kMaskedParams = {"key", "apikey", "api_key",
                                                           "access_token"};

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& set) {
  for (auto e : set)
    if (e == s) return true;
  return false;
}

}  // namespace

std::string mask(std::string_view value) {
  // Walk back over at most 9 characters: enough to know whether there are
  // fewer than 9, and where the last 4 begin.
  std::size_t chars = 0;
  std::size_t last4 = value.size();
  std::size_t i = value.size();
  while (i > 0 && chars < 9) {
    --i;
    if (!is_continuation(value[i])) {
      ++chars;
      if (chars == 4) last4 = i;
    }
  }
  if (chars < 9) return std::string(kMaskMark);
  std::string out(kMaskMark);
  out.append(value.substr(last4));
  return out;
}

bool is_secret_header(std::string_view name) {
  return one_of(name, kMaskedHeaders);
}

bool is_secret_param(std::string_view name) {
  return one_of(name, kMaskedParams);
}

bool is_header_text(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    // U+0080 to U+009F, the C1 control characters, encode as C2 80-9F.
    if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) < 0xA0)
      return false;
  }
  return text::is_valid_utf8(value);
}

text::HeaderPairs secret_headers(const HeaderMap& headers) {
  text::HeaderPairs out;
  headers.for_each([&](std::string_view name, std::string_view value) {
    const bool hidden =
        one_of(name, kMaskedHeaders) ||
        (name == kUpstreamBase && is_header_text(value) && redact_url(value) != value);
    if (hidden) out.emplace_back(std::string(name), std::string(value));
  });
  return out;
}

// A browser WebSocket client can send no Authorization header, so it offers
// its key as a subprotocol: "realtime, openai-insecure-api-key.<key>". The
// key part of each such token is masked; the other tokens stay.
std::string mask_subprotocols(std::string_view value) {
  constexpr std::string_view kKeyToken = kSubprotocolKeyToken;
  std::string out;
  while (true) {
    const auto comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    std::size_t lead = 0;
    while (lead < token.size() && (token[lead] == ' ' || token[lead] == '\t'))
      ++lead;
    if (token.substr(lead).starts_with(kKeyToken)) {
      out.append(token.substr(0, lead + kKeyToken.size()));
      std::string_view key = token.substr(lead + kKeyToken.size());
      std::size_t trail = key.size();
      while (trail > 0 && (key[trail - 1] == ' ' || key[trail - 1] == '\t'))
        --trail;
      out += mask(key.substr(0, trail));
      out.append(key.substr(trail));
    } else {
      out.append(token);
    }
    if (comma == std::string_view::npos) break;
    out += ',';
    value.remove_prefix(comma + 1);
  }
  return out;
}

std::string subprotocols_without_keys(std::string_view value) {
  std::string out;
  while (true) {
    const auto comma = value.find(',');
    const std::string_view token = text::trim_ows(value.substr(0, comma));
    if (!token.empty() && !token.starts_with(kSubprotocolKeyToken)) {
      if (!out.empty()) out += ", ";
      out.append(token);
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

text::HeaderPairs redacted_headers(const HeaderMap& headers) {
  text::HeaderPairs out;
  out.reserve(headers.size());
  headers.for_each([&](std::string_view name, std::string_view value) {
    std::string text = is_header_text(value) ? std::string(value) : std::string(kBinaryValue);
    if (one_of(name, kMaskedHeaders))
      text = mask(text);
    else if (name == kUpstreamBase && text != kBinaryValue)
      text = redact_url(text);
    else if (name == "sec-websocket-protocol" && text != kBinaryValue)
      text = mask_subprotocols(text);
    out.emplace_back(std::string(name), std::move(text));
  });
  return out;
}

bool is_masked_param(const QueryParam& param) {
  return param.has_value && is_secret_param(param.name) && param.value.starts_with(kMaskMark);
}

std::string redact_url(std::string_view url) {
  std::string out;
  // Userinfo: between "scheme://" and the last '@' of the authority. A "://"
  // counts only when nothing before it ends the scheme (a path or a query).
  const auto scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos &&
      url.substr(0, scheme_end).find_first_of("/?#") == std::string_view::npos) {
    const std::size_t begin = scheme_end + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", begin), url.size());
    const auto at = url.substr(begin, end - begin).rfind('@');
    if (at != std::string_view::npos) {
      out.append(url.substr(0, begin));
      out.append(mask(url.substr(begin, at)));
      url.remove_prefix(begin + at);  // from the '@' on
    }
  }
  const auto q = url.find('?');
  if (q == std::string_view::npos) {
    out.append(url);
    return out;
  }
  out.append(url.substr(0, q + 1));
  bool first = true;
  for_each_query_param(url.substr(q + 1), [&](const QueryParam& p) {
    if (!first) out.push_back('&');
    first = false;
    if (p.has_value && is_secret_param(p.name)) {
      out.append(p.name);
      out.push_back('=');
      out.append(mask(p.value));
    } else {
      out.append(p.piece);
    }
  });
  return out;
}

}  // namespace vantora::proxy
