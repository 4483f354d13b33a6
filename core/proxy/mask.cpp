#include "proxy/mask.hpp"

#include <array>

namespace vantora::proxy {

namespace {

constexpr std::array<std::string_view, 7> kMaskedHeaders = {
    "authorization", "proxy-authorization", "x-api-key", "api-key", "x-goog-api-key",
    "cookie",        "set-cookie"};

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

HeaderPairs secret_headers(const HeaderMap& headers) {
  HeaderPairs out;
  headers.for_each([&](std::string_view name, std::string_view value) {
    if (one_of(name, kMaskedHeaders)) out.emplace_back(std::string(name), std::string(value));
  });
  return out;
}

HeaderPairs redacted_headers(const HeaderMap& headers) {
  HeaderPairs out;
  out.reserve(headers.size());
  headers.for_each([&](std::string_view name, std::string_view value) {
    std::string text = text::is_text(value) ? std::string(value) : std::string(kBinaryValue);
    if (one_of(name, kMaskedHeaders)) text = mask(text);
    out.emplace_back(std::string(name), std::move(text));
  });
  return out;
}

std::string redact_url(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q + 1));
  std::string_view query = url.substr(q + 1);
  bool first = true;
  while (true) {
    const auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && one_of(piece.substr(0, eq), kMaskedParams)) {
      out.append(piece.substr(0, eq + 1));
      out.append(mask(piece.substr(eq + 1)));
    } else {
      out.append(piece);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace vantora::proxy
