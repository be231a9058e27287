#pragma once
// Binding a vault to an online account: after every successful online login, registration, QR
// join, recovery or approved device, the device ends up with the identity's profile folder, a
// shop database holding the password's hash, an account row carrying the device token, the
// profiles index pointing at the folder, and a working session.
//
// Failures throw: Refusal with the French sentence of the case, or the storage, file-system or
// shop-opening error with its own text.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "stock/store.hpp"
#include "unified/service.hpp"

namespace kuv::unified {

// Binds the profile of (answer `shopId`, role, login) and logs in locally; answers the local
// login's answer {"key", "name", "role"}.
//
// `answer` is the cloud's JSON answer and is not trusted: members that are missing or of another
// type are refusals or defaults, never a crash. `role` and `login` are what the caller asked for
// ("owner" and "owner", or "cashier" and the cashier's login), `password` what the user typed,
// `token` the device token.
//
// Refuses to take over local data of another shop, or shop data never tied to a verified owner.
// Locks local.mutex for the local part (the caller holds the sync guard, see service.hpp); the
// service's small locks are taken last. On success the bound store and the new session replace
// those of Local; on failure Local's store and session stay as they were. The writes are
// separate, not one transaction, in the order account row, credentials, selection: a failure
// after the account row leaves it (and maybe the new hash) in place, and a repeated binding of
// the same identity goes through as an update.
nlohmann::json bind_vault_to_profile(UnifiedService& service, SharedLocal& local,
                                     const nlohmann::json& answer, const std::string& role,
                                     const std::string& login, const std::string& password,
                                     const std::string& token);

// What an online login answers as `notice` when the profile it leaves still holds work.
inline constexpr std::string_view kWorkLeftBehind =
    "Des ventes de l’ancien profil attendent l’envoi : elles partiront à sa prochaine connexion.";

// Called by an online login once the service answered, before bind_vault_to_profile with the same
// answer, role and login. When that binding will move the device away from the active profile
// and that profile still has events or staff updates to send, runs one sync round for it (its
// failure dropped); answers kWorkLeftBehind when something is still waiting after it (it stays
// for that profile's next login), else nothing. The caller holds the sync guard; Local is taken
// only between the round's own exchanges and no lock is held across one.
std::optional<std::string> push_profile_being_left(UnifiedService& service, SharedLocal& local,
                                                   const nlohmann::json& answer,
                                                   const std::string& role,
                                                   const std::string& login);

// Writes the password's hash for the role into the store (for a cashier, also an owner row that
// no typed password opens), then logs in through the stock router into `session`; answers the
// login's answer, or throws its refusal.
nlohmann::json install_vault_credentials(ShopStore& store, Session& session,
                                         const std::string& role, const std::string& login,
                                         const std::string& owner_name,
                                         const std::string& user_name, const std::string& password);

// An Argon2id PHC string of the password; a failure is refused with
// "Chiffrement du mot de passe impossible.".
std::string hash_password(std::string_view password);

}  // namespace kuv::unified
