#pragma once
// The frame of `unified_request`: which account operation runs, under which lock, and the two
// operations that need no new binding: the account status and reopening the remembered account.
//
// Every operation has the same shape (see UnifiedOp) and answers a JSON value, or throws: Refusal
// with the French sentence of the case, or a storage or file-system error with its own text. The
// command layer turns either into the page's rejection.
//
// Locks, in the order of service.hpp: the sync guard (taken here for every operation but
// `status`), then the Local mutex (taken by the operations themselves, never across a cloud
// exchange), then the service's small locks.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "stock/db.hpp"
#include "stock/store.hpp"
#include "unified/service.hpp"

namespace kuv::unified {

// One account operation: the service, the shared Local, the page's session key (possibly empty)
// and the op's payload.
using UnifiedOp = nlohmann::json (*)(UnifiedService& service, SharedLocal& local,
                                     const std::string& key, const nlohmann::json& payload);

// The command's entry. `status` is answered at once, without the sync guard, so that the page's
// poll keeps answering while a sync round or an online operation runs; every other op waits for
// the guard and runs through dispatch_unified_op while holding it. A guard that cannot be taken
// is refused with "Synchronisation interrompue".
nlohmann::json handle_unified_request(UnifiedService& service, SharedLocal& local,
                                      const std::string& key, const nlohmann::json& payload);

// Picks the operation by the payload's `op`, compared byte for byte (`syncNow` runs one sync
// round and answers its status, see sync_round.hpp): "Action manquante" when `op` is missing or
// not a text, "Action inconnue." for a name it does not know. The caller holds the sync guard
// (an operation may re-enter here under the same hold).
nlohmann::json dispatch_unified_op(UnifiedService& service, SharedLocal& local,
                                   const std::string& key, const nlohmann::json& payload);

// The status of the active profile's account: the account row's fields when there is one, else
// {"linked": false}, then `pendingCount`, `mobile`, `error` (the last sync failure, or null) and
// `updated`, which this call reports and clears, so each change of a sync round reaches exactly
// one status. Takes no lock but the service's small ones.
nlohmann::json unified_status(UnifiedService& service);

// Reopens the remembered account with the payload's `password`: locally when the shop's password
// takes it (no network exchange and no sync round then), else by an online login to the stored
// account, which binds again and runs one sync round whose outcome it ignores. A local refusal
// that the service does not overturn with exactly 200 is the answer, so a wrong password typed
// offline reads "Mot de passe incorrect.".
nlohmann::json unlock(UnifiedService& service, SharedLocal& local, const std::string& key,
                      const nlohmann::json& payload);

// The account row as `unlock` reads it.
struct AccountProfile {
  std::string phone;
  std::string shop_name;
  std::string role;
  std::string login;
  std::string user_name;
  std::string owner_name;
  bool revoked = false;
};

// Readers of the account row of an open sync database. None when the database holds no row;
// a storage failure throws.
std::optional<AccountProfile> read_account_profile(db::Connection& sync);
// The fields of the status answer, from `linked` to `pendingApprovals`.
std::optional<nlohmann::json> account_status_row(db::Connection& sync);

// The rows still waiting in `outbox`, `staff_outbox` and `deferred_events`.
std::int64_t pending_count(db::Connection& sync);

}  // namespace kuv::unified
