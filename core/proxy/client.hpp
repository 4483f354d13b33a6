#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proxy/body.hpp"
#include "proxy/headers.hpp"
#include "result.hpp"

namespace vantora::proxy {

struct ServerOptions;

// The most time allowed for establishing a connection to an upstream. Once
// connected, neither the head nor the body has a time limit.
inline constexpr long kConnectTimeoutMs = 30'000;

struct UpstreamRequest {
  std::string method;
  std::string url;  // unmasked
  HeaderMap headers;
  std::string body;  // complete; empty when the request had none
};

struct UpstreamResponse {
  std::uint16_t status = 0;
  HeaderMap headers;
  std::unique_ptr<BodyStream> body;  // the body, chunk by chunk as it arrives
};

// The upstream HTTP client of one worker, driven from the worker's event loop
// with its own connection pools: cleartext HTTP/1.1 on Beast's parser, TLS
// and HTTP/2 through libcurl's multi interface. Used only on
// that worker's thread, by any number of its tasks at once.
class UpstreamClient {
 public:
  static Result<std::shared_ptr<UpstreamClient>> create(boost::asio::any_io_executor executor,
                                                        const ServerOptions& options);
  ~UpstreamClient();

  // Sends the request and waits for the response head. The error is the
  // client's text (name lookup, connection, TLS, closed before a head...).
  boost::asio::awaitable<Result<UpstreamResponse>> send(UpstreamRequest request);

  // The roots (PEM) a TLS upstream's certificate must chain to: the built-in
  // ones and any extra ones of the server's options.
  std::string_view trusted_roots() const;

  struct Core;

 private:
  explicit UpstreamClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// The built-in public root certificates (the Mozilla set), PEM.
std::string_view builtin_roots();

}  // namespace vantora::proxy
