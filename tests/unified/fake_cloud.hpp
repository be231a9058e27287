#pragma once
// A stand-in for the cloud service, for the tests of the account operations: HTTPS on 127.0.0.1
// with a certificate of a CA made once per test program, answering each path with what the test
// set, and recording every request it got. While one is alive the cloud client takes its address
// for the built-in one and trusts its CA, so a UnifiedService made with base_url() reaches it, and
// an account row bound through that service counts as linked online.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kuv::testing {

// One request as the service received it.
struct CloudCall {
  std::string method;
  std::string path;                          // after "/v2", as the client's paths are written
  std::string raw_path;                      // as the request line had it, "/v2" included
  std::optional<std::string> authorization;  // none when the header was not sent
  std::optional<std::string> content_type;   // none when the header was not sent
  std::string body;                          // the bytes sent

  // The body parsed; null when it is not JSON.
  nlohmann::json body_json() const;
};

class FakeCloud {
 public:
  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // "https://127.0.0.1:<port>", the origin to build the UnifiedService with.
  const std::string& base_url() const;

  // What requests to the path (after "/v2") answer from now on. A path without an answer, or a
  // request outside "/v2", gets 404 with an `error` text.
  void answer(const std::string& path, int status, const nlohmann::json& body);
  // The same with a body that need not be JSON.
  void answer_raw(const std::string& path, int status, std::string body);

  // Requests to the path wait for release() before they are answered, so that an operation can
  // be caught in the middle of its exchange. wait_for_held() answers once such a request has
  // arrived, or false when none came within `limit` (a guard against a test that would hang).
  void hold(const std::string& path);
  bool wait_for_held(std::chrono::seconds limit = std::chrono::seconds(30));
  void release();

  // Stops listening: every later exchange finds nobody there ("Connexion Internet
  // indisponible.").
  void go_offline();
  // While offline, every connection is cut during its TLS handshake, before any request is read
  // or recorded: the client finds no network, as after go_offline(), until set_offline(false).
  void set_offline(bool offline);

  std::vector<CloudCall> calls() const;
  std::vector<CloudCall> calls_to(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The session answers of the service, as a successful login of the owner or of a cashier gives
// them; tests take members away or change their types to see what the client does.
nlohmann::json owner_session_answer(const std::string& shop_id = "shop-1");
nlohmann::json cashier_session_answer(const std::string& login,
                                      const std::string& shop_id = "shop-1");

}  // namespace kuv::testing
