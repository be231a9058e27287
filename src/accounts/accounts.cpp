#include "accounts/accounts.hpp"

#include <nlohmann/json.hpp>

#include "stock/errors.hpp"

namespace kuv {

nlohmann::json handle_accounts_op(db::Connection&, const nlohmann::json&, const std::string&,
                                  const std::string&) {
  throw Refusal("Opération inconnue.");
}

CashierIdentity cashier_login(db::Connection&, const nlohmann::json&, const std::string&) {
  throw Refusal("Identifiant ou mot de passe incorrect, ou compte désactivé.");
}

nlohmann::json cashier_state(db::Connection&, const CashierIdentity&) { return {}; }

nlohmann::json handle_cashier_op(db::Connection&, const CashierIdentity&, const nlohmann::json&) {
  throw Refusal("Accès réservé à la propriétaire.");
}

}  // namespace kuv
