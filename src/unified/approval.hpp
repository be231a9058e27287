#pragma once
// Device approval: a device without the owner's password asks an owner device that is already
// connected to let it in. `request_approval` sends the request and keeps it in
// `UnifiedService.pending_approval` (in memory only, at most one); `poll_approval` asks the
// service how the owner decided and, once approved, binds this device's vault to the owner
// account with the new password and the token the service reserved for it.
//
// Both run under the sync guard (see service.hpp) and need neither a session nor an account row.
// The pending record's lock is held only to copy or replace the record, never across an exchange
// or a binding. Failures throw Refusal with the sentence the page shows (a transport failure
// with the cloud client's text); the cloud's answers are not trusted, and a member missing or of
// another type is a default, never a crash.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "stock/store.hpp"
#include "unified/service.hpp"

namespace kuv::unified {

// Payload `phone`, `newPassword`, `deviceLabel`. Answers {"approvalId", "verifyCode",
// "expiresIn"} as the service gave them (null when absent). A second request replaces the first;
// a refused or failed request leaves the earlier one in place.
nlohmann::json request_approval(UnifiedService& service, SharedLocal& local, const std::string& key,
                                const nlohmann::json& payload);

// Answers {"status": "pending"} while the owner has not decided (the record stays), or
// {"status": "approved"} with the session answer's keys once the binding and one sync round
// (its outcome ignored, see run_follow_up_round) are done. A refusal or expiry seen by the
// service, an approval and a failed binding clear the record; a transport failure keeps it.
nlohmann::json poll_approval(UnifiedService& service, SharedLocal& local, const std::string& key,
                             const nlohmann::json& payload);

}  // namespace kuv::unified
