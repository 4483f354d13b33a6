#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantora::test {

// Holds a scripted step back until the test releases it. Safe from any thread.
class Gate {
 public:
  void open();
  bool is_open() const;
  // Calls `wake` once the gate opens (at once, when it is open already).
  void on_open(std::function<void()> wake);

 private:
  mutable std::mutex mutex_;
  bool open_ = false;
  std::vector<std::function<void()>> waiters_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One chunk of a scripted body, sent once its gate (if any) is open.
struct ScriptChunk {
  std::string data;
  std::shared_ptr<Gate> gate;
};

// What the upstream answers to one request.
struct Script {
  unsigned status = 200;
  Headers headers;
  std::vector<ScriptChunk> chunks;
  std::shared_ptr<Gate> head_gate;  // holds the whole answer back (a pause before the head)
  bool content_length = false;      // HTTP/1.1: a content-length instead of chunked
  bool reset = false;               // after the chunks, reset the connection (or stream)

  // A body sent in one piece.
  static Script text(unsigned status, std::string body, std::string content_type = "text/plain");
};

// What the upstream received.
struct Received {
  std::string protocol;  // "HTTP/1.1" or "HTTP/2"
  std::string method;
  std::string target;
  Headers headers;  // in arrival order, names lower-case
  std::string body;

  // First value of a header (names compared lower-case), or "" when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
};

// A real local upstream for tests: plain HTTP/1.1, or TLS with a test CA
// offering h2 and http/1.1 by ALPN. It answers requests with queued scripts
// in order (a plain 200 "ok" when none is queued) and records what it got.
class Upstream {
 public:
  struct Options {
    bool tls = false;
    bool h2 = true;  // with TLS: offer h2 by ALPN
  };
  Upstream();
  explicit Upstream(Options options);
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  std::uint16_t port() const;
  // http://127.0.0.1:port, or https://localhost:port with TLS.
  std::string base_url() const;
  // The CA certificate (PEM) that signed the TLS certificate.
  const std::string& ca_pem() const;

  void push(Script script);

  // How a scripted answer ended: sent whole, or cut off because the
  // connection (or stream) went away before its end. Answers that reset on
  // purpose are not counted.
  enum class Outcome { completed, aborted };
  // Waits until at least `count` answers have ended, then returns how. An
  // answer held back by a gate over plain HTTP/1.1 ends as aborted as soon
  // as the proxy closes the connection.
  std::vector<Outcome> wait_outcomes(std::size_t count) const;
  // The same, giving up (nothing) after `timeout`.
  std::optional<std::vector<Outcome>> wait_outcomes(std::size_t count,
                                                    std::chrono::milliseconds timeout) const;
  // How the answers that have ended so far ended.
  std::vector<Outcome> outcomes() const;
  std::vector<Received> received() const;
  // Body bytes of scripted answers handed to the connection so far.
  std::uint64_t body_bytes_sent() const;
  // Waits until no body byte has gone out for `quiet` (the answers are
  // finished or held back by the peer), then returns body_bytes_sent().
  std::uint64_t wait_until_quiet(std::chrono::milliseconds quiet) const;
  // Waits until at least `count` requests have arrived, then returns them.
  std::vector<Received> wait_received(std::size_t count) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantora::test
