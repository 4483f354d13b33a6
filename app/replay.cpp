/*
 * Loads a session's exchanges and indexes every record that is not refused and has a comparable
 * body under a text key built from method, path, upstream origin, credential-free query and a body
 * hash. answer() looks a request up first by a key that leaves out the ignored JSON members, then
 * by its plain body key. take() hands out the records of a key in recorded order under the mutex.
 * serve() rebuilds status, headers and a timed body from the chosen record. A request with no
 * match is either left to the upstream or answered 404 with the text miss_message() builds from
 * the closest record.
 */
#include "app/replay.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "proxy/mask.hpp"
#include "proxy/url.hpp"
#include "store/recorder.hpp"
#include "store/session_file.hpp"

namespace vantora::app {

namespace asio = boost::asio;
namespace bj = boost::json;
using proxy::BodyItem;
using proxy::StandInRequest;
using proxy::UpstreamResponse;

namespace {

// The query of a URL without its credential parameters; empty when it has none.
std::string plain_query(std::string_view url) {
  // Credentials are stripped before the query is taken, so a recorded request and a live one that
  // differ only in such a parameter still get the same query.
  const std::string plain = proxy::url_without_credentials(url);
  const auto q = plain.find('?');
  return q == std::string::npos ? std::string() : plain.substr(q + 1);
}

// The origin an x-upstream-base chose; empty when a route served the request.
std::string base_origin(const std::optional<std::string>& route, std::string_view url) {
  // With a route, the origin stays empty, so routed requests match whatever upstream URL they
  // resolved to; when no origin can be parsed, the whole URL stands in.
  if (route) return {};
  return proxy::url_origin(url).value_or(std::string(url));
}

// What a body is matched on: its canonical JSON form, else its bytes.
std::string body_key(std::string_view body) {
  // The "json " and "bytes " prefixes keep the two kinds of hash apart, and they must match the
  // strings the constructor builds from a record's stored hashes.
  if (auto canonical = json::canonical_json(body)) return "json " + json::sha256_hex(*canonical);
  return "bytes " + json::sha256_hex(body);
}
// The same with members left out; only for JSON bodies.
std::optional<std::string> ignoring_key(std::string_view body,
                                        const std::vector<json::JsonPath>& ignore) {
  // Gives nothing for a body that is not JSON, so answer() falls back to body_key().
  if (auto canonical = json::canonical_json(body, ignore))
    return "json-ignoring " + json::sha256_hex(*canonical);
  return std::nullopt;
}

// Whether the record's display text holds its whole request body.
bool display_whole(const store::Exchange& e) {
  // With a full-body hash, the display text is whole exactly when hashing it gives that hash;
  // without one, any text shorter than the display limit is taken as whole.
  if (e.request_body_sha256) return json::sha256_hex(e.request_body) == *e.request_body_sha256;
  return e.request_body.size() < store::kMaxDisplayBytes;
}

// A record with a status counts as failing partway through its body when it was cancelled, or when
// it ended in error with a message other than the plain status text; for example, status 500 with
// error "HTTP 500" is served as an ordinary response.
bool is_final_failure(const store::Exchange& e) {
  if (!e.status) return false;
  if (e.state == store::State::cancelled) return true;
  return e.state == store::State::error && e.error &&
         *e.error != "HTTP " + std::to_string(*e.status);
}

// A retry-after value divided by the speed; left as it is when it is not a
// number (an HTTP date).
std::string scaled_delay(const std::string& value, double speed) {
  char* end = nullptr;
  // The whole value must parse as a number. "30s", "" and NaN (caught by !(v >= 0)) come back
  // unchanged, as do negatives.
  const double v = std::strtod(value.c_str(), &end);
  if (value.empty() || end != value.c_str() + value.size() || !(v >= 0)) return value;
  if (speed <= 0) return "0";
  // For example "30" at speed 2 gives "15", and "3" at speed 2 gives llround(1.5) = "2".
  return std::to_string(std::llround(v / speed));
}

// The recorded body bytes, each piece at its recorded offset from the
// request's start divided by the speed, then the recorded ending.
class RecordedBody final : public proxy::BodyStream {
 public:
  RecordedBody(std::vector<store::BodyChunk> chunks, std::optional<std::string> failure,
               std::chrono::steady_clock::time_point started, double speed)
      : chunks_(std::move(chunks)),
        failure_(std::move(failure)),
        started_(started),
        speed_(speed) {}

  // The wait's error goes into ec and is ignored, so a cancelled timer still delivers the chunk;
  // at speed 0 there is no wait.
  asio::awaitable<BodyItem> next() override {
    if (next_ < chunks_.size() && speed_ > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_at(due(next_));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return take_due();
  }

  // Never waits: nothing means the next chunk is not due yet; the ending and speed-0 chunks are
  // available at once.
  std::optional<BodyItem> try_next() override {
    if (next_ < chunks_.size() && speed_ > 0 && std::chrono::steady_clock::now() < due(next_))
      return std::nullopt;
    return take_due();
  }

 private:
  std::chrono::steady_clock::time_point due(std::size_t i) const {
    // For example, a chunk recorded at t_ms 1000 at speed 2 is due 500 ms after the request
    // started; a time already past makes the timer fire at once.
    const std::chrono::duration<double, std::milli> offset(chunks_[i].t_ms / speed_);
    return started_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(offset);
  }

  // The next chunk (at speed 0 every chunk left, gathered), or the ending.
  BodyItem take_due() {
    // Once every chunk has been handed out, each call returns the recorded ending again.
    if (next_ >= chunks_.size()) {
      if (failure_) return BodyItem::failure(*failure_);
      return BodyItem::finished();
    }
    // The slot is moved out and left empty; next_ only moves forward, so it is never read again.
    std::string bytes = std::move(chunks_[next_++].bytes);
    if (speed_ <= 0) {
      for (; next_ < chunks_.size(); ++next_)
        bytes += chunks_[next_].bytes;
    }
    return BodyItem::chunk(std::move(bytes));
  }

  std::vector<store::BodyChunk> chunks_;
  std::optional<std::string> failure_;  // the recorded ending was a failure
  std::chrono::steady_clock::time_point started_;
  double speed_;
  std::size_t next_ = 0;
};

// The body of a record saved without its bytes, rebuilt from its kept
// events: SSE events each ended by a blank line, NDJSON lines each by a line
// break, a whole body as it is.
std::vector<store::BodyChunk> rebuilt_body(const store::Exchange& e) {
  // The type is matched by substring, so parameters such as a charset do not matter; a type that
  // matches neither kind gets its frames with nothing appended.
  const std::string type = e.content_type.value_or("");
  const bool sse = type.find("text/event-stream") != std::string::npos;
  const bool lines = type.find("ndjson") != std::string::npos;
  std::vector<store::BodyChunk> chunks;
  for (const auto& f : e.frames) {
    std::string bytes = f.raw.str();
    if (sse) bytes += "\n\n";
    if (lines) bytes += '\n';
    chunks.push_back({f.t_ms, std::move(bytes)});
  }
  return chunks;
}

// Builds {"error":{"type":...,"message":...}} with the given status, for recorded failures and
// misses.
UpstreamResponse json_error(std::uint16_t status, std::string_view type, std::string_view message) {
  bj::object error;
  error["type"] = type;
  error["message"] = message;
  bj::object body;
  body["error"] = std::move(error);
  UpstreamResponse r;
  r.status = status;
  r.headers.append("content-type", "application/json");
  r.body = std::make_unique<proxy::FixedBody>(bj::serialize(body));
  return r;
}

void tell(const std::string& line) {
  // Flushed so the line shows while replay is still serving.
  std::fprintf(stderr, "replay: %s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

std::string Replay::Key::text() const {
  std::string t;
  // Each part is followed by a NUL, so ("ab","c") and ("a","bc") give different texts; the body
  // key is then appended after the last NUL.
  for (const auto* part : {&method, &path, &origin, &query}) {
    t += *part;
    t += '\0';
  }
  return t;
}

Result<std::shared_ptr<Replay>> Replay::load(const std::filesystem::path& file,
                                             ReplayOptions options) {
  std::vector<store::Exchange> exchanges;
  auto read = store::read_session_file(
      file.string(), [&](store::Exchange&& e) { exchanges.push_back(std::move(e)); });
  if (!read) {
    std::string why = read.error().message;
    // The file name is added only when the reader's message lacks it, so it is named exactly once.
    if (why.find(file.string()) == std::string::npos) why = file.string() + ": " + why;
    return Error{std::move(why)};
  }
  // A cut-off session is refused whole rather than served in part.
  if (read->truncated) {
    return Error{file.string() + ": " + std::string(store::kNotASession) +
                 "it is cut short (its last line holds no whole exchange)"};
  }
  return std::make_shared<Replay>(std::move(exchanges), std::move(options));
}

Replay::Replay(std::vector<store::Exchange> exchanges, ReplayOptions options)
    : options_(std::move(options)), records_(std::move(exchanges)) {
  entries_.reserve(records_.size());
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const auto& e = records_[i];
    Entry entry;
    entry.key = {e.method, e.path, base_origin(e.route, e.upstream_url),
                 plain_query(e.upstream_url)};
    entry.display_cut = !display_whole(e);
    // Leaving members out needs the whole body parsed, so only an uncut display text gets an
    // ignoring key.
    if (!options_.ignore.empty() && !entry.display_cut) {
      entry.body_key = ignoring_key(e.request_body, options_.ignore);
    }
    // The fallbacks run in order: stored canonical hash, stored byte hash, then a hash of the
    // display text, but only when that text is whole. A record left with none of these gets no key
    // and can never be served, though it can still be named as the closest record.
    if (!entry.body_key) {
      if (e.request_body_canonical_sha256) {
        entry.body_key = "json " + *e.request_body_canonical_sha256;
      } else if (e.request_body_sha256) {
        entry.body_key = "bytes " + *e.request_body_sha256;
      } else if (!entry.display_cut) {
        // A record without hashes: its display text is its whole body.
        entry.body_key = body_key(e.request_body);
      }
    }
    // Entries are kept even for records left out of groups, so entries_[i] always belongs to
    // records_[i].
    if (e.state != store::State::refused && entry.body_key) {
      groups_[entry.key.text() + *entry.body_key].records.push_back(i);
    }
    entries_.push_back(std::move(entry));
  }
}

std::optional<std::size_t> Replay::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto it = groups_.find(key);
  if (it == groups_.end()) return std::nullopt;
  Group& g = it->second;
  // A group exists only after a push, so records is never empty. Once all records have been
  // served, the last one repeats: with two records, takes give 0, 1, 1, 1.
  const std::size_t at = std::min(g.served, g.records.size() - 1);
  ++g.served;
  return g.records[at];
}

asio::awaitable<std::optional<UpstreamResponse>> Replay::answer(const StandInRequest& request) {
  // A WebSocket upgrade is answered 501 before any lookup.
  if (request.headers != nullptr) {
    if (const std::string* up = request.headers->find("upgrade");
        up != nullptr && up->find("websocket") != std::string::npos) {
      UpstreamResponse r;
      r.status = 501;
      r.headers.append("content-type", "text/plain");
      r.body = std::make_unique<proxy::FixedBody>(std::string(kWebSocketNotReplayed) + "\n");
      co_return r;
    }
  }
  const Key key{request.method, request.path, base_origin(request.route, request.upstream_url),
                plain_query(request.upstream_url)};
  // A request without a body matches as an empty body.
  const std::string body = request.body != nullptr ? *request.body : std::string();
  std::optional<std::size_t> hit;
  if (!options_.ignore.empty()) {
    // A hit under the ignoring key moves that group's counter. A body that is not JSON, or that
    // has no such group, falls through to the exact key.
    if (auto k = ignoring_key(body, options_.ignore)) hit = take(key.text() + *k);
  }
  if (!hit) hit = take(key.text() + body_key(body));
  if (hit) co_return serve(*hit, request);

  if (options_.miss == MissMode::forward) {
    tell("no recorded match for " + request.method + " " + request.path + ": sent to the upstream");
    // Nothing returned sends the request upstream; forwarded requests are not counted as misses.
    co_return std::nullopt;
  }
  ++misses_;
  const std::string message = miss_message(request);
  tell("miss: " + message);
  UpstreamResponse r = json_error(404, "vantora_replay_miss", message);
  r.headers.append(kReplayMissHeader, "miss");
  co_return r;
}

UpstreamResponse Replay::serve(std::size_t index, const StandInRequest& request) {
  const store::Exchange& e = records_[index];
  const std::string name =
      "#" + std::to_string(e.id) + " " + e.method + " " + proxy::redact_url(e.path);
  // No status means no response was recorded, so the recorded error (or a default text) comes back
  // as a 502.
  if (!e.status) {
    const std::string why = e.error.value_or("no response was recorded");
    tell(name + " ended as recorded: " + why);
    return json_error(502, "vantora", why);
  }
  UpstreamResponse r;
  r.status = *e.status;
  for (const auto& [header, value] : e.response_headers) {
    if (header == "retry-after" || header == "retry-after-ms") {
      // Retry hints are scaled with the speed so that a client's waits keep pace with the replayed
      // timing.
      r.headers.append(header, scaled_delay(value, options_.speed));
    } else {
      r.headers.append(header, value);
    }
  }
  // A copy, because the record stays in records_ and may be served again.
  std::vector<store::BodyChunk> chunks = e.body_chunks;
  if (chunks.empty() && !e.frames.empty()) {
    chunks = rebuilt_body(e);
    // exchange() makes the notice print once per Replay, even across workers.
    if (!told_rebuilt_.exchange(true)) {
      tell("the session holds no recorded body bytes for " + name +
           ": bodies are rebuilt from their recorded events, not the original bytes");
    }
  }
  std::optional<std::string> failure;
  // A cut body takes precedence: its stream ends in failure after the kept bytes, whatever the
  // recorded state.
  if (e.body_chunks_cut) {
    failure = "the recording kept only the start of this body";
  } else if (is_final_failure(e)) {
    failure = e.error.value_or(std::string(store::state_name(e.state)));
  }
  if (failure) tell(name + " ended as recorded: " + *failure);
  // Chunk offsets are measured from this request's start, so time already spent before the body is
  // read counts toward each chunk's due time.
  r.body = std::make_unique<RecordedBody>(std::move(chunks), std::move(failure), request.started,
                                          options_.speed);
  return r;
}

std::string Replay::miss_message(const StandInRequest& request) const {
  const std::string asked = request.method + " " + proxy::redact_url(request.path);
  std::string message = "no recorded exchange matches " + asked;
  const std::string body = request.body != nullptr ? *request.body : std::string();
  const Key key{request.method, request.path, base_origin(request.route, request.upstream_url),
                plain_query(request.upstream_url)};

  // The request's body as compared, parsed when it is JSON.
  auto parsed = [&](std::string_view text) -> std::optional<bj::value> {
    // Canonicalized with the ignored members left out, so they never show as a difference.
    auto canonical = json::canonical_json(text, options_.ignore);
    if (!canonical) return std::nullopt;
    boost::system::error_code ec;
    bj::value v = bj::parse(*canonical, ec);
    if (ec) return std::nullopt;
    return v;
  };
  const auto asked_json = parsed(body);

  // Candidates: same method and path first, else every served record.
  bool same_place = false;
  // When any served record shares the method and path, only those records are candidates;
  // otherwise every record that is not refused is.
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const auto& e = records_[i];
    if (e.state != store::State::refused && e.method == key.method && e.path == key.path)
      same_place = true;
  }
  struct Best {
    std::size_t index = 0;
    std::size_t agreed = 0;
    std::string where;  // the first place the bodies differ; empty when they agree
  };
  std::optional<Best> best;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const auto& e = records_[i];
    if (e.state == store::State::refused) continue;
    if (same_place && (e.method != key.method || e.path != key.path)) continue;
    Best b{i, 0, {}};
    const auto recorded_json = parsed(e.request_body);
    if (asked_json && recorded_json) {
      if (auto d = json::first_difference(*recorded_json, *asked_json)) {
        b.agreed = d->agreed;
        b.where = d->path.empty() ? "its top level" : d->path;
      } else {
        // Bodies that agree fully get the largest possible count, so such a record beats any
        // partial match.
        b.agreed = static_cast<std::size_t>(-1);
      }
    } else {
      const auto& r = e.request_body;
      const auto mismatch = std::mismatch(r.begin(), r.end(), body.begin(), body.end());
      // The count is the length of the common prefix: "abcd" against "abXd" gives 2 and "byte 2".
      // A body that is a prefix of the other differs at the shorter body's length.
      b.agreed = static_cast<std::size_t>(mismatch.first - r.begin());
      if (r != body) b.where = "byte " + std::to_string(b.agreed);
    }
    // The strict comparison keeps the earliest record among equal scores.
    if (!best || b.agreed > best->agreed) best = std::move(b);
  }
  // Reached only when every record is refused or the session is empty.
  if (!best) return message + "; the session holds no exchange to serve";

  const auto& e = records_[best->index];
  const Entry& entry = entries_[best->index];
  message += "; closest is #" + std::to_string(e.id);
  if (!same_place) message += " (" + e.method + " " + proxy::redact_url(e.path) + ")";
  std::vector<std::string> differs;
  if (entry.key.origin != key.origin) differs.push_back("its x-upstream-base origin differs");
  if (entry.key.query != key.query) differs.push_back("its query differs");
  if (!best->where.empty()) {
    differs.push_back("its body differs at " + best->where);
  } else if (same_place && entry.key.origin == key.origin && entry.key.query == key.query) {
    differs.push_back("its body differs beyond what the recording displays");
  }
  for (std::size_t i = 0; i < differs.size(); ++i)
    message += (i == 0 ? ", " : " and ") + differs[i];
  if (entry.display_cut && !options_.ignore.empty())
    message += " (its recorded body was cut for display, so --ignore cannot apply to it)";
  return message;
}

}  // namespace vantora::app
