#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/body.hpp"
#include "proxy/config.hpp"
#include "proxy/headers.hpp"
#include "proxy/observer.hpp"
#include "proxy/server.hpp"
#include "result.hpp"

namespace vantora::proxy {

class UpstreamClient;

// The most request body the proxy holds for one request (64 MiB).
inline constexpr std::size_t kRequestBodyLimit = 67'108'864;
// The most request body bytes a server holds at once across all its
// connections (256 MiB); a request that would pass it is answered 503 with
// Retry-After. ServerOptions::max_buffered_bodies lowers it in tests.
inline constexpr std::size_t kMaxBufferedBodies = 256 * 1024 * 1024;
// Sent with a 503 for a full body budget: retry after this many seconds.
inline constexpr std::string_view kBodyCapRetryAfter = "1";

// Request body bytes a server holds at once across all its connections,
// counted from when they are read until the request has gone upstream.
// Safe from any thread.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  // Counts `n` more bytes; false, counting nothing, when that would pass the
  // limit.
  bool take(std::size_t n);
  void give_back(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  std::atomic<std::size_t> held_{0};
  std::size_t limit_;  // 0: nothing may be held
};

// Why a request body found no room in the budget, in one line.
std::string body_budget_full(const BodyBudget& budget);

// The bytes of one request body counted in a BodyBudget; given back on
// release() or destruction. Used by one task at a time.
class BodyHold {
 public:
  BodyHold() = default;  // counts nowhere: every grow succeeds
  explicit BodyHold(BodyBudget& budget) : budget_(&budget) {}
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  ~BodyHold() { release(); }
  // Counts `n` more bytes; false when the budget has no room for them.
  bool grow(std::size_t n) {
    if (!budget_ || n == 0) return true;
    if (!budget_->take(n)) return false;
    bytes_ += n;
    return true;
  }
  std::size_t bytes() const { return bytes_; }
  void release() {
    if (budget_ && bytes_) budget_->give_back(bytes_);
    bytes_ = 0;
  }

 private:
  BodyBudget* budget_ = nullptr;  // outlives the hold (the server's ServerContext)
  std::size_t bytes_ = 0;
};

// The state every request task of one server instance shares, whatever
// worker it runs on.
struct ServerContext {
  std::shared_ptr<ExchangeSink> sink;           // null: nothing is recorded
  RouteTable routes;                            // the live route table
  std::vector<std::string> allowed_hosts;       // names admitted besides IP literals and localhost
  std::vector<std::string> allowed_origins;     // web origins admitted besides the loopback ones
  CallerTimeouts timeouts = {};                 // how long a caller may keep the server waiting
  BodyBudget bodies{kMaxBufferedBodies};        // request bodies held across all connections
  std::shared_ptr<StandIn> stand_in = nullptr;  // null: every request goes upstream
};

// Records a request the proxy answered itself (when there is a sink): the
// reason and the target are masked, the headers recorded as redacted_headers.
void record_refusal(const ServerContext& shared, RefusalKind kind, std::uint16_t status,
                    std::string_view reason, std::string_view method, std::string_view target,
                    const HeaderMap& headers);

// Why reading a request body failed.
enum class BodyFailure {
  none,
  too_large,  // more than the limit: answered 413
  malformed,  // broken framing, such as a bad chunk size: answered 400
  stalled,    // no byte for CallerTimeouts::body_stall: recorded as failed, answered 408
  over_cap,   // the server's BodyBudget is full: answered 503 with Retry-After
  gone,       // the caller closed or reset its side: nobody left to answer
};

// The inbound request body, read by the handler only when it needs it.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Reads the whole body, failing when it holds more than `limit` bytes or
  // when reading fails; the error is the reader's text, failure() the kind.
  // The bytes read count in the server's BodyBudget until release_buffered().
  virtual boost::asio::awaitable<Result<std::string>> read_all(std::size_t limit) = 0;
  // The body has gone upstream (or is no longer needed): its bytes stop
  // counting in the server's BodyBudget.
  virtual void release_buffered() = 0;
  BodyFailure failure() const { return failure_; }

 protected:
  BodyFailure failure_ = BodyFailure::none;
};

// One inbound request as the server hands it over.
struct InboundRequest {
  std::string method;  // as received, unknown verbs included
  std::string target;  // the raw request target (path and query)
  HeaderMap headers;
  RequestBody* body = nullptr;  // owned by the connection; never null
};

// A connection the upstream agreed to switch (101 Switching Protocols). Once
// the caller has the 101 head, run() relays bytes both ways until either side
// ends; `already_read` holds caller bytes read past the request head.
class UpgradedConnection {
 public:
  virtual ~UpgradedConnection() = default;
  virtual boost::asio::awaitable<void> run(boost::asio::ip::tcp::socket& caller,
                                           std::string already_read) = 0;
};

// What the handler answers. `body` is null for a response without a body.
struct Response {
  std::uint16_t status = 200;
  HeaderMap headers;
  std::unique_ptr<BodyStream> body;
  std::unique_ptr<UpgradedConnection> upgraded;  // set only with a 101
};

// The proxy's only request handler: resolves the upstream, reads the body,
// forwards the request with `client` (the upstream client of the worker the
// request runs on) and returns the upstream's answer with its body
// streaming. Never fails; every failure becomes an error response.
//
// A caller that goes away while its exchange waits for the upstream ends it
// at once: the server then cancels (terminal) the task that serves the
// exchange, the upstream request is abandoned and the exchange ends as
// cancelled. Cancelled in `handle`, the answer is one for nobody
// (kCallerGoneStatus); cancelled while the body is awaited, the Tee gives an
// error item. The task must have turned off throw_if_cancelled.
boost::asio::awaitable<Response> handle(std::shared_ptr<ServerContext> shared,
                                        std::shared_ptr<UpstreamClient> client,
                                        InboundRequest& request);

// Whether the task running this was cancelled because its caller went away.
boost::asio::awaitable<bool> caller_gone();
// The answer of an exchange whose caller went away: never sent, as nobody is
// there to read it (499, as servers commonly log a request its client closed).
inline constexpr std::uint16_t kCallerGoneStatus = 499;
inline constexpr std::string_view kCallerGoneMessage = "the caller went away";

// A complete JSON error answer: {"error":{"message":M,"type":"vantora"}}.
Response error_response(std::uint16_t status, std::string_view message);

// The request target split into its path and query (absent without '?').
struct SplitTarget {
  std::string_view path;
  std::optional<std::string_view> query;
};
SplitTarget split_target(std::string_view target);

// The headers sent upstream: the inbound ones minus the hop-by-hop names,
// duplicates and order kept, with accept-encoding set to identity. Without
// credentials, the headers that masking hides (is_secret_header) stay
// behind too.
HeaderMap upstream_headers(const HeaderMap& inbound, bool with_credentials = true);
// The headers passed back to the caller: the upstream's minus the hop-by-hop
// names and content-length.
HeaderMap caller_headers(HeaderMap upstream);

}  // namespace vantora::proxy
