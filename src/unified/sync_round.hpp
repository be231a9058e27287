#pragma once
// One synchronisation of the device with the shop's cloud service: the events captured in the
// shop database go into the outbox, the outbox and the staff outbox go up in one POST "/sync"
// with the cursor, the events of the shop's other devices come down and are applied, and one
// transaction of the sync database then deletes what was pushed and stores the new cursor. The
// exchange repeats while there is more to push or pull, at most 25 times in one call.
//
// Delivery is at least once in both directions: whatever was not committed is pushed and pulled
// again from the same cursor by a later round, and event ids keep it from being applied twice.

#include <nlohmann/json_fwd.hpp>

#include "stock/store.hpp"
#include "unified/service.hpp"

namespace kuv::unified {

// The most outbox events one exchange pushes (kStaffBatchSize, sync_db.hpp, for staff updates).
// A batch is also cut so that its request body stays within 3 MiB, and an event whose payload
// text exceeds 256 KiB is never pushed: it stays in the outbox, the round's error names it, and
// the events behind it still go.
inline constexpr int kEventBatchSize = 50;
// The most exchanges one call makes, even while the service keeps saying it holds more.
inline constexpr int kMaxExchangesPerRound = 25;

// Runs the round and answers the status object of unified_status (requests.hpp).
//
// A failure at the service (no connection, a refusal, a reply that does not fit this profile, a
// remote disconnection) is no exception: it goes to `service.last_error`, which the status shows
// as `error`, and the status object is still the answer. `failed_rounds` counts transport
// failures and statuses of 500 and above, and a committed exchange puts it back to 0. Only local
// failures throw: the profile, the shop store ("Session indisponible", "Base occupée", "Base
// locale occupée", the store's open error, "Le coffre ouvert ne correspond pas au profil
// actif."), the sync database, an outbox payload that is not JSON, a staff password that does
// not turn back. A device without an account row, disconnected, or without a device token
// answers the status without any network exchange.
//
// The caller holds `service.sync_guard` for the whole call. `local.mutex` is taken three times
// per exchange (the profile check, the flush into the outbox, the apply step with its dated
// copy) and never across the network exchange, so local operations go on meanwhile; rows they
// add to the outboxes then stay for the next exchange. The service's small locks are taken only
// while `local.mutex` is free.
nlohmann::json run_sync_round(UnifiedService& service, SharedLocal& local);

// A round whose outcome nobody waits for: the one that follows an online login, and the one
// before a cashier invitation. Its failure, local or at the service, is dropped. A change of
// local data that its closing status reported stays reported to the page's next status call.
void run_follow_up_round(UnifiedService& service, SharedLocal& local);

}  // namespace kuv::unified
