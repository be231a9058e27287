#pragma once
// The period report as the `report` op answers it: the figures of period_report, the all-time
// lists of events and till sessions, and the takings of each seller with their split into
// cash, mobile payment and credit. Reads only.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace kuv::db {
class Connection;
}

namespace kuv {

// The whole `PeriodReport` for the payload's [from, to). Every amount of a stored ticket counts
// as counted_amount reads it (dashboard/report.hpp), whatever an older file holds. A failure
// (a bad period, a store failure) ends it: nothing partial is answered.
nlohmann::json tills_report(db::Connection& conn, const nlohmann::json& payload);

// The credit repayments received in [from, to).
std::int64_t repayments_total(db::Connection& conn, std::int64_t from, std::int64_t to);

}  // namespace kuv
