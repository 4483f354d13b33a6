/*
 * Turns finished exchanges into OTLP trace exports and sends them from one background thread,
 * followed by the matching GenAI metrics when a metrics URL is set. Producers call push, directly
 * or through the hook, which appends to a bounded queue under the shared mutex. The thread waits
 * for a full batch or the batch delay, builds spans, gzips the encoded request and posts it with
 * libcurl, retrying with backoff. flush sets a deadline and joins the thread once the queue is
 * drained or time runs out; the destructor stops it at once. Exported, dropped and failed counts
 * and the last error live under the same mutex.
 */
#include "app/otlp/exporter.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

#include <curl/curl.h>

#include "log/log.hpp"

namespace vantora::app::otlp {

namespace {

using Clock = std::chrono::steady_clock;

// One request's outcome.
struct Answer {
  long status = 0;    // 0: no answer (connection error or time-out)
  std::string error;  // one line when it failed
  std::optional<std::chrono::seconds> retry_after;
  bool retryable = false;
  std::string body;          // the answer's first kMaxAnswerBytes
  std::string content_type;  // "" when none was given
};

// libcurl write callback: it keeps at most kMaxAnswerBytes of the answer but always reports the
// whole chunk as handled, because returning less would make libcurl abort the transfer with a
// write error.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  const std::size_t len = size * n;
  // The inner min keeps the subtraction from wrapping once the buffer is full: with a limit of 4
  // and 3 bytes held, a 10-byte chunk appends 1 byte; with 4 held it appends none.
  out->append(data, std::min(len, kMaxAnswerBytes - std::min(kMaxAnswerBytes, out->size())));
  return len;
}

// One line of a receiver's answer: printable ASCII only.
std::string one_line(std::string_view text, std::size_t max = 200) {
  std::string out;
  for (char c : text.substr(0, max))
    out += (c >= 0x20 && c < 0x7f) ? c : ' ';
  return out;
}

// A POST of `body` to `url` with libcurl's easy interface, on the caller's
// thread; `timeout` bounds the whole request.
Answer post(const std::string& url, const std::string& body, const text::HeaderPairs& headers,
            Protocol protocol, std::chrono::milliseconds timeout) {
  Answer a;
  CURL* h = curl_easy_init();
  if (h == nullptr) {
    a.error = "libcurl could not start";
    return a;
  }
  curl_slist* list = nullptr;
  // Every caller gzips the body, hence the fixed Content-Encoding; the empty "Expect:" removes
  // libcurl's Expect: 100-continue so the body goes out without waiting for an interim answer.
  list =
      curl_slist_append(list, protocol == Protocol::json ? "Content-Type: application/json"
                                                         : "Content-Type: application/x-protobuf");
  list = curl_slist_append(list, "Content-Encoding: gzip");
  list = curl_slist_append(list, "Expect:");
  for (const auto& [name, value] : headers) {
    const std::string line = name + ": " + value;
    // curl_slist_append copies the string, so the temporary `line` may go away afterwards.
    list = curl_slist_append(list, line.c_str());
  }
  std::string& answer = a.body;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // No signals for libcurl's time-outs, as this runs on a thread of a larger program.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy turns proxies off, including any set in the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // POSTFIELDS does not copy: `body` must outlive curl_easy_perform, which it does as the caller's
  // reference.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  // At least 1 ms, since 0 means no time-out at all to libcurl; a flush's remaining time can
  // shrink `timeout` to very little.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, timeout.count())));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, timeout.count())));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(h);
  // Transport failures (DNS, connect, time-out) leave status at 0 and are always retried.
  if (rc != CURLE_OK) {
    a.error = error[0] != '\0' ? error : curl_easy_strerror(rc);
    a.retryable = true;
  } else {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    const char* type = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
    if (type != nullptr) a.content_type = type;
    if (a.status < 200 || a.status >= 300) {
      a.error = "HTTP " + std::to_string(a.status);
      if (!answer.empty()) a.error += ": " + one_line(answer);
      // Only 429, 502, 503 and 504 are retried; other non-2xx answers, such as 400 or 500, are
      // given up.
      a.retryable = a.status == 429 || a.status == 502 || a.status == 503 || a.status == 504;
      curl_header* retry = nullptr;
      if (curl_easy_header(h, "Retry-After", 0, CURLH_HEADER, -1, &retry) == CURLHE_OK) {
        std::string_view v = retry->value;
        std::int64_t secs = 0;
        // Only the delta-seconds form is read; an HTTP date, or 9 or more digits, leaves
        // retry_after unset so the normal backoff applies, and the length cap keeps stoll in
        // range.
        if (!v.empty() &&
            std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            v.size() < 9) {
          secs = std::stoll(std::string(v));
          a.retry_after = std::chrono::seconds(secs);
        }
      }
    }
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return a;
}

}  // namespace

// Shared by the Exporter and its thread through shared_ptr, so it lives until both are gone; the
// hook holds only a weak reference.
struct Exporter::State {
  ExporterConfig config;
  mutable std::mutex mu;
  std::condition_variable wake;
  std::deque<store::Exchange> queue;                      // under mu
  bool flushing = false;                                  // under mu: send what is left, then stop
  bool stopping = false;                                  // under mu: stop now
  Clock::time_point deadline = Clock::time_point::max();  // under mu, set with flushing
  ExportCounts counts;                                    // under mu
  // Guarded by mu as well; marks a failure streak, so only its first failure logs a warning and
  // the next fully taken batch logs recovery.
  bool warned = false;                                    // a failure notice was logged
  bool metrics_on = true;  // the exporter thread's: a 404 turns metrics off
  std::thread thread;

  void push(store::Exchange&& e) {
    // Queued records drop their body chunks and the chunks' capacity, so a full queue holds less
    // memory; spans are built without them.
    e.body_chunks.clear();
    e.body_chunks.shrink_to_fit();
    {
      std::lock_guard lock(mu);
      // Once flush or stop has begun the thread will not take more, so late records are counted as
      // dropped.
      if (stopping || flushing) {
        ++counts.dropped;
        return;
      }
      // A full queue drops its oldest record: with capacity 2 and A, B queued, pushing C leaves B,
      // C and one more drop.
      if (queue.size() >= config.queue_capacity) {
        queue.pop_front();
        ++counts.dropped;
      }
      queue.push_back(std::move(e));
    }
    wake.notify_one();
  }

  void note_failure(const std::string& error) {
    bool first = false;
    {
      std::lock_guard lock(mu);
      // The last error is always updated, even when no warning is logged.
      counts.last_error = error;
      first = !warned;
      warned = true;
    }
    if (first) log::get("otlp").warn("sending spans failed: {}", error);
  }

  // Posts one encoded body to `url`, again after a retryable failure
  // (429, 502, 503, 504, no answer) with a backoff doubled each time, or as
  // long as Retry-After says; failures are noted as the last error
  // (`what` before it), except the metrics endpoint's 404. The last answer,
  // or nothing when the exporter stopped or the flush's time ran out first.
  std::optional<Answer> deliver(const std::string& url, const std::string& body,
                                std::string_view what, bool metrics) {
    // Backoff doubles up to max_backoff: with a first backoff of 1 s and a maximum of 5 s the
    // waits are 1, 2, 4, 5, 5 s; a Retry-After is capped the same way.
    auto backoff = config.first_backoff;
    for (int attempt = 1;; ++attempt) {
      std::chrono::milliseconds timeout = config.request_timeout;
      {
        std::lock_guard lock(mu);
        if (stopping) return std::nullopt;
        // During a flush each attempt's time-out is cut to what is left of the deadline, so
        // flush's join returns in time.
        if (deadline != Clock::time_point::max()) {
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
          if (left.count() <= 0) return std::nullopt;
          timeout = std::min(timeout, left);
        }
      }
      Answer a = post(url, body, config.headers, config.protocol, timeout);
      if (a.error.empty()) return a;
      // A metrics 404 is returned without being noted, so send_metrics can turn metrics off
      // instead of warning.
      if (metrics && a.status == 404) return a;
      note_failure(std::string(what) + a.error);
      if (!a.retryable || attempt >= config.max_attempts) return a;
      auto wait = a.retry_after
                      ? std::chrono::duration_cast<std::chrono::milliseconds>(*a.retry_after)
                      : backoff;
      wait = std::min(wait, config.max_backoff);
      backoff = std::min(backoff * 2, config.max_backoff);
      // Waits out the backoff; a flush that starts meanwhile brings its
      // deadline forward.
      const auto until = Clock::now() + wait;
      std::unique_lock lock(mu);
      // Re-evaluated after each wake-up because a flush may have moved the deadline forward; the
      // loop also absorbs spurious wake-ups.
      while (!stopping && Clock::now() < std::min(deadline, until)) {
        wake.wait_until(lock, std::min(deadline, until));
      }
      if (stopping || Clock::now() >= deadline) return std::nullopt;
    }
  }

  // What a 2xx answer says it rejected; an answer that cannot be read counts
  // as all taken.
  PartialSuccess partial(const Answer& a, bool metrics) const {
    // The answer's own content type wins, e.g. "application/json; charset=utf-8" reads as JSON;
    // without one, the configured protocol decides.
    const bool json = a.content_type.empty() ? config.protocol == Protocol::json
                                             : a.content_type.find("json") != std::string::npos;
    return read_partial_success(a.body, json, metrics).value_or(PartialSuccess{});
  }

  // Sends one encoded batch, with retries; returns whether it was done with
  // (taken, partly taken, or given up), false when it stopped first.
  bool send(const std::string& body, std::size_t spans) {
    const auto a = deliver(config.traces_url, body, "", false);
    if (!a) return false;
    if (!a->error.empty()) {
      std::lock_guard lock(mu);
      counts.failed += spans;
      return true;  // given up: not sent again
    }
    const PartialSuccess p = partial(*a, false);
    // Clamped to the batch: 10 spans with 12 reported rejected count 0 exported and 10 failed,
    // rather than wrapping the unsigned subtraction.
    const auto rejected = std::min<std::uint64_t>(static_cast<std::uint64_t>(p.rejected), spans);
    {
      std::lock_guard lock(mu);
      counts.exported += spans - rejected;
      counts.failed += rejected;
      // Recovery is announced only when the whole batch was taken.
      if (warned && rejected == 0) {
        warned = false;
        log::get("otlp").info("sending spans works again");
      }
    }
    if (rejected > 0 || !p.message.empty()) {
      std::string line = "the receiver rejected " + std::to_string(rejected) + " of " +
                         std::to_string(spans) + " spans";
      if (!p.message.empty()) line += ": " + one_line(p.message);
      note_failure(line);
    }
    return true;
  }

  // Sends the batch's metrics, with the retries of spans; a 404 turns them
  // off for good.
  void send_metrics(const std::vector<Span>& spans) {
    // Requires a non-empty batch, which run guarantees; the window runs from the earliest span
    // start to the current wall-clock time.
    std::uint64_t start = spans.front().start_unix_nano;
    for (const auto& s : spans)
      start = std::min(start, s.start_unix_nano);
    const auto now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    const auto metrics = metrics_for(spans);
    if (metrics.empty()) return;
    const std::string body = gzip(config.protocol == Protocol::json
                                      ? metrics_json(config.sender, metrics, start, now)
                                      : metrics_protobuf(config.sender, metrics, start, now));
    const auto a = deliver(*config.metrics_url, body, "metrics: ", true);
    if (!a) return;
    // Checked before the error, since a 404 also carries one; metrics_on is read only by this
    // thread.
    if (a->status == 404) {
      metrics_on = false;
      log::get("otlp").warn("the receiver has no metrics endpoint (HTTP 404): metrics are off");
      return;
    }
    // Other failures were already noted by deliver.
    if (!a->error.empty()) return;
    const PartialSuccess p = partial(*a, true);
    if (p.rejected > 0 || !p.message.empty()) {
      std::string line =
          "metrics: the receiver rejected " + std::to_string(p.rejected) + " data points";
      if (!p.message.empty()) line += ": " + one_line(p.message);
      note_failure(line);
    }
  }

  // Holds mu throughout, except while spans are built, encoded and sent.
  void run() {
    SpanOptions options;
    options.content = config.content;
    options.usage = config.usage;
    options.cost = config.cost;
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return stopping || flushing || !queue.empty(); });
      if (stopping) return;
      // A flush with an empty queue ends the thread, which is what flush's join waits for.
      if (queue.empty()) return;  // flushing, all sent
      // Wait for a full batch, or for the first record to have waited long
      // enough; a flush sends at once.
      const auto until = Clock::now() + config.batch_delay;
      // With a batch size of 100 and 30 queued, this waits up to batch_delay for more and then
      // sends the 30; a flush or stop ends the wait early.
      wake.wait_until(lock, until,
                      [&] { return stopping || flushing || queue.size() >= config.batch_size; });
      if (stopping) return;
      std::vector<store::Exchange> batch;
      // Anything beyond batch_size stays queued for the next round, which under a flush is sent
      // without delay.
      const std::size_t n = std::min(queue.size(), config.batch_size);
      batch.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      lock.unlock();
      std::vector<Span> spans;
      for (const auto& e : batch) {
        // Exchanges for which span_for yields nothing are skipped and counted nowhere; each span
        // gets fresh random ids.
        if (auto s = span_for(e, options, random_ids())) spans.push_back(std::move(*s));
      }
      batch.clear();
      // Stays true for an empty batch, so the loop carries on.
      bool sent = true;
      if (!spans.empty()) {
        try {
          const std::string body =
              gzip(config.protocol == Protocol::json ? traces_json(config.sender, spans)
                                                     : traces_protobuf(config.sender, spans));
          sent = send(body, spans.size());
          if (sent && config.metrics_url && metrics_on) send_metrics(spans);
        } catch (const std::exception& ex) {
          note_failure(ex.what());
          std::lock_guard guard(mu);
          counts.failed += spans.size();
        }
      }
      lock.lock();
      // deliver gave nothing: the exporter stopped or the flush deadline passed, so this batch and
      // the rest of the queue are counted dropped and the thread ends.
      if (!sent) {
        counts.dropped += spans.size();
        counts.dropped += queue.size();
        queue.clear();
        return;
      }
    }
  }
};

Exporter::Exporter(ExporterConfig config) : state_(std::make_shared<State>()) {
  state_->config = std::move(config);
  // The thread holds its own shared_ptr copy, so State outlives the Exporter's handle for as long
  // as the thread runs.
  state_->thread = std::thread([s = state_] { s->run(); });
  // Named, so its CPU time can be told apart (/proc/PID/task/TID/comm).
  pthread_setname_np(state_->thread.native_handle(), kThreadName);
}

// Stopping makes deliver and its backoff waits return early; a request already in flight still
// runs to its own time-out before join returns.
Exporter::~Exporter() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->counts.dropped += state_->queue.size();
    state_->queue.clear();
  }
  state_->wake.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

void Exporter::push(store::Exchange&& e) {
  state_->push(std::move(e));
}

store::FinishedHook Exporter::hook() {
  // After the Exporter and its thread are gone the weak reference no longer locks and the hook
  // does nothing.
  std::weak_ptr<State> weak = state_;
  return [weak](store::Exchange&& e) {
    if (auto s = weak.lock()) s->push(std::move(e));
  };
}

void Exporter::flush(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(state_->mu);
    // Runs once: a second flush, or one after stopping, returns at once; as flushing stays set,
    // later pushes are dropped.
    if (state_->flushing || state_->stopping) return;
    state_->flushing = true;
    state_->deadline = Clock::now() + limit;
  }
  state_->wake.notify_all();
  // The thread ends by itself once the queue is sent or the deadline passed
  // (a request in flight is bounded by the time left).
  if (state_->thread.joinable()) state_->thread.join();
  std::lock_guard lock(state_->mu);
  // Whatever the deadline left unsent is counted dropped.
  state_->counts.dropped += state_->queue.size();
  state_->queue.clear();
}

// Posts one zero-length span on the caller's thread, once and without retries, leaving the queue
// and counts untouched; `error` is set only when no answer came, while HTTP failures show in
// status and body.
TestAnswer Exporter::send_test() const {
  const auto& config = state_->config;
  Span span;
  const auto ids = random_ids();
  span.trace_id = ids.trace_id;
  span.span_id = ids.span_id;
  span.name = std::string(kTestSpanName);
  span.start_unix_nano =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  span.end_unix_nano = span.start_unix_nano;
  span.attributes.push_back({"vantora.test", true});
  TestAnswer out;
  try {
    const std::vector<Span> spans{std::move(span)};
    const std::string body =
        gzip(config.protocol == Protocol::json ? traces_json(config.sender, spans)
                                               : traces_protobuf(config.sender, spans));
    Answer a =
        post(config.traces_url, body, config.headers, config.protocol, config.request_timeout);
    out.status = a.status;
    out.body = one_line(a.body, kTestAnswerHead);
    if (a.status == 0) out.error = a.error;
  } catch (const std::exception& ex) {
    out.error = ex.what();
  }
  return out;
}

const ExporterConfig& Exporter::config() const {
  return state_->config;
}

ExportCounts Exporter::counts() const {
  std::lock_guard lock(state_->mu);
  return state_->counts;
}

// E.g. "otlp: 12 spans exported, 0 dropped, 1 failed (last error: HTTP 503)".
std::string Exporter::counts_line(const ExportCounts& c) {
  std::string line = "otlp: " + std::to_string(c.exported) + " spans exported, " +
                     std::to_string(c.dropped) + " dropped, " + std::to_string(c.failed) +
                     " failed";
  if (!c.last_error.empty()) line += " (last error: " + c.last_error + ")";
  return line;
}

}  // namespace vantora::app::otlp
