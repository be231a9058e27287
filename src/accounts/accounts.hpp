#pragma once
// Cashier accounts (owned by the shop's owner) and cashier sessions.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "stock/store.hpp"

namespace kuv::db {
class Connection;
}

namespace kuv {

// The payload's `login`, lower-cased (ASCII), checked: 3 to 24 bytes of a-z, 0-9, ".", "-", "_",
// and not one of the reserved administrative names.
std::string check_login_syntax(const nlohmann::json& payload);
// "Name (@login)": how a cashier is named in tickets, journal rows and lists.
std::string cashier_author_label(const std::string& name, const std::string& login);

// The owner ops `accounts`, `createCashier`, `enableCashier`, `disableCashier`, `resetCashier`.
// Answers {"accounts": [...]}.
nlohmann::json handle_accounts_op(db::Connection& conn, const nlohmann::json& payload,
                                  const std::string& owner_name, const std::string& owner_hash);

// Checks a cashier's credentials; every failure but a bad login syntax or a damaged hash costs
// the wrong-password pause and gives the same sentence.
CashierIdentity cashier_login(db::Connection& conn, const nlohmann::json& payload,
                              const std::string& password);

// What a cashier session receives in place of the owner's snapshot.
nlohmann::json cashier_state(db::Connection& conn, const CashierIdentity& identity);

// Every op of a cashier session.
nlohmann::json handle_cashier_op(db::Connection& conn, const CashierIdentity& identity,
                                 const nlohmann::json& payload);

}  // namespace kuv
