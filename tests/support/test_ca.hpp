#pragma once

#include <string>

namespace vantora::test {

// A throw-away certificate authority and a server certificate it signed for
// localhost and 127.0.0.1, generated in-process (nothing on disk).
struct TestCa {
  std::string ca_pem;    // the CA certificate, to be trusted by the client
  std::string cert_pem;  // the server certificate
  std::string key_pem;   // the server's private key
};

// Generates a fresh CA and server certificate (P-256, valid for a day).
TestCa make_test_ca();

}  // namespace vantora::test
