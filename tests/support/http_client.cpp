/*
 * Implements the test HTTP client over one reused libcurl easy handle. fetch resets the handle's
 * options, then installs on_header and on_body with a Transfer pointing at the request and at a
 * fresh response. As curl delivers data, header names are lower-cased and collected and body bytes
 * are appended. After the transfer, curl's result code, error text, status and HTTP version are
 * copied into the response. ClientResponse's lookups compare names exactly, so callers pass
 * lower-case names.
 */
#include "support/http_client.hpp"

#include <curl/curl.h>

#include <cstdlib>

namespace vantora::test {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Removes leading spaces and tabs, and trailing blanks plus CR and LF, so a header line arrives
// without its line ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\r' || s.back() == '\n' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

struct Transfer {
  const ClientRequest* request;
  ClientResponse* response;
};

size_t on_header(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const std::string_view line = trim(std::string_view(p, size * n));
  // Each status line starts a fresh header block, so headers of an interim response such as 100
  // Continue are dropped and only the final block's are kept; the blank line that ends a block has
  // no colon and is ignored.
  if (line.starts_with("HTTP/")) {
    t->response->headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response->headers.emplace_back(lower(line.substr(0, colon)),
                                      std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

// The chunk is appended before on_chunk sees it, so an aborted transfer still keeps that chunk;
// returning 0 makes curl fail the transfer with a write error.
size_t on_body(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const std::string_view chunk(p, size * n);
  t->response->body.append(chunk);
  if (t->request->on_chunk && !t->request->on_chunk(chunk)) return 0;  // aborts
  return size * n;
}

}  // namespace

// The first match wins; an absent header gives an empty string, which looks the same as an empty
// value, so use has() to tell them apart.
std::string ClientResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return {};
}

bool ClientResponse::has(std::string_view name) const {
  return count(name) > 0;
}

std::size_t ClientResponse::count(std::string_view name) const {
  std::size_t c = 0;
  for (const auto& [n, v] : headers)
    c += n == name;
  return c;
}

HttpClient::HttpClient(Protocol protocol) : protocol_(protocol), easy_(curl_easy_init()) {}

HttpClient::~HttpClient() {
  curl_easy_cleanup(static_cast<CURL*>(easy_));
}

ClientResponse HttpClient::fetch(const ClientRequest& request) {
  CURL* e = static_cast<CURL*>(easy_);
  // Clearing every option keeps the previous request's method, body or headers from carrying over,
  // while the reused handle keeps its connection for keep-alive.
  curl_easy_reset(e);
  ClientResponse response;
  Transfer t{&request, &response};
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // dot segments go out as written
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (std::getenv("VANTORA_TEST_CURL_VERBOSE")) curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  // An empty proxy string turns off any proxy curl would otherwise take from the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(
      e, CURLOPT_HTTP_VERSION,
      protocol_ == Protocol::http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // HEAD uses NOBODY so curl does not wait for a body. With a body, the request is sent as POST
  // fields and the method name is overridden when it is not POST. Without a body, any method other
  // than GET only overrides the method name.
  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST")
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // For example, {"X-A", ""} becomes "X-A;", which curl sends as an empty header, and {"Expect:",
  // anything} becomes "Expect:", which suppresses curl's own Expect header.
  curl_slist* list = nullptr;
  for (const auto& [n, v] : request.headers) {
    // "Name:" alone removes a header curl would add; an empty value is sent.
    const std::string line = n.ends_with(':') ? n : v.empty() ? n + ";" : n + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  const CURLcode rc = curl_easy_perform(e);
  // The header list is only read during perform, so it is freed before the response is filled in.
  curl_slist_free_all(list);
  response.result = rc;
  if (rc != CURLE_OK) response.error = error[0] ? error : curl_easy_strerror(rc);
  // status stays 0 when no response arrived; the error buffer's text is preferred over the generic
  // text for the code.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &response.http_version);
  return response;
}

}  // namespace vantora::test
