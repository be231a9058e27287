#pragma once
// The shop's expenses: money paid out for rent, transport, supplies and the like.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kuv::db {
class Connection;
}

namespace kuv {

// Reads `amount`, `request`, `category` and `note` and records the expense with `author`, inside
// the caller's transaction (it neither begins nor commits one). Answers true when a row was
// inserted, false when the request was already recorded (a replay changes nothing). A refusal
// throws with its sentence before anything is written.
bool add_expense(db::Connection& conn, const nlohmann::json& payload, const std::string& author);

}  // namespace kuv
