#pragma once
// The real cloud service, run in-process on loopback behind TLS for the tests of event
// synchronisation, and a device of the shop as the desktop program makes one: its own data
// root, its UnifiedService and its shared Local, driven through the same entry points as the
// commands.
//
// While a LiveCloud lives, the cloud client takes its address for the built-in one and trusts
// the CA made for the test program, so a device created meanwhile is linked to it. One at a time
// per process, and never beside a FakeCloud (both set the client's test overrides).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/clock.hpp"
#include "stock/db.hpp"
#include "stock/store.hpp"
#include "support/shop_fixture.hpp"
#include "unified/service.hpp"

namespace kuv::testing {

// What one /sync exchange brought to the service, as its store was asked to write it.
struct PushRecord {
  std::string role;
  std::string login;
  std::int64_t after = 0;
  std::vector<std::string> event_ids;
  std::vector<std::string> staff_logins;
};

class LiveCloud {
 public:
  LiveCloud();
  ~LiveCloud();
  LiveCloud(const LiveCloud&) = delete;
  LiveCloud& operator=(const LiveCloud&) = delete;

  // "https://127.0.0.1:<port>", which the client now takes for the built-in base URL.
  const std::string& base_url() const;
  // The service's time; invitations and approvals expire by it.
  cloud::ManualUnixClock& clock();

  // Every /sync exchange that reached the service's store, oldest first.
  std::vector<PushRecord> pushes() const;

  // The next /sync exchanges wait inside the service, before anything is written, until
  // release_sync(); wait_for_held_sync() answers once one is waiting, or false after `limit`
  // (a guard against a test that would hang).
  void hold_sync();
  bool wait_for_held_sync(std::chrono::seconds limit = std::chrono::seconds(30));
  void release_sync();

  // The first column of the first row of a query on the service's own database.
  std::int64_t count(const std::string& sql) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Points the per-user key of the protected staff passwords at a folder of the test.
class ScopedDataHome {
 public:
  explicit ScopedDataHome(const std::filesystem::path& folder);
  ~ScopedDataHome();
  ScopedDataHome(const ScopedDataHome&) = delete;
  ScopedDataHome& operator=(const ScopedDataHome&) = delete;

 private:
  std::optional<std::string> old_;
};

// One device: a data root of its own, the service object made with the built-in base URL (the
// live cloud's while one runs), and Local opened on the active profile, as start-up leaves them.
class Device {
 public:
  explicit Device(std::string label);

  // unified_request with the current session key and this device's label; a refusal fails the
  // test and answers null.
  nlohmann::json request(nlohmann::json payload);
  // The refusal's sentence, or "accepted: ..." when there was none.
  std::string refusal(nlohmann::json payload);

  // stock_request as the command runs it: the op with the session key under the Local mutex,
  // then the op's effects into the outbox of a linked device, then the worker woken.
  nlohmann::json stock(nlohmann::json payload);

  // {"op": "syncNow"}.
  nlohmann::json sync_now();

  std::filesystem::path folder() const;
  db::Connection sync_db() const;
  db::Connection& shop_db();
  std::string session_key() const { return shared_.local.session.key; }

  unified::UnifiedService& service() { return *service_; }
  const std::shared_ptr<unified::UnifiedService>& service_ptr() const { return service_; }
  // Lets go of the device's own reference, as the end of the program would; nothing of the
  // device but shared() and the databases may be used afterwards.
  void drop_service() { service_.reset(); }
  SharedLocal& shared() { return shared_; }

 private:
  TempFolder temp_;
  std::filesystem::path root_;
  std::string label_;
  std::shared_ptr<unified::UnifiedService> service_;
  SharedLocal shared_;
};

}  // namespace kuv::testing
