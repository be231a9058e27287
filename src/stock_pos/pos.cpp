#include "stock_pos/pos.hpp"

#include <nlohmann/json.hpp>

#include "stock/db.hpp"
#include "stock/errors.hpp"

namespace kuv {

std::int64_t handle_pos_op(db::Connection&, const nlohmann::json&, const std::string&,
                           const std::optional<std::string>&) {
  throw Refusal("Opération inconnue.");
}

}  // namespace kuv
