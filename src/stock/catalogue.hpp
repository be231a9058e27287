#pragma once
// The catalogue and the manual stock moves: every change the owner makes to products and stock
// levels outside a sale, each written as exactly one journal row.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kuv::db {
class Connection;
}

namespace kuv {

// Runs one op (its kind is the payload's `op`) in one transaction. A replayed request changes
// nothing and succeeds; a refusal throws with its sentence and leaves the database unchanged.
void apply_stock_op(db::Connection& conn, const nlohmann::json& payload, const std::string& author);

struct ProductStock {
  std::int64_t qty = 0;
  std::int64_t reserved = 0;
  bool archived = false;
  std::int64_t rev = 0;
};

// "SELECT qty,reserved,archived,rev FROM products WHERE id=?"; a missing row is the store's
// no-row failure.
ProductStock load_product_stock(db::Connection& conn, std::int64_t id);
void delete_product_codes(db::Connection& conn, std::int64_t id);

}  // namespace kuv
