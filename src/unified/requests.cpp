/*
 * Answers the requests that carry an `op`: the name is looked up in a table and its handler run,
 * with refusals thrown as exceptions. `handle_unified_request` answers a status at once and puts
 * the sync guard around everything else before it dispatches. Status and unlock both start from
 * the active profile folder and the single account row of its sync database. Unlock tries the
 * password against the local shop first and turns to the service only when that fails.
 */
#include "unified/requests.hpp"
#include "unified/gates.hpp"

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <utility>

#include "client/http_client.hpp"
#include "stock/errors.hpp"
#include "stock/readers.hpp"
#include "stock/router.hpp"
#include "unified/approval.hpp"
#include "unified/binding.hpp"
#include "unified/cloud_rules.hpp"
#include "unified/online_login.hpp"
#include "unified/owner_account.hpp"
#include "unified/profiles.hpp"
#include "unified/sync_db.hpp"
#include "unified/sync_round.hpp"
#include "unified/sync_worker.hpp"

namespace kuv::unified {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint16_t kHttpOk = 200;

json status_op(UnifiedService& service, SharedLocal&, const std::string&, const json&) {
  return unified_status(service);
}

json sync_now(UnifiedService& service, SharedLocal& local, const std::string&, const json&) {
  return run_sync_round(service, local);
}

struct NamedOp {
  std::string_view name;
  UnifiedOp run;
};

// Names are matched exactly, case included, and the first match wins. An operation missing from
// this table is answered with "Action inconnue.".
constexpr NamedOp kOps[] = {
    {"status", status_op},
    {"unlock", unlock},
    {"syncNow", sync_now},
    {"registerShop", register_shop},
    {"loginOnline", login_online},
    {"joinQr", join_qr},
    {"recoverPassword", recover_password},
    {"requestApproval", request_approval},
    {"pollApproval", poll_approval},
    {"devices", devices},
    {"revokeDevice", revoke_device},
    {"inviteCashier", invite_cashier},
    {"decideApproval", decide_approval},
    {"rotateRecovery", rotate_recovery},
    {"unlinkDevice", unlink_device},
};

// The stored account did not take the password locally: the service may know a newer one (the
// password was changed on another device). Only a plain 200 counts here; anything else leaves
// the local refusal standing, so that no network sentence hides a typing mistake.
json unlock_online(UnifiedService& service, SharedLocal& shared, const json& payload,
                   const AccountProfile& stored, const std::string& password,
                   const std::string& local_refusal) {
  json body = {{"role", stored.role},
               {"phone", stored.phone},
               {"login", stored.login},
               {"password", password},
               {"deviceLabel", body_field(payload, "deviceLabel")}};
  add_held_token(service, body, stored.phone, stored.role, stored.login);
  auto reply = cloud::cloud_request(service.base_url, "/login", "POST", std::nullopt, body);
  if (!reply || reply->status != kHttpOk) throw Refusal(local_refusal);
  const json& answer = reply->body;

  // The folder and its identity are read again once the service has answered; `stored` was read
  // before the request.
  const fs::path folder = open_active_profile(service.data_dir);
  const std::optional<AccountIdentity> here = read_account_identity(folder);
  const std::optional<std::string> shop_id = answer_text(answer, "shopId");
  // Both shop ids known: they must be equal, along with role and login. Both unknown: accepted.
  // Only one known: refused. A folder of shop A thus refuses an answer for shop B before anything
  // is bound to the profile.
  const bool compatible =
      here && shop_id ? identity_equals(*here, AccountIdentity{*shop_id, stored.role, stored.login})
                      : !here && !shop_id;
  if (!compatible) throw Refusal("Boutique incompatible");

  json login = bind_vault_to_profile(service, shared, answer, stored.role, stored.login, password,
                                     answer_text(answer, "deviceToken").value_or(""));
  run_follow_up_round(service, shared);
  // Names and phone come from the answer where it has them, else from the stored account; role and
  // login stay the stored ones, which the request was made with.
  return json{{"key", login["key"]},
              {"role", stored.role},
              {"login", stored.login},
              {"name", answer_text(answer, "userName").value_or(stored.user_name)},
              {"ownerName", answer_text(answer, "ownerName").value_or(stored.owner_name)},
              {"shopName", answer_text(answer, "shopName").value_or(stored.shop_name)},
              {"phone", answer_text(answer, "phone").value_or(stored.phone)}};
}

}  // namespace

json handle_unified_request(UnifiedService& service, SharedLocal& local, const std::string& key,
                            const json& payload) {
  const json& op = payload_field(payload, "op");
  if (op.is_string() && op.get_ref<const std::string&>() == "status") {
    // Answered before the guard is taken, so a status does not depend on a sync round that holds
    // it.
    return unified_status(service);
  }
  // Held until the operation returns or throws, so the rounds started by `syncNow` or by an online
  // unlock run under it. An `op` that is no text also comes this way and is refused by the
  // dispatch.
  SyncGuardHold guard(service, "Synchronisation interrompue");
  return dispatch_unified_op(service, local, key, payload);
}

// Takes no guard itself; that is done in `handle_unified_request`. `name` refers into `payload`
// and is not copied.
json dispatch_unified_op(UnifiedService& service, SharedLocal& local, const std::string& key,
                         const json& payload) {
  const json& op = payload_field(payload, "op");
  if (!op.is_string()) throw Refusal("Action manquante");
  const std::string& name = op.get_ref<const std::string&>();
  for (const NamedOp& candidate : kOps) {
    if (candidate.name == name) return candidate.run(service, local, key, payload);
  }
  throw Refusal("Action inconnue.");
}

json unified_status(UnifiedService& service) {
  const fs::path folder = open_active_profile(service.data_dir);
  json status;
  {
    // The block closes the connection before the error lock is taken.
    db::Connection sync = open_sync_db(folder);
    const std::int64_t pending = pending_count(sync);
    std::optional<json> row = account_status_row(sync);
    status = row ? std::move(*row) : json{{"linked", false}};
    // Set in both cases: an unlinked device answers `linked` false and still gives its count.
    status["pendingCount"] = pending;
  }
  status["mobile"] = false;
  {
    auto hold = take_lock(service.last_error.mutex, "Service temporairement indisponible.");
    // A reference into the guarded value, so the text is copied into the answer while the lock is
    // held.
    const std::optional<std::string>& error = service.last_error.value;
    status["error"] = error ? json(*error) : json(nullptr);
  }
  // Reads and clears the flag in one step, so one update is reported by one status only. It stands
  // last because a failure further up then leaves the flag set for the next status.
  status["updated"] = service.updated.exchange(false);
  return status;
}

json unlock(UnifiedService& service, SharedLocal& shared, const std::string&, const json& payload) {
  const fs::path folder = open_active_profile(service.data_dir);
  std::optional<AccountProfile> stored;
  {
    db::Connection sync = open_sync_db(folder);
    // The account is copied out of the database, so the connection is closed before the login and
    // a possible network request.
    stored = read_account_profile(sync);
  }
  // A revoked device is never linked, so this comes first: the link test would hide why.
  if (stored && stored->revoked) {
    throw Refusal("Cet appareil a été déconnecté à distance. Reconnectez-vous en ligne.");
  }
  if (!is_linked_online(folder)) throw Refusal("Rouvrez ce compte en ligne.");
  if (!stored) throw Refusal("Aucun compte mémorisé sur cet appareil.");
  const std::string password = password_field(payload, "password");

  json key;
  std::string local_refusal;
  {
    // The lock ends with this block and is not held while `unlock_online` waits for the service.
    auto hold = take_lock(shared.mutex, "Session indisponible");
    Local& local = shared.local;
    if (!local.store) throw Refusal(local.open_error);
    // The open store may belong to another profile than the active one; the password would then be
    // checked against the wrong shop's accounts.
    if (!same_folder(local.store->folder, folder)) throw Refusal("Profil modifié.");
    try {
      json login = run_stock_op(local, {{"op", "login"},
                                        {"role", stored->role},
                                        {"login", stored->login},
                                        {"password", password}});
      key = login["key"];
    } catch (const std::exception& e) {
      // Catches every standard exception, not just a wrong password: a storage error also leads to
      // the online attempt, and its text is what the user sees if that attempt gets no 200.
      local_refusal = e.what();
    }
  }
  // The key is still null when the local login threw.
  if (key.is_null()) {
    return unlock_online(service, shared, payload, *stored, password, local_refusal);
  }

  // Reached after a local login only; the online path calls `run_follow_up_round` instead.
  wake_sync_worker(service);
  return json{{"key", std::move(key)},           {"role", stored->role},
              {"login", stored->login},          {"name", stored->user_name},
              {"ownerName", stored->owner_name}, {"shopName", stored->shop_name},
              {"phone", stored->phone}};
}

// Columns are read by position, so the numbers below must follow the order of the SELECT. None
// when the account row is missing.
std::optional<AccountProfile> read_account_profile(db::Connection& sync) {
  db::Statement st = sync.prepare(
      "SELECT phone, shop_name, role, login, user_name, owner_name, revoked FROM account WHERE "
      "id=1");
  if (!st.step()) return std::nullopt;
  return AccountProfile{.phone = st.text(0),
                        .shop_name = st.text(1),
                        .role = st.text(2),
                        .login = st.text(3),
                        .user_name = st.text(4),
                        .owner_name = st.text(5),
                        .revoked = st.int64(6) != 0};
}

std::optional<json> account_status_row(db::Connection& sync) {
  db::Statement st = sync.prepare(
      "SELECT shop_id, phone, shop_name, role, login, user_name, owner_name, device_id, cursor, "
      "last_sync, revoked, pending_approvals FROM account WHERE id=1");
  if (!st.step()) return std::nullopt;
  std::string shop_name = st.text(2);
  // A shop without a name is shown under its owner's name (column 6). `unlock` answers the stored
  // shop name without this replacement.
  if (shop_name.empty()) shop_name = st.text(6);
  return json{{"linked", true},
              {"shopId", st.text(0)},
              {"phone", st.text(1)},
              {"shopName", std::move(shop_name)},
              {"role", st.text(3)},
              {"login", st.text(4)},
              {"userName", st.text(5)},
              {"ownerName", st.text(6)},
              {"deviceId", st.text(7)},
              {"cursor", st.int64(8)},
              {"lastSync", st.int64(9)},
              {"revoked", st.int64(10) != 0},
              {"pendingApprovals", st.int64(11)}};
}

// Counts what waits to be sent and also the received events still parked: 2 in the outbox, 1 staff
// change and 3 parked events give 6.
std::int64_t pending_count(db::Connection& sync) {
  db::Statement st = sync.prepare(
      "SELECT (SELECT count(*) FROM outbox) + (SELECT count(*) FROM staff_outbox) + (SELECT "
      "count(*) FROM deferred_events)");
  // A SELECT of bare counts yields one row even over empty tables, so no row here is a failure and
  // not a zero.
  if (!st.step()) db::fail_no_row();
  return st.int64(0);
}

}  // namespace kuv::unified
