#include "tills/tills.hpp"

#include "stock/db.hpp"

namespace kuv {

std::optional<std::int64_t> open_till_id(db::Connection&, const std::string&) { return std::nullopt; }

std::int64_t expected_till_cash(db::Connection&, std::int64_t) { return 0; }

}  // namespace kuv
