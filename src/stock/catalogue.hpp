#pragma once
// The catalogue and the manual stock moves: every change the owner makes to products and stock
// levels outside a sale, each written as exactly one journal row.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// The catalogue's memory of what each product was called and sold at. Other devices keep naming
// a product by the sku and price they last heard of, so an edit keeps the ones it replaces.
//
// Keeps the sku and price the product carries now, before an edit changes either of them.
void remember_catalogue_entry(db::Connection& conn, std::int64_t product);
// Adds a sku the product carried elsewhere before (another device's history of it).
void remember_former_sku(db::Connection& conn, std::int64_t product, const std::string& sku);
// The product that carried this sku before, the latest one to give it up, when one did.
std::optional<std::int64_t> product_formerly_named(db::Connection& conn, const std::string& sku);
// The skus the product carried before, but its current one, latest first.
std::vector<std::string> former_skus(db::Connection& conn, std::int64_t product);
// Whether the product sells at this price now or did before an edit.
bool price_was_carried(db::Connection& conn, std::int64_t product, std::int64_t price);

}  // namespace kuv
