#pragma once
// The figures of a period for the dashboard, the till control and the assistant: takings, cost
// of sales, margins, losses, expenses and the value of the stock. Reads only; the caller holds
// the shop connection (the Local mutex) for the whole call.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace kuv::db {
class Connection;
}

namespace kuv {

// A period in Unix seconds: `from` inclusive, `to` exclusive.
struct ReportPeriod {
  std::int64_t from = 0;
  std::int64_t to = 0;
};

// The payload's `from` and `to`: JSON integers within the signed 64-bit range ("Date de début
// invalide.", "Date de fin invalide."), with from < to ("Période invalide.").
ReportPeriod read_report_period(const nlohmann::json& payload);

// The keys `sales` to `unknownLoss` of the period report; amounts are decimal text, counts
// integers. A bad period, a stored ticket that does not parse (the parser's text), that lacks a
// valid `total`, `discount`, line `cost` or `qty` (the integer reader's sentence) or its `lines`
// ("Ticket incomplet."), and store failures end it: nothing partial is answered.
nlohmann::json period_report(db::Connection& conn, const nlohmann::json& payload);

}  // namespace kuv
