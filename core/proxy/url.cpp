#include "proxy/url.hpp"

#include <algorithm>
#include <charconv>

#include "proxy/mask.hpp"
#include "text/text.hpp"

namespace vantora::proxy {

namespace {

// Only these four schemes have a default. For any other scheme url_origin needs an explicit port,
// or it returns nothing.
std::optional<unsigned> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

// Lowers ASCII letters only, independent of locale. Every other byte, UTF-8 included, is copied
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
  const std::size_t colon = url.find("://");
  // A URL that starts with "://" has an empty scheme and is rejected.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string scheme = lower(url.substr(0, colon));
  for (char c : scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return std::nullopt;
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Taking what follows the last '@' drops userinfo even when it holds '@' itself: "a@b@host:81"
  // leaves "host:81".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  // Spaces, control bytes and non-ASCII bytes in the authority reject the whole URL.
  for (unsigned char c : authority)
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;

  std::string_view host = authority;
  std::string_view port;
  bool v6 = false;
  // In a bracketed host only a ':' right after ']' may introduce a port: "[::1]:8080" gives host
  // "::1" and port "8080", while "[::1]x" is rejected.
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
    host = host.substr(1, close - 1);
    v6 = true;
  } else if (const std::size_t c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  if (host.empty()) return std::nullopt;

  unsigned number = 0;
  if (!port.empty()) {
    // The whole port must be digits and in range: "80x", "0" and "70000" all give nothing.
    const auto [p, err] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (err != std::errc() || p != port.data() + port.size() || number == 0 || number > 65535)
      return std::nullopt;
  } else if (auto d = default_port(scheme)) {
    number = *d;
  } else {
    return std::nullopt;
  }
  std::string out = scheme + "://";
  out += v6 ? "[" + lower(host) + "]" : lower(host);
  out += ':';
  out += std::to_string(number);
  return out;
}

std::string url_without_credentials(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  const auto scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos &&
      url.substr(0, scheme_end).find_first_of("/?#") == std::string_view::npos) {
    const std::size_t begin = scheme_end + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", begin), url.size());
    // When the authority holds an '@', the scheme and "://" are written out, and the URL is
    // advanced past the userinfo.
    if (const auto at = url.substr(begin, end - begin).rfind('@'); at != std::string_view::npos) {
      out.append(url.substr(0, begin));
      url.remove_prefix(begin + at + 1);
    }
  }
  const auto q = url.find('?');
  if (q == std::string_view::npos) {
    out.append(url);
    return out;
  }
  out.append(url.substr(0, q));
  std::string_view query = url.substr(q + 1);
  // A fragment stays with the URL, not with the parameter it follows.
  std::string_view fragment;
  if (const auto hash = query.find('#'); hash != std::string_view::npos) {
    fragment = query.substr(hash);
    query = query.substr(0, hash);
  }
  // The first parameter kept is written after '?' and each later one after '&'. If every parameter
  // is dropped, no '?' is left at all.
  char separator = '?';
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    // A piece without '=' is always kept, so "a&&b" stays "a&&b". A dropped piece takes its
    // separator with it.
    if (eq == std::string_view::npos || !is_secret_param(piece.substr(0, eq))) {
      out.push_back(separator);
      out.append(piece);
      separator = '&';
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  out.append(fragment);
  return out;
}

}  // namespace vantora::proxy
