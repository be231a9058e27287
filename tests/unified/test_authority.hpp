#pragma once
// The certificate authority of the account tests' loopback services: a CA and a certificate for
// 127.0.0.1 made once per test program by the project's development script.

#include <filesystem>
#include <string>

namespace kuv::testing {

struct TestAuthority {
  std::string ca_pem;  // what the client is told to trust
  std::filesystem::path server_pem;
  std::filesystem::path server_key;
};

// Made at the first call; throws std::runtime_error when the script fails.
const TestAuthority& test_authority();

}  // namespace kuv::testing
