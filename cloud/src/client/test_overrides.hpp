#pragma once
// TEST-ONLY. Lets a test point the cloud client at its own loopback HTTPS server, signed by a CA
// the test made. Only the tests and the client that implements it include this header, and
// nothing the program reads (its environment, its flags, its files, a payload) reaches these
// values: a device built for one cloud service speaks to no other and trusts only its built-in
// roots.

#include <optional>
#include <string>

namespace kuv::cloud::detail {

struct TestOverrides {
  // Taken as the built-in cloud base URL by cloud_request's target check.
  std::optional<std::string> base_url;
  // PEM text trusted by build_http_client in place of the built-in root certificates.
  std::optional<std::string> root_certificates;
};

// Applies to every exchange that starts afterwards, on any thread; std::nullopt restores the
// built-in values.
void set_test_overrides(std::optional<TestOverrides> overrides);

}  // namespace kuv::cloud::detail
