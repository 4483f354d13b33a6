/*
 * Turns recorded exchanges into a HAR 1.2 document, written by one json::Writer into one string
 * buffer that goes to the sink a piece at a time. write_har writes the log header, then has the
 * source call write_entry once per exchange. write_entry uses write_headers, write_query and
 * write_content_text to build the request, the response, the timings and a "_vantora" member.
 * flush_if_full runs after every frame and after every entry, so the sink gets the document as
 * consecutive chunks split at arbitrary points, and the final call carries the rest.
 */
#include "app/har.hpp"

#include <cstdio>
#include <ctime>

#include "decode/assembled.hpp"
#include "json/writer.hpp"
#include "proxy/headers.hpp"
#include "store/recorder.hpp"

namespace vantora::app {

// Splits ms into whole seconds, formatted in UTC by gmtime_r and strftime, and a remainder printed
// as three digits: 1500 gives "1970-01-01T00:00:01.500Z", and 5 ms gives a ".005" tail.
std::string iso_time(std::uint64_t ms) {
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03uZ", buf, static_cast<unsigned>(ms % 1000));
  return out;
}

namespace {

// Linear scan with exact, case-sensitive comparison; the first match wins, and a missing header
// gives an empty view that cannot be told apart from an empty value.
std::string_view header(const text::HeaderPairs& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return {};
}

// The query of a URL, without the '?'; empty when it has none.
std::string_view query_of(std::string_view url) {
  // Everything after the first '?', so a later '?' stays inside the query.
  const auto q = url.find('?');
  return q == std::string_view::npos ? std::string_view() : url.substr(q + 1);
}

// One {name, value} object per recorded pair, in recorded order, duplicates included.
void write_headers(json::Writer& w, const text::HeaderPairs& headers) {
  w.begin_array();
  for (const auto& [name, value] : headers) {
    w.begin_object();
    w.member("name", name);
    w.member("value", value);
    w.end_object();
  }
  w.end_array();
}

// name=value pieces of a query, as they stand (masked values stay masked).
void write_query(json::Writer& w, std::string_view query) {
  w.begin_array();
  proxy::for_each_query_param(query, [&](const proxy::QueryParam& p) {
    w.begin_object();
    w.member("name", p.name);
    w.member("value", p.value);
    w.end_object();
  });
  w.end_array();
}

// The body as the caller received it, rebuilt from the kept raw events:
// server-sent events separated by a blank line, lines of newline-delimited
// JSON by a line break, a whole body as it is.
void write_content_text(json::Writer& w, const store::Exchange& e, std::string& buf,
                        const WriteBytes& sink) {
  // A missing content type is looked up as the empty string. The separator follows every frame,
  // the last one included: two SSE frames give frame1, a blank line, frame2, a blank line.
  const auto format = decode::format_for(e.content_type.value_or(""));
  const std::string_view sep = format == decode::StreamFormat::Sse      ? "\n\n"
                               : format == decode::StreamFormat::Ndjson ? "\n"
                                                                        : "";
  w.begin_string();
  for (std::size_t i = 0; i < e.frames.size(); ++i) {
    w.string_piece(e.frames[i].raw.view());
    if (format != decode::StreamFormat::Whole) w.string_piece(sep);
    // Called while the JSON string is still open, so a large body can reach the sink over several
    // chunks.
    flush_if_full(buf, sink);
  }
  w.end_string();
}

void write_entry(json::Writer& w, const store::Exchange& e, std::string& buf,
                 const WriteBytes& sink) {
  const auto& t = e.timing;
  // wait is the time to first byte, else the total, else 0. receive is the part of the total after
  // the first byte: with ttfb 120 and total 900, wait is 120, receive 780 and "time" 900; with
  // only a total of 500, wait is 500 and receive 0.
  const double wait = t.ttfb_ms.value_or(t.total_ms.value_or(0.0));
  const double receive =
      t.ttfb_ms && t.total_ms && *t.total_ms > *t.ttfb_ms ? *t.total_ms - *t.ttfb_ms : 0.0;
  const std::string_view host = header(e.request_headers, "host");
  const std::string_view query = query_of(e.upstream_url);
  // The caller's URL is rebuilt as plain http on the recorded host header (localhost when there is
  // none) plus the path, with the query taken from the upstream URL.
  std::string caller_url = "http://" + std::string(host.empty() ? "localhost" : host) + e.path;
  if (!query.empty()) {
    caller_url += '?';
    caller_url += query;
  }
  const std::string_view request_type = header(e.request_headers, "content-type");

  w.begin_object();
  w.member("startedDateTime", iso_time(e.started_at));
  w.member("time", wait + receive);

  w.key("request");
  w.begin_object();
  w.member("method", e.method);
  w.member("url", caller_url);
  w.member("httpVersion", "HTTP/1.1");
  w.key("cookies");
  w.begin_array();
  w.end_array();
  w.key("headers");
  write_headers(w, e.request_headers);
  w.key("queryString");
  write_query(w, query);
  // postData appears only for a non-empty body; its mimeType is empty when the request had no
  // content-type header.
  if (!e.request_body.empty()) {
    w.key("postData");
    w.begin_object();
    w.member("mimeType", request_type);
    w.key("params");
    w.begin_array();
    w.end_array();
    w.member("text", e.request_body);
    w.end_object();
  }
  w.member("headersSize", -1);
  w.member("bodySize", static_cast<std::uint64_t>(e.request_body.size()));
  w.member("_upstream_url", e.upstream_url);
  w.end_object();

  w.key("response");
  w.begin_object();
  w.member("status", static_cast<std::uint64_t>(e.status.value_or(0)));
  w.member("statusText", "");
  w.member("httpVersion", "HTTP/1.1");
  w.key("cookies");
  w.begin_array();
  w.end_array();
  w.key("headers");
  write_headers(w, e.response_headers);
  w.key("content");
  w.begin_object();
  w.member("size", t.bytes);
  w.member("mimeType", e.content_type.value_or(""));
  w.key("text");
  write_content_text(w, e, buf, sink);
  w.end_object();
  w.member("redirectURL", "");
  w.member("headersSize", -1);
  w.member("bodySize", t.bytes);
  w.end_object();

  w.key("cache");
  w.begin_object();
  w.end_object();

  w.key("timings");
  w.begin_object();
  // Phases the proxy does not measure are -1; send is reported as 0.
  w.member("blocked", -1);
  w.member("dns", -1);
  w.member("connect", -1);
  w.member("send", 0);
  w.member("wait", wait);
  w.member("receive", receive);
  w.member("ssl", -1);
  w.end_object();

  const store::Summary s = e.summary();
  w.key("_vantora");
  w.begin_object();
  w.member("id", e.id);
  w.member("state", store::state_name(e.state));
  w.member("route", e.route);
  w.member("upstream_url", e.upstream_url);
  w.member("request_model", e.request_model);
  w.key("request_stream");
  e.request_stream ? w.boolean(*e.request_stream) : w.null();
  w.member("request_tools", e.request_tools);
  w.member("error", s.error);
  w.key("timing");
  store::write_json(w, e.timing);
  w.key("assembled");
  decode::write_json(w, e.assembled);
  w.member("output_tokens", s.output_tokens);
  w.member("tokens_estimated", s.tokens_estimated);
  w.member("tokens_per_sec", s.tokens_per_sec);
  w.member("frames_dropped", e.frames_dropped);
  w.end_object();

  w.end_object();
}

}  // namespace

Result<std::monostate> write_har(const Source& source,
                                 const std::optional<std::vector<std::uint64_t>>& ids,
                                 const WriteBytes& sink) {
  std::string buf;
  json::Writer w(buf);
  w.begin_object();
  w.key("log");
  w.begin_object();
  w.member("version", "1.2");
  w.key("creator");
  w.begin_object();
  w.member("name", "Vantora");
  w.member("version", "0.1");
  w.end_object();
  w.key("entries");
  w.begin_array();
  auto done = source.for_each(ids, [&](const store::Exchange& e) {
    write_entry(w, e, buf, sink);
    flush_if_full(buf, sink);
  });
  // An error from the source returns at once: the closing brackets are never written, and what is
  // still in buf never reaches the sink.
  if (!done) return done.error();
  w.end_array();
  w.end_object();
  w.end_object();
  // The last call carries the closing brackets and whatever the flushes left.
  sink(buf);
  return std::monostate{};
}

}  // namespace vantora::app
