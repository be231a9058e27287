/*
 * Turns a page's request into a cloud exchange, then binds the local vault to the account that
 * answers. Login, joining and recovery share one order: build the body, add a device token already
 * held for that account, exchange, push the profile being left, bind, run a sync round, answer.
 * Registration goes from the exchange to the binding and leaves syncing to the worker. Login alone
 * looks at the raw reply, because an unreachable service sends it to the offline way while a
 * refusal ends it. Nothing is kept in memory between calls: held tokens and the remembered account
 * are read from the profiles' sync databases.
 */
#include "unified/online_login.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <vector>

#include "client/http_client.hpp"
#include "stock/db.hpp"
#include "stock/errors.hpp"
#include "stock/readers.hpp"
#include "stock/text.hpp"
#include "unified/binding.hpp"
#include "unified/cloud_rules.hpp"
#include "unified/profiles.hpp"
#include "unified/requests.hpp"
#include "unified/sync_db.hpp"
#include "unified/sync_round.hpp"
#include "unified/sync_worker.hpp"

namespace kuv::unified {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The phone a payload names, as typed.
std::string payload_phone(const json& payload) {
  const json& phone = payload_field(payload, "phone");
  return phone.is_string() ? phone.get<std::string>() : std::string();
}

constexpr const char* kOwner = "owner";
constexpr const char* kCashier = "cashier";
// A reply of 399 would still go on to the binding; 400 and above are thrown as refusals.
constexpr std::uint16_t kFirstRefusalStatus = 400;

// An answer without a token gives an empty text here, not a failure, and the binding receives it
// so.
std::string device_token(const json& answer) {
  return answer_text(answer, "deviceToken").value_or("");
}

// The pair is used unchanged for the request, the search for a held token, the offline comparison
// and the binding, so all four speak of the same account.
struct Credentials {
  std::string role;
  std::string login;
};

// Only the exact text "cashier" asks for a cashier; anything else is the owner, whose login is
// always "owner" whatever the page sent.
Credentials login_credentials(const json& payload) {
  const json& role = payload_field(payload, "role");
  // The type test must come first: get_ref throws on a value that is not a string. A role that is
  // null or a number therefore means the owner.
  if (!role.is_string() || role.get_ref<const std::string&>() != kCashier) {
    return {kOwner, kOwner};
  }
  const json& login = payload_field(payload, "login");
  std::string typed = login.is_string() ? login.get<std::string>() : std::string();
  // Stored logins are compared exactly, so " Marie " has to become "marie" before it is sent or
  // looked up.
  return {kCashier, lower_ascii(trim_unicode(typed))};
}

// The service could not be reached: the remembered account may still be reopened here, but only
// when the typed details name it, so that an offline device does not become a way to try
// passwords against whatever account it holds.
json login_offline(UnifiedService& service, SharedLocal& local, const std::string& key,
                   const json& payload, const Credentials& asked, const std::string& password,
                   const std::string& transport_failure) {
  // A selected profile that is incomplete or does not match its digest throws its own sentence
  // here, in place of the transport text.
  const fs::path folder = open_active_profile(service.data_dir);
  bool same_account = false;
  std::string stored_phone;
  {
    // Closed before unlock runs: its online way may rewrite this row.
    db::Connection sync = open_sync_db(folder);
    db::Statement st = sync.prepare("SELECT phone, role, login, revoked FROM account WHERE id=1");
    if (!st.step()) throw Refusal(transport_failure);
    stored_phone = st.text(0);
    // Role and login must match the row exactly, and a revoked row never counts as the same
    // account.
    same_account = st.int64(3) == 0 && st.text(1) == asked.role && st.text(2) == asked.login;
  }
  const json& phone = payload_field(payload, "phone");
  const std::string typed_phone =
      phone_digits(phone.is_string() ? phone.get_ref<const std::string&>() : std::string());
  // The empty test matters: without it, a typed phone with no digits would equal a stored one with
  // none. Every mismatch answers the same transport text, so the page cannot tell which detail
  // differed.
  if (!same_account || typed_phone.empty() || typed_phone != phone_digits(stored_phone)) {
    throw Refusal(transport_failure);
  }
  // The password has not been compared with anything so far; that is left to the unlock operation.
  return dispatch_unified_op(service, local, key, json{{"op", "unlock"}, {"password", password}});
}

// A recovery code reads "KUVR-" and four groups of four capitals or digits; typed by hand it may
// come in lower case, without its dashes or with blanks. Such a text goes in that one form; any
// other value goes as the payload holds it, and the service answers for it.
json recovery_code_field(const json& payload) {
  constexpr std::string_view kPrefix = "KUVR";
  constexpr std::size_t kGroups = 4;
  constexpr std::size_t kGroupChars = 4;
  const json& typed = payload_field(payload, "recoveryCode");
  if (!typed.is_string()) return typed;
  std::string chars;
  for (char c : typed.get_ref<const std::string&>()) {
    // Separators are dropped wherever they stand, so "kuvr abcd-efgh 1234 5678" and
    // "KUVRABCDEFGH12345678" give the same twenty characters.
    if (c == '-' || c == ' ' || c == '\t') continue;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9')) return typed;
    // Clearing bit 0x20 makes a capital of an ASCII letter: 'a' (0x61) becomes 'A' (0x41). Digits
    // carry that bit too and would be spoiled, so they are copied as they are.
    chars.push_back(letter ? static_cast<char>(c & ~0x20) : c);
  }
  // The length must be 4 + 4 * 4 = 20 with the prefix included; sixteen characters typed without
  // "KUVR" go out as typed.
  if (chars.size() != kPrefix.size() + kGroups * kGroupChars || !chars.starts_with(kPrefix)) {
    return typed;
  }
  std::string code(kPrefix);
  for (std::size_t group = 0; group < kGroups; ++group) {
    code += '-';
    // Group 0 starts at character 4, just after the prefix, and group 3 at 16, so the last substr
    // ends exactly at 20.
    code += chars.substr(kPrefix.size() + group * kGroupChars, kGroupChars);
  }
  return code;
}

// Without a notice the key is left out altogether, not set to null.
json with_notice(json answer, const std::optional<std::string>& notice) {
  if (notice) answer["notice"] = *notice;
  return answer;
}

}  // namespace

// Makes phones comparable whatever their spacing: "77 12-34" gives "771234". Country prefixes are
// not resolved, so "+22177" and "77" remain different.
std::string phone_digits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if ((c >= '0' && c <= '9') || c == '+') digits.push_back(c);
  }
  return digits;
}

// Tries one folder after another and returns the first match. Role, login and service address are
// compared exactly by the query; the phone is compared here, since the row keeps it with whatever
// spacing it had.
std::optional<std::string> held_device_token(const fs::path& data_dir, std::string_view base_url,
                                             std::string_view phone, std::string_view role,
                                             std::string_view login) {
  const std::string digits = phone_digits(phone);
  // An empty text would otherwise match a stored phone that has no digits.
  if (digits.empty()) return std::nullopt;
  // The data folder is itself a profile when no selection exists (see open_active_profile), so it
  // is searched along with the others.
  std::vector<fs::path> folders{data_dir};
  std::error_code error;
  // With the error code passed, a profiles folder that does not exist gives an empty range instead
  // of an exception.
  for (const fs::directory_entry& entry :
       fs::directory_iterator(data_dir / kProfilesFolder, error)) {
    folders.push_back(entry.path());
  }
  for (const fs::path& folder : folders) {
    const fs::path file = folder / kSyncDatabaseFile;
    if (!fs::exists(file, error)) continue;
    try {
      // Read-only, because the search also visits profiles that are not the active one and must
      // leave them as they are.
      db::Connection sync(file, db::OpenOptions{.read_only = true, .busy_timeout_ms = 1000});
      db::Statement st = sync.query(
          "SELECT phone, device_token FROM account WHERE id=1 AND revoked=0 AND device_token<>'' "
          "AND base_url=? AND role=? AND login=?",
          base_url, role, login);
      // An exception while opening the token is caught like an unreadable database, and the search
      // goes on to the next folder.
      if (st.step() && phone_digits(st.text(0)) == digits) return open_device_token(st.text(1));
    } catch (const std::exception&) {
      // A profile that cannot be read holds no token worth sending: the service adds a row.
      continue;
    }
  }
  return std::nullopt;
}

// The login must already be trimmed and in lower case, as login_credentials makes it, or the exact
// comparison finds no row.
void add_held_token(const UnifiedService& service, json& body, std::string_view phone,
                    std::string_view role, std::string_view login) {
  std::optional<std::string> token =
      held_device_token(service.data_dir, service.base_url, phone, role, login);
  if (token) body["deviceToken"] = std::move(*token);
}

json register_shop(UnifiedService& service, SharedLocal& local, const std::string&,
                   const json& payload) {
  const json body = {{"phone", body_field(payload, "phone")},
                     {"shopName", body_field(payload, "shopName")},
                     {"ownerName", body_field(payload, "ownerName")},
                     {"password", body_field(payload, "password")},
                     {"deviceLabel", body_field(payload, "deviceLabel")}};
  const json answer = call_cloud(service.base_url, "/register-shop", "POST", std::nullopt, body,
                                 "Création impossible.");
  const std::string owner_name = answer_owner_name(answer);
  // The owner's login is the same text as the role, hence the constant given twice.
  json login = bind_vault_to_profile(service, local, answer, kOwner, kOwner,
                                     password_field(payload, "password"), device_token(answer));
  // Unlike the other operations, registration does not run a round itself before it answers.
  wake_sync_worker(service);
  return json{{"key", login["key"]},
              {"role", kOwner},
              {"name", owner_name},
              {"ownerName", owner_name},
              {"shopName", answer_shop_name(answer)},
              {"phone", payload_field(answer, "phone")},
              {"recoveryCode", payload_field(answer, "recoveryCode")}};
}

json login_online(UnifiedService& service, SharedLocal& local, const std::string& key,
                  const json& payload) {
  const Credentials asked = login_credentials(payload);
  const std::string password = password_field(payload, "password");
  json body = {{"role", asked.role},
               {"phone", body_field(payload, "phone")},
               {"login", asked.login},
               {"password", password},
               {"deviceLabel", body_field(payload, "deviceLabel")}};
  add_held_token(service, body, payload_phone(payload), asked.role, asked.login);
  auto reply = cloud::cloud_request(service.base_url, "/login", "POST", std::nullopt, body);
  // No reply means that the exchange itself failed. A wrong password comes back as a reply with a
  // status, so it never reaches the offline way.
  if (!reply) return login_offline(service, local, key, payload, asked, password, reply.error());
  const json& answer = reply->body;
  if (reply->status >= kFirstRefusalStatus) {
    throw Refusal(answer_text(answer, "error").value_or("Connexion refusée."));
  }

  // This has to come before the binding, while the device still stands on its previous profile.
  // Any notice it returns travels with the session answer.
  const auto notice = push_profile_being_left(service, local, answer, asked.role, asked.login);
  json login = bind_vault_to_profile(service, local, answer, asked.role, asked.login, password,
                                     device_token(answer));
  run_follow_up_round(service, local);
  // Role and login are the ones asked for, not read back from the service; only the names, the
  // shop and the phone come from its answer.
  return with_notice(json{{"key", login["key"]},
                          {"role", asked.role},
                          {"login", asked.login},
                          {"name", answer_text(answer, "userName").value_or("Utilisateur")},
                          {"ownerName", answer_owner_name(answer)},
                          {"shopName", answer_shop_name(answer)},
                          {"phone", payload_field(answer, "phone")}},
                     notice);
}

json join_qr(UnifiedService& service, SharedLocal& local, const std::string&, const json& payload) {
  const std::string password = password_field(payload, "password");
  json body = {{"code", body_field(payload, "code")},
               {"password", password},
               {"deviceLabel", body_field(payload, "deviceLabel")}};
  // The invitation's phone and login, as the page read them from its QR code.
  const json& invited = payload_field(payload, "login");
  // Without an invited login there is no account to search for, and the join goes out without a
  // held token.
  if (invited.is_string()) {
    add_held_token(service, body, payload_phone(payload), kCashier,
                   lower_ascii(trim_unicode(invited.get_ref<const std::string&>())));
  }
  const json answer = call_cloud(service.base_url, "/staff/join", "POST", std::nullopt, body,
                                 "Invitation QR refusée.");
  // The login the service answers is the one bound; the page's own served only to find a token.
  const std::string login_name = answer_text(answer, "login").value_or("");
  const auto notice = push_profile_being_left(service, local, answer, kCashier, login_name);
  json login = bind_vault_to_profile(service, local, answer, kCashier, login_name, password,
                                     device_token(answer));
  run_follow_up_round(service, local);
  return with_notice(json{{"key", login["key"]},
                          {"role", kCashier},
                          {"login", login_name},
                          {"name", answer_text(answer, "userName").value_or(login_name)},
                          {"ownerName", answer_owner_name(answer)},
                          {"shopName", answer_shop_name(answer)},
                          {"phone", payload_field(answer, "phone")}},
                     notice);
}

json recover_password(UnifiedService& service, SharedLocal& local, const std::string&,
                      const json& payload) {
  // The new password serves twice: the service receives it, and the vault is then bound with it.
  const std::string password = password_field(payload, "newPassword");
  json body = {{"phone", body_field(payload, "phone")},
               {"recoveryCode", recovery_code_field(payload)},
               {"newPassword", password},
               {"deviceLabel", body_field(payload, "deviceLabel")}};
  // Recovery concerns the owner alone, so role and login are fixed and nothing is read from the
  // payload for them.
  add_held_token(service, body, payload_phone(payload), kOwner, kOwner);
  const json answer = call_cloud(service.base_url, "/recover-password", "POST", std::nullopt, body,
                                 "Récupération refusée.");
  const std::string owner_name = answer_owner_name(answer);
  const auto notice = push_profile_being_left(service, local, answer, kOwner, kOwner);
  json login =
      bind_vault_to_profile(service, local, answer, kOwner, kOwner, password, device_token(answer));
  run_follow_up_round(service, local);
  return with_notice(json{{"key", login["key"]},
                          {"role", kOwner},
                          {"login", kOwner},
                          {"name", owner_name},
                          {"ownerName", owner_name},
                          {"shopName", answer_shop_name(answer)},
                          {"phone", payload_field(answer, "phone")},
                          {"recoveryCode", payload_field(answer, "recoveryCode")}},
                     notice);
}

}  // namespace kuv::unified
