#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vantora::test {

// What a raw HTTP/2 request got back: a response, or a reset of its stream.
struct H2Answer {
  int status = 0;                // 0 when no response head arrived
  std::uint32_t reset_code = 0;  // RST_STREAM's error code, when reset
  bool reset = false;            // the stream was reset instead of answered
  std::vector<std::pair<std::string, std::string>> headers;  // without :status
  std::string body;
};

// Sends one request over a new HTTP/2 connection with prior knowledge to
// 127.0.0.1:port, with exactly these header fields (pseudo-headers
// included, in this order, sent as given: nothing is checked, so a test can
// send what a careful client would not), then waits for the stream's end.
// Gives up after 20 s, answering status 0 without a reset.
H2Answer h2_raw_request(std::uint16_t port,
                        const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace vantora::test
