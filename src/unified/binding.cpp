#include "unified/binding.hpp"
#include "unified/gates.hpp"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "stock/errors.hpp"
#include "stock/password.hpp"
#include "stock/random.hpp"
#include "stock/readers.hpp"
#include "stock/router.hpp"
#include "stock/system_errors.hpp"
#include "stock/text.hpp"
#include "unified/cloud_rules.hpp"
#include "unified/profiles.hpp"
#include "unified/sync_db.hpp"
#include "unified/sync_round.hpp"

namespace kuv::unified {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kOwnerRole = "owner";
constexpr std::size_t kThrowAwayPasswordBytes = 16;

bool is_filled(const std::optional<std::string>& text) {
  return text && !text->empty();
}

bool file_exists(const fs::path& path) {
  std::error_code error;
  bool exists = fs::exists(path, error);
  if (error) {
    throw Refusal(file_failure_sentence(error, "dossier", path.parent_path(), "réessayez"));
  }
  return exists;
}

// A folder that no account ever claimed may still hold a shop somebody set up by hand, or the
// sync history of one; taking it over would hand that shop to whoever logs in online first.
void refuse_unverified_data(db::Connection& shop, const fs::path& folder) {
  bool has_shop_data = shop.prepare(
                               "SELECT 1 FROM owner UNION ALL SELECT 1 FROM products UNION ALL "
                               "SELECT 1 FROM tickets")
                           .step();
  bool has_sync_history = false;
  if (!has_shop_data) {
    db::Connection sync = open_sync_db(folder);
    has_sync_history = sync.prepare(
                               "SELECT 1 FROM outbox UNION ALL SELECT 1 FROM staff_outbox UNION "
                               "ALL SELECT 1 FROM applied_events")
                           .step();
  }
  if (has_shop_data || has_sync_history) {
    throw Refusal("Données locales sans propriétaire vérifié. Aucun remplacement.");
  }
}

// No selection row means the single-profile layout: the root is the active folder.
void record_selection(const fs::path& root, const std::optional<std::string>& profile_id) {
  db::Connection index = open_profiles_index(root);
  if (profile_id) {
    index.execute("INSERT OR REPLACE INTO selection(id,profile) VALUES(1,?)", *profile_id);
  } else {
    index.execute("DELETE FROM selection WHERE id=1");
  }
}

// Where an identity's profile lives: the profiles root itself when a device used the
// single-profile layout for it (it keeps using it), else profiles/<ProfileId>.
struct BindingTarget {
  fs::path folder;
  bool in_root = false;
};

BindingTarget binding_target(const fs::path& root, const AccountIdentity& identity,
                             const std::string& profile_id) {
  std::optional<AccountIdentity> root_identity = read_account_identity(root);
  const bool in_root = root_identity && identity_equals(*root_identity, identity);
  return {in_root ? root : root / kProfilesFolder / profile_id, in_root};
}

// Events or staff updates of the folder's profile that have not reached the service: in its
// outboxes, or captured in its open shop store and not moved into the outbox yet.
bool has_work_to_push(const fs::path& folder, SharedLocal& shared) {
  {
    db::Connection sync = open_sync_db(folder);
    if (sync.prepare("SELECT 1 FROM outbox UNION ALL SELECT 1 FROM staff_outbox LIMIT 1").step()) {
      return true;
    }
  }
  auto hold = take_lock(shared.mutex, "Session indisponible");
  const Local& local = shared.local;
  return local.store && same_folder(local.store->folder, folder) &&
         local.store->db
             .prepare("SELECT 1 FROM sync_pending UNION ALL SELECT 1 FROM staff_pending LIMIT 1")
             .step();
}

// The cashier's own name, without the " (@login)" an author label ends with.
std::string cashier_name(const std::string& user_name) {
  std::size_t cut = user_name.rfind(" (@");
  return trim_unicode(cut == std::string::npos ? user_name : user_name.substr(0, cut));
}

}  // namespace

std::string hash_password(std::string_view password) {
  try {
    return kuv::hash_password(password);
  } catch (const Refusal&) {
    throw Refusal("Chiffrement du mot de passe impossible.");
  }
}

json install_vault_credentials(ShopStore& store, Session& session, const std::string& role,
                               const std::string& login, const std::string& owner_name,
                               const std::string& user_name, const std::string& password) {
  std::string hash = hash_password(password);
  if (role == kOwnerRole) {
    store.db.execute(
        "INSERT INTO owner(id,name,hash) VALUES(1,?,?) ON CONFLICT(id) DO UPDATE SET "
        "hash=excluded.hash,name=excluded.name",
        owner_name, hash);
  } else {
    // A cashier's device still needs an owner row, but none whose password anyone could type.
    std::string unusable = hash_password(hex_lower(random_bytes(kThrowAwayPasswordBytes)));
    store.db.execute("INSERT OR IGNORE INTO owner(id,name,hash) VALUES(1,?,?)", owner_name,
                     unusable);
    store.db.execute(
        "INSERT INTO cashiers(login,name,hash,enabled,revision) VALUES(?,?,?,1,1) ON "
        "CONFLICT(login) DO UPDATE SET hash=excluded.hash,name=excluded.name,enabled=1",
        login, cashier_name(user_name), hash);
  }
  json payload = {{"op", "login"}, {"role", role}, {"login", login}, {"password", password}};
  return handle_stock_op(store, session, payload);
}

std::optional<std::string> push_profile_being_left(UnifiedService& service, SharedLocal& shared,
                                                   const json& answer, const std::string& role,
                                                   const std::string& login) {
  const AccountIdentity identity{answer_text(answer, "shopId").value_or(""), role, login};
  // An identity the binding will refuse moves the device nowhere.
  if (!identity_is_complete(identity)) return std::nullopt;
  fs::path leaving;
  try {
    leaving = open_active_profile(service.data_dir);
  } catch (const std::exception&) {
    // A profile that cannot be opened cannot sync either; the binding answers for the device.
    return std::nullopt;
  }
  const fs::path target =
      binding_target(service.data_dir, identity,
                     profile_identity_digest(identity.shop_id, identity.role, identity.login))
          .folder;
  if (same_folder(leaving, target) || !has_work_to_push(leaving, shared)) return std::nullopt;

  // One round while the profile being left is still the active one; whatever it could not send
  // stays in its outbox for its next login, and the page says so.
  run_follow_up_round(service, shared);
  if (!has_work_to_push(leaving, shared)) return std::nullopt;
  return std::string(kWorkLeftBehind);
}

json bind_vault_to_profile(UnifiedService& service, SharedLocal& shared, const json& answer,
                           const std::string& role, const std::string& login,
                           const std::string& password, const std::string& token) {
  const std::string shop_id = answer_text(answer, "shopId").value_or("");
  const std::string profile_id = profile_identity_digest(shop_id, role, login);
  const AccountIdentity identity{shop_id, role, login};

  const std::optional<std::string> phone = answer_text(answer, "phone");
  const std::optional<std::string> device_id = answer_text(answer, "deviceId");
  if (token.empty() || answer_text(answer, "role") != role ||
      answer_text(answer, "login") != login || !is_filled(phone) || !is_filled(device_id)) {
    throw Refusal("Identité de connexion incohérente.");
  }
  const std::optional<std::string> owner_name = answer_text(answer, "ownerName");
  if (!owner_name) throw Refusal("Propriétaire manquante");
  const std::string user_name = answer_text(answer, "userName").value_or(*owner_name);
  const std::string shop_name = answer_text(answer, "shopName").value_or(*owner_name);

  const fs::path& root = service.data_dir;
  const auto [target, in_root] = binding_target(root, identity, profile_id);

  std::lock_guard<std::mutex> hold(shared.mutex);
  Local& local = shared.local;

  std::optional<AccountIdentity> stored = read_account_identity(target);
  if (stored && identity_differs(*stored, identity)) {
    throw Refusal("Coffre d’une autre boutique.");
  }
  const bool existing = stored.has_value();
  if (existing && !file_exists(target / kShopDatabaseFile)) {
    throw Refusal("Base locale absente, récupération requise.");
  }

  std::unique_ptr<ShopStore> opened;
  ShopStore* store = nullptr;
  if (local.store && same_folder(local.store->folder, target)) {
    store = local.store.get();
  } else {
    opened = open_shop_store(target);
    store = opened.get();
  }
  if (!existing) refuse_unverified_data(store->db, target);

  // The account row goes first: it is what tells a later binding that this folder's data are
  // the identity's own. Written after the password's hash, a failure in between would leave an
  // owner row without an account, which no binding may take over; written before, a repeated
  // binding finds the identity and writes the credentials again.
  store_account_row(target,
                    AccountRowValues{.base_url = service.base_url,
                                     .shop_id = shop_id,
                                     .phone = *phone,
                                     .shop_name = shop_name,
                                     .role = role,
                                     .login = login,
                                     .user_name = user_name,
                                     .owner_name = *owner_name,
                                     .device_id = *device_id,
                                     .device_token = token},
                    existing);

  // The login goes into a session of its own, so that a binding that fails later leaves the
  // session of Local as it was.
  Session session = new_session();
  json login_answer =
      install_vault_credentials(*store, session, role, login, *owner_name, user_name, password);
  record_selection(root, in_root ? std::nullopt : std::optional<std::string>(profile_id));

  if (opened) {
    local.store = std::move(opened);
    local.open_error.clear();
  }
  local.session = std::move(session);

  service.last_error.store(std::nullopt);
  service.updated.store(false);
  service.pending_approval.store(std::nullopt);
  return login_answer;
}

}  // namespace kuv::unified
