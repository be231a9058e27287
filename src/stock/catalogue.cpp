#include "stock/catalogue.hpp"

#include <nlohmann/json.hpp>

#include "stock/db.hpp"
#include "stock/errors.hpp"

namespace kuv {

void apply_stock_op(db::Connection&, const nlohmann::json&, const std::string&) {
  throw Refusal("Opération inconnue.");
}

}  // namespace kuv
