#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proxy/client.hpp"
#include "proxy/headers.hpp"

namespace vantora::proxy {

// A request as a stand-in sees it: resolved, with its whole body read.
struct StandInRequest {
  std::string method;                // as received
  std::string path;                  // as received, route prefix included, without the query
  std::optional<std::string> query;  // as received, without the '?'
  std::optional<std::string> upstream_base;  // the x-upstream-base header, when one was sent
  std::optional<std::string> route;          // the matched route prefix; absent for x-upstream-base
  std::string upstream_url;                  // where the request would go, unmasked
  const HeaderMap* headers = nullptr;  // every inbound header, unmasked; valid during answer()
  const std::string* body = nullptr;   // the complete request body; valid during answer()
  std::chrono::steady_clock::time_point started;  // the exchange's start instant
};

// Answers requests in place of the upstream, such as a recorded session
// served again. Consulted by the request handler once a request is resolved
// and its body read, before the upstream is contacted. Its answer goes
// through the same path as the upstream's: recorded, decoded and passed on
// with hop-by-hop headers dropped and the framing set anew. Shared by every
// worker: answer() may be called from several threads at once, and the body
// stream it returns runs on the calling worker.
class StandIn {
 public:
  virtual ~StandIn() = default;
  // The answer to send, or nothing to send the request upstream as usual.
  virtual boost::asio::awaitable<std::optional<UpstreamResponse>> answer(
      const StandInRequest& request) = 0;
};

}  // namespace vantora::proxy
