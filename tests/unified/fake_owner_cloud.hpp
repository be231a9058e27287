#pragma once
// A stand-in for the cloud service, for the tests of the account operations: HTTPS on 127.0.0.1
// with a certificate of a CA made for the test run, canned answers per path, and a record of
// every request it received.
//
// The device reaches it at the built-in cloud base URL itself, so that the account rows a
// binding writes carry that URL and the device counts as linked: the process's HTTPS proxy
// variables point at a small tunnelling proxy of the fake, which carries every connection to
// the fake whatever host and port were asked for. The built-in URL must therefore name
// 127.0.0.1 or localhost (the default build does), the hosts the test certificate is made for.
//
// One instance at a time per process; it sets the proxy variables and the client's trusted
// roots while it lives and puts them back when it goes.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kuv::testing {

// One request as the fake received it.
struct OwnerCloudCall {
  std::string method;
  std::string path;  // as sent, with the "/v2" prefix
  std::optional<std::string> authorization;
  std::optional<std::string> content_type;
  std::string body;

  // The body parsed; a discarded value when it is not JSON (an empty body is not).
  nlohmann::json json_body() const;
};

class FakeOwnerCloud {
 public:
  FakeOwnerCloud();
  ~FakeOwnerCloud();
  FakeOwnerCloud(const FakeOwnerCloud&) = delete;
  FakeOwnerCloud& operator=(const FakeOwnerCloud&) = delete;

  // What the fake answers to `path` (as the client names it, without "/v2") from now on. A path
  // without an answer gets 404 {"error": "Chemin inconnu."}.
  void answer(const std::string& path, int status, const nlohmann::json& body);
  // The body sent as it stands, JSON or not.
  void answer_raw(const std::string& path, int status, const std::string& body);

  // While offline no connection gets through, as when the network is down.
  void set_offline(bool offline);

  std::vector<OwnerCloudCall> calls() const;
  std::vector<OwnerCloudCall> calls_to(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kuv::testing
