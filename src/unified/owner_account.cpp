#include "unified/owner_account.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <system_error>

#include "client/http_client.hpp"
#include "stock/clock.hpp"
#include "stock/db.hpp"
#include "stock/errors.hpp"
#include "stock/router.hpp"
#include "unified/cloud_rules.hpp"
#include "unified/gates.hpp"
#include "unified/profiles.hpp"
#include "unified/requests.hpp"
#include "unified/sync_db.hpp"
#include "unified/sync_round.hpp"

namespace kuv::unified {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kNoOwnerAccount = "Connectez la boutique en ligne pour gérer votre compte.";
constexpr const char* kOwnerOpRefused = "Opération refusée par le serveur.";
constexpr const char* kPendingTail =
    " opération(s) hors-ligne n’ont pas encore été synchronisées. Connectez-vous à Internet "
    "avant de changer de compte.";

// Where the requests of the account go, and with which credential.
struct Endpoint {
  std::string base_url;
  std::string device_token;
};

std::optional<Endpoint> owner_endpoint_row(db::Connection& sync) {
  db::Statement st = sync.prepare(
      "SELECT base_url, device_token FROM account WHERE id=1 AND role='owner' AND revoked=0");
  if (!st.step()) return std::nullopt;
  return Endpoint{st.text(0), open_device_token(st.text(1))};
}

std::optional<Endpoint> read_account_endpoint(db::Connection& sync) {
  db::Statement st = sync.prepare("SELECT base_url, device_token FROM account WHERE id=1");
  if (!st.step()) return std::nullopt;
  return Endpoint{st.text(0), open_device_token(st.text(1))};
}

// One request of the owner's account, after the session check, answered as the service gave it.
json forward_owner_request(UnifiedService& service, std::string_view path, std::string_view method,
                           const std::optional<json>& body) {
  const fs::path folder = open_active_profile(service.data_dir);
  std::optional<Endpoint> endpoint;
  {
    db::Connection sync = open_sync_db(folder);
    endpoint = owner_endpoint_row(sync);
  }
  if (!endpoint) throw Refusal(kNoOwnerAccount);
  return call_cloud(endpoint->base_url, path, method, endpoint->device_token, body,
                    kOwnerOpRefused);
}

void end_session(SharedLocal& shared) {
  try {
    std::unique_lock<std::mutex> hold = lock_local(shared, "Session indisponible");
    if (shared.local.store) shared.local.session = new_session();
  } catch (const Refusal&) {
    // A Local that cannot be locked keeps its session, which the revoked row already shuts out.
  }
}

}  // namespace

json devices(UnifiedService& service, SharedLocal& local, const std::string& key,
             const json& /*payload*/) {
  require_owner_session(local, key);
  return forward_owner_request(service, "/devices", "GET", std::nullopt);
}

json revoke_device(UnifiedService& service, SharedLocal& local, const std::string& key,
                   const json& payload) {
  require_owner_session(local, key);
  return forward_owner_request(service, "/devices/revoke", "POST",
                               json{{"deviceId", body_field(payload, "deviceId")},
                                    {"allOthers", body_field(payload, "allOthers")}});
}

json invite_cashier(UnifiedService& service, SharedLocal& local, const std::string& key,
                    const json& payload) {
  require_owner_session(local, key);
  // A cashier account just created here must reach the service before it can be invited.
  run_follow_up_round(service, local);
  return forward_owner_request(service, "/staff/invite", "POST",
                               json{{"login", body_field(payload, "login")}});
}

json decide_approval(UnifiedService& service, SharedLocal& local, const std::string& key,
                     const json& payload) {
  require_owner_session(local, key);
  // Approving hands the account to the password the new device chose: the service asks for the
  // owner's current one, so that a copied device token alone cannot do it.
  return forward_owner_request(service, "/approval/decide", "POST",
                               json{{"approvalId", body_field(payload, "approvalId")},
                                    {"approve", body_field(payload, "approve")},
                                    {"password", body_field(payload, "password")}});
}

json rotate_recovery(UnifiedService& service, SharedLocal& local, const std::string& key,
                     const json& payload) {
  require_owner_session(local, key);
  // The service asks for the owner's password: a copied device token alone must not be enough
  // to get a new recovery code.
  return forward_owner_request(service, "/recovery/rotate", "POST",
                               json{{"password", body_field(payload, "password")}});
}

json unlink_device(UnifiedService& service, SharedLocal& local, const std::string& key,
                   const json& /*payload*/) {
  require_owner_session(local, key);
  const fs::path folder = open_active_profile(service.data_dir);
  db::Connection sync = open_sync_db(folder);

  // Once unlinked the device pushes nothing more: what is still queued would be lost.
  const std::int64_t pending = pending_count(sync);
  if (pending > 0) throw Refusal(std::to_string(pending) + kPendingTail);

  const std::optional<Endpoint> endpoint = read_account_endpoint(sync);
  if (endpoint && !endpoint->device_token.empty()) {
    // The device leaves the account whatever the service answers: a service out of reach, or
    // one that refuses, must not keep it linked.
    const auto ignored = cloud::cloud_request(endpoint->base_url, "/logout", "POST",
                                              endpoint->device_token, json::object());
    static_cast<void>(ignored);
  }
  sync.execute("UPDATE account SET revoked=1,device_token='' WHERE id=1");
  end_session(local);
  return json{{"unlinked", true}};
}

}  // namespace kuv::unified
