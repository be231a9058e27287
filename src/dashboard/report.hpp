#pragma once
// The figures of a period for the dashboard, the till control and the assistant: takings, cost
// of sales, margins, losses, expenses and the value of the stock. Reads only; the caller holds
// the shop connection (the Local mutex) for the whole call.

#include <cstdint>
#include <string>
#include <string_view>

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
// integers. A bad period and store failures end it: nothing partial is answered. A stored ticket
// counts whatever it holds, each of its amounts as counted_amount reads it.
nlohmann::json period_report(db::Connection& conn, const nlohmann::json& payload);

// A stored ticket's amount as every figure counts it (the report's, the sellers', the till
// sessions'): the field when it is a JSON integer of 0 to 999 999 999, else nothing at all. A
// till never writes another value, but an older file may hold one (a sale received before sales
// were checked, a damaged row), and one such row must never stop the report or the till control.
std::int64_t counted_amount(const nlohmann::json& object, std::string_view field);
// The same amount in SQL, for the JSON path `path` (such as "$.total") of the detail column
// `detail`.
std::string counted_amount_sql(std::string_view detail, std::string_view path);

}  // namespace kuv
