#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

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

// The state every request task of one server instance shares, whatever
// worker it runs on.
struct Shared {
  std::shared_ptr<ExchangeSink> sink;      // null: nothing is recorded
  RouteTable routes;                       // the live route table
  std::vector<std::string> allowed_hosts;  // names admitted besides IP literals and localhost
  CallerTimeouts timeouts = {};            // how long a caller may keep the server waiting
};

// Why reading a request body failed.
enum class BodyFailure {
  none,
  too_large,  // more than the limit: answered 413
  malformed,  // broken framing, such as a bad chunk size: answered 400, not recorded
  stalled,    // no byte for CallerTimeouts::body_stall: recorded as failed, answered 408
  gone,       // the caller closed or reset its side: nobody left to answer
};

// The inbound request body, read by the handler only when it needs it.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Reads the whole body, failing when it holds more than `limit` bytes or
  // when reading fails; the error is the reader's text, failure() the kind.
  virtual boost::asio::awaitable<Result<std::string>> read_all(std::size_t limit) = 0;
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

// What the handler answers. `body` is null for a response without a body.
struct Response {
  std::uint16_t status = 200;
  HeaderMap headers;
  std::unique_ptr<BodyStream> body;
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
boost::asio::awaitable<Response> handle(std::shared_ptr<Shared> shared,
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
// duplicates and order kept, with accept-encoding set to identity.
HeaderMap upstream_headers(const HeaderMap& inbound);
// The headers passed back to the caller: the upstream's minus the hop-by-hop
// names and content-length.
HeaderMap caller_headers(HeaderMap upstream);

}  // namespace vantora::proxy
