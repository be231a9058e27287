#pragma once
// The router behind `stock_request`: the owner password, the working session and its idle rule,
// and the hand-off of each op to the handler that serves it.

#include <chrono>

#include <nlohmann/json_fwd.hpp>

#include "stock/json_text.hpp"
#include "stock/store.hpp"

namespace kuv {

// A session unused for longer than this is refused.
inline constexpr std::chrono::seconds kSessionIdleLimit{900};
inline constexpr std::size_t kMaxPasswordBytes = 256;

// The router proper. Answers the op's JSON object as text, the state snapshot's lists written
// straight from the rows, or throws with a French sentence (or the store's text).
// {"locked": true} is an answer, not a failure.
ObjectText handle_stock_op_text(ShopStore& store, Session& session, const nlohmann::json& payload);

// handle_stock_op_text on the open store of Local, then the dated copy (`backup`) after an op
// that answers the snapshot or the account list, and `mobile` on the `start` answer. A Local
// holding an open error answers every op with that text. This is the answer the page receives.
ObjectText run_stock_op_text(Local& local, const nlohmann::json& payload);

// The same answers parsed, for the callers inside the program that read them (the account
// operations, the tests). The page's road never parses them.
nlohmann::json handle_stock_op(ShopStore& store, Session& session, const nlohmann::json& payload);
nlohmann::json run_stock_op(Local& local, const nlohmann::json& payload);

}  // namespace kuv
