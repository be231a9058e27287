#pragma once
// Internal label codes: "KUV" and a number, at most one per product, for products that carry no
// barcode of their own. The code is also one of the product's codes, so it scans like a barcode.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kuv::db {
class Connection;
}

namespace kuv {

// The product's internal label code, if it has one.
std::optional<std::string> label_code_of(db::Connection& conn, std::int64_t product);

// The owner op `generateLabels`: gives every product of the payload's `ids` that has no label
// code one, starting from the product's id and skipping numbers whose code is already taken,
// with a "Code-barres" journal row by `author`. All or nothing in one transaction; refusals are
// "Sélection invalide.", "Article invalide.", "Article archivé ou absent. Actualisez la liste."
// and "Numéro indisponible.". Products that already have a code are left as they are.
void generate_labels(db::Connection& conn, const nlohmann::json& payload,
                     const std::string& author);

}  // namespace kuv
