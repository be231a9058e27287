#pragma once
// Till sessions: the open session of a login and the cash expected in its drawer.

#include <cstdint>
#include <optional>
#include <string>

namespace kuv::db {
class Connection;
}

namespace kuv {

std::optional<std::int64_t> open_till_id(db::Connection& conn, const std::string& login);
// The opening float plus the cash part of the session's Espèces and Mixte tickets, each amount
// as the report counts it (counted_amount, dashboard/report.hpp).
std::int64_t expected_till_cash(db::Connection& conn, std::int64_t till);

}  // namespace kuv
