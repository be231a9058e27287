#pragma once
// The router behind `stock_request`: the owner password, the working session and its idle rule,
// and the hand-off of each op to the handler that serves it.

#include <chrono>

#include <nlohmann/json_fwd.hpp>

#include "stock/store.hpp"

namespace kuv {

// A session unused for longer than this is refused.
inline constexpr std::chrono::seconds kSessionIdleLimit{900};
inline constexpr std::size_t kMaxPasswordBytes = 256;

// The router proper. Answers the op's JSON, or throws with a French sentence (or the store's
// text). {"locked": true} is an answer, not a failure.
nlohmann::json handle_stock_op(ShopStore& store, Session& session, const nlohmann::json& payload);

// handle_stock_op on the open store of Local, then the dated copy (`backup`) after an op that
// answers the snapshot or the account list, and `mobile` on the `start` answer. A Local holding
// an open error answers every op with that text.
nlohmann::json run_stock_op(Local& local, const nlohmann::json& payload);

}  // namespace kuv
