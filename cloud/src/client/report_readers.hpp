#pragma once
// The period report's two all-time lists, read from the shop database: the notable events
// (discarded baskets, inventory corrections, refunds, repayments) and the till sessions with
// their takings. The page filters them by period and seller. A shop file made before the table
// of a list existed simply answers less.

#include <nlohmann/json_fwd.hpp>

namespace kuv::db {
class Connection;
}

namespace kuv {

// Discards and inventory corrections newest first, then every refund, then every repayment;
// each element carries its `kind` ("discard", "inventory", "refund", "repay"). Empty when the
// table `discarded` does not exist; discards and corrections only when `refunds` does not.
nlohmann::json load_report_events(db::Connection& conn);

// Every till session, newest first, with its closing (null while open), ticket count and cash
// and mobile takings. Empty when the table `till_open` does not exist.
nlohmann::json load_report_shifts(db::Connection& conn);

}  // namespace kuv
