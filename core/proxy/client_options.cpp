// The options of upstream requests: those every handle carries, and those
// of one request.

#include "proxy/client_core.hpp"

namespace vantora::proxy::curl {

void set_handle_options(CURL* e, void* reactor) {
  using Core = UpstreamClient::Core;
  // The path goes upstream as the caller sent it: no dot segments removed.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  // TLS trusts the client's own roots only (set per request), not the
  // system's.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReadBuffer);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Core::on_open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, reactor);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Core::on_close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, reactor);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
}

void set_request_options(CURL* e, Transfer& t, UpstreamRequest& req, const std::string& ca_blob) {
  t.body = std::move(req.body);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  const bool tls =
      req.url.size() >= 6 && text::iequals(std::string_view(req.url).substr(0, 6), "https:");
  // The roots are read in place, from the client that owns this handle. A
  // cleartext request goes without: curl copies them into every connection
  // it considers, TLS or not.
  curl_blob roots{const_cast<char*>(ca_blob.data()), ca_blob.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, tls ? &roots : nullptr);
  // Over TLS the handshake soon tells whether a connection multiplexes
  // (h2), so a new request may wait for that instead of opening another
  // connection. Never for cleartext: there curl would hold every other
  // request to that upstream until the first answer has ended.
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, tls ? 1L : 0L);

  // Each of the method's options is set either way: a handle keeps what its
  // last request set.
  const std::string& m = req.method;
  const char* custom = nullptr;
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (t.body.empty() && m != "POST" && m != "PUT" && m != "PATCH") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);  // also ends a HEAD's "no body"
    if (m != "GET") custom = m.c_str();
  } else {
    curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
    if (m != "POST") custom = m.c_str();
  }
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, custom);

  // Every value is sent as it came, duplicates included. curl's own Accept
  // (*/*) stays only when the request has none; its Expect and form content
  // type are never added.
  bool has_content_type = false;
  bool has_expect = false;
  curl_slist* list = nullptr;
  auto append = [&](const char* line) {
    // On failure curl leaves the list as it was; what is there is still freed.
    if (curl_slist* grown = curl_slist_append(list, line)) list = grown;
  };
  req.headers.for_each([&](std::string_view name, std::string_view value) {
    if (name == "content-type") has_content_type = true;
    if (name == "expect") has_expect = true;
    std::string line(name);
    if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    append(line.c_str());
  });
  if (!has_expect) append("Expect:");
  if (!has_content_type) append("Content-Type:");
  t.header_list.reset(list);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
}

}  // namespace vantora::proxy::curl
