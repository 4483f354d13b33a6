#include "app/curl.hpp"

#include <array>

#include "proxy/mask.hpp"

namespace vantora::app {

namespace {

// Headers curl sets itself, or that only meant something to the proxy,
// besides the hop-by-hop ones of the caller's own connection.
constexpr std::array<std::string_view, 5> kLeftOut = {"host", "content-length", "x-upstream-base",
                                                      "expect", proxy::kCredentialOriginHeader};

bool left_out(std::string_view name) {
  if (proxy::is_hop_by_hop(name)) return true;
  for (auto n : kLeftOut)
    if (n == name) return true;
  return false;
}

// `text` inside double quotes: only $, `, \, " and ! need a backslash there
// ('!' for interactive bash; POSIX sh leaves the backslash, so it is never
// produced: text with '!' is single-quoted instead).
void append_double_quoted(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '$' || c == '`' || c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
}

// A URL, or its tail, as a shell word, each masked query value replaced by
// a variable.
std::string rest_word(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos || url.find(proxy::kMaskMark) == std::string_view::npos) {
    return shell_quote(url);
  }
  // Single-quoted pieces with "${VAR}" between them.
  std::string out = shell_quote(url.substr(0, q + 1));
  bool first = true;
  proxy::for_each_query_param(url.substr(q + 1), [&](const proxy::QueryParam& p) {
    if (!first) out += shell_quote("&");
    first = false;
    if (proxy::is_masked_param(p)) {
      out += shell_quote(std::string(p.name) + "=");
      out += "\"${" + variable_for(p.name) + "}\"";
    } else {
      out += shell_quote(p.piece);
    }
  });
  return out;
}

// The URL as a shell word: masked userinfo becomes "${USERINFO}", each
// masked query value a variable named for its parameter.
std::string url_word(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return rest_word(url);
  const auto authority_end = url.find_first_of("/?#", scheme + 3);
  const auto at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < scheme + 3 ||
      url.substr(scheme + 3, at - scheme - 3).find(proxy::kMaskMark) == std::string_view::npos) {
    return rest_word(url);
  }
  return shell_quote(url.substr(0, scheme + 3)) + "\"${USERINFO}\"" + rest_word(url.substr(at));
}

// printf's format string for `body`: every byte itself except '\', '%' and
// NUL (escaped), all inside single quotes.
std::string printf_format(std::string_view body) {
  std::string f;
  for (char c : body) {
    if (c == '\\') {
      f += "\\\\";
    } else if (c == '%') {
      f += "%%";
    } else if (c == '\0') {
      f += "\\000";
    } else {
      f.push_back(c);
    }
  }
  return shell_quote(f);
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

std::string variable_for(std::string_view name) {
  std::string v;
  for (char c : name) {
    if (c >= 'a' && c <= 'z') {
      v.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      v.push_back(c);
    } else {
      v.push_back('_');
    }
  }
  if (v.empty() || (v[0] >= '0' && v[0] <= '9')) v.insert(v.begin(), '_');
  return v;
}

Result<std::string> as_curl(const store::Exchange& e) {
  for (const auto& [name, value] : e.request_headers) {
    if (value == proxy::kBinaryValue && !left_out(name)) {
      return Error{"No curl line for this request: its header " + name + " was recorded as " +
                   std::string(proxy::kBinaryValue) + ", so its value is unknown"};
    }
  }
  const std::string_view body = e.request_body;
  const bool piped = body.find('\0') != std::string_view::npos || body.starts_with('@');
  std::string out;
  if (piped) out += "printf " + printf_format(body) + " | ";
  out += "curl -sS -X " + shell_quote(e.method) + " " + url_word(e.upstream_url);
  bool has_content_type = false;
  for (const auto& [name, value] : e.request_headers) {
    if (left_out(name)) continue;
    if (name == "content-type") has_content_type = true;
    out += " \\\n  -H ";
    if (proxy::is_secret_header(name) || value.starts_with(proxy::kMaskMark)) {
      out += "\"";
      append_double_quoted(out, name);
      out += ": ${" + variable_for(name) + "}\"";
    } else if (value.empty()) {
      out += shell_quote(name + ";");  // "name:" alone would remove the header
    } else {
      out += shell_quote(name + ": " + value);
    }
  }
  if (!body.empty()) {
    // curl would add a form content type of its own.
    if (!has_content_type) out += " \\\n  -H 'content-type:'";
    out += " \\\n  --data-binary ";
    out += piped ? "@-" : shell_quote(body);
  }
  return out;
}

}  // namespace vantora::app
