#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/otlp/encode.hpp"
#include "app/otlp/span.hpp"
#include "store/store.hpp"
#include "text/text.hpp"

// Sends a span for each ended exchange to an OTLP/HTTP receiver, on a thread
// of its own: a worker, the recorder or the window only hand a record over.
namespace vantora::app::otlp {

// Records waiting to be sent; past it the oldest is dropped and counted.
inline constexpr std::size_t kQueueCapacity = 2048;
// Spans in one request at most.
inline constexpr std::size_t kBatchSize = 512;
// How long the first record of a batch waits for more.
inline constexpr std::chrono::milliseconds kBatchDelay{1000};
// How long the exit waits for what is queued to be sent.
inline constexpr std::chrono::milliseconds kFlushLimit{5000};
// How long one request may take, unless OTEL_EXPORTER_OTLP_TIMEOUT says.
inline constexpr std::chrono::milliseconds kRequestTimeout{10000};
// The exporter thread's name (at most 15 characters).
inline constexpr const char* kThreadName = "vantora-otlp";
// Bytes of a receiver's answer kept for the last error.
inline constexpr std::size_t kMaxAnswerBytes = 4096;

enum class Protocol { protobuf, json };

struct ExporterConfig {
  std::string traces_url;                  // where spans go, as given (…/v1/traces)
  std::optional<std::string> metrics_url;  // where metrics go; none: no metrics
  Protocol protocol = Protocol::protobuf;
  text::HeaderPairs headers;  // sent with every request; never logged
  bool content = false;
  bool usage = true;
  std::function<std::optional<double>(const store::Summary&)> cost;  // see SpanOptions
  Sender sender;
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  // Limits, made small by tests.
  std::size_t queue_capacity = kQueueCapacity;
  std::size_t batch_size = kBatchSize;
  std::chrono::milliseconds batch_delay = kBatchDelay;
  // Tries of one batch (the first and the retries), and the first wait
  // between them, doubled each time up to max_backoff.
  int max_attempts = 6;
  std::chrono::milliseconds first_backoff{250};
  std::chrono::milliseconds max_backoff{16000};
};

// What the exporter did so far.
struct ExportCounts {
  std::uint64_t exported = 0;  // spans the receiver accepted
  std::uint64_t dropped = 0;   // records dropped: queue full, or left at exit
  std::uint64_t failed = 0;    // spans of batches the receiver refused or never took
  std::string last_error;      // "" when none yet; one line

  bool operator==(const ExportCounts&) const = default;
};

// The answer to one test span: the receiver's status and the head of its
// body, or the connection error.
struct TestAnswer {
  long status = 0;    // 0: no answer; `error` says why
  std::string body;   // first kTestAnswerHead bytes, printable ASCII only
  std::string error;  // "" when the receiver answered

  bool operator==(const TestAnswer&) const = default;
};

// The name of the span send_test() sends, and how much of the answer it keeps.
inline constexpr std::string_view kTestSpanName = "vantora test span";
inline constexpr std::size_t kTestAnswerHead = 300;

class Exporter {
 public:
  explicit Exporter(ExporterConfig config);
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;
  // Stops at once: what is still queued is dropped. Call flush() first to
  // send it.
  ~Exporter();

  // Hands one ended record over; never waits for the network. Its body
  // chunks are not needed and are let go at once.
  void push(store::Exchange&& e);

  // A store hook that pushes here; it may outlive the exporter (it then
  // does nothing).
  store::FinishedHook hook();

  // Sends what is queued, for at most `limit`, then stops the thread; what
  // is left then is counted as dropped. Only the first call acts.
  void flush(std::chrono::milliseconds limit = kFlushLimit);

  ExportCounts counts() const;

  // Sends one span named kTestSpanName now, once, on the caller's thread
  // (beside the exporter's own), and answers what the receiver said. The
  // test span is not counted.
  TestAnswer send_test() const;

  // Where and how it sends.
  const ExporterConfig& config() const;

  // "otlp: 3 spans exported, 0 dropped, 0 failed" and the last error, if any.
  static std::string counts_line(const ExportCounts& c);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vantora::app::otlp
