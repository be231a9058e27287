#pragma once
// The shop's money records beside the sales: customer and supplier cards, repayments of credit
// tickets and refunds of sold articles.
//
// The open debt of a credit ticket is its `debt` less the reductions of its refunds less its
// repayments. Repayments may not exceed it, refunds lower it first, and neither takes it below 0.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kuv::db {
class Connection;
}

namespace kuv {

// Runs `addContact`, `refund` or (for any other op) `repay` in one transaction of its own, with
// `author` as the recorder. A replay with the same content succeeds and writes nothing; any
// refusal throws with its sentence (or the store's text) and leaves the database unchanged.
void handle_commerce_op(db::Connection& conn, const nlohmann::json& payload,
                        const std::string& author);

}  // namespace kuv
