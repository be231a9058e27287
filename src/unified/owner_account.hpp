#pragma once
// The owner's account operations, run from the vault of a connected owner device: the device
// list, disconnecting devices, deciding a device approval, inviting a cashier, a new recovery
// code, and unlinking this device from the account.
//
// Every op checks first that `key` is the key of the current owner session, used less than 900
// seconds ago, on a device whose account link is active ("Accès propriétaire requis."); the
// check does not count as a use of the session. The five forwarding ops then send one request
// with the device token of the owner's account row to the cloud service and answer its JSON
// unchanged. They change nothing locally (the sync round before an invitation aside).
//
// All run under the sync guard (see service.hpp); Local is held only for the session check and
// for ending the session after an unlink, never during an exchange. Failures throw Refusal with
// the sentence the page shows: the transport text of the cloud client, the service's `error`
// text, or the op's fixed sentence; storage and profile failures keep their own texts.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "stock/store.hpp"
#include "unified/service.hpp"

namespace kuv::unified {

// GET "/devices": the devices and the approvals waiting for the owner.
nlohmann::json devices(UnifiedService& service, SharedLocal& local, const std::string& key,
                       const nlohmann::json& payload);

// POST "/devices/revoke" with {deviceId, allOthers} as the payload holds them (null if absent).
nlohmann::json revoke_device(UnifiedService& service, SharedLocal& local, const std::string& key,
                             const nlohmann::json& payload);

// One sync round first (its outcome ignored), so that a cashier account just created here is
// known to the service; then POST "/staff/invite" with {login}; the answer holds the
// invitation's `qrPayload`.
nlohmann::json invite_cashier(UnifiedService& service, SharedLocal& local, const std::string& key,
                              const nlohmann::json& payload);

// POST "/approval/decide" with {approvalId, approve}.
nlohmann::json decide_approval(UnifiedService& service, SharedLocal& local, const std::string& key,
                               const nlohmann::json& payload);

// POST "/recovery/rotate" with {}; the answer holds the new `recoveryCode`.
nlohmann::json rotate_recovery(UnifiedService& service, SharedLocal& local, const std::string& key,
                               const nlohmann::json& payload);

// Logs this device out of the account and marks its account row revoked with no token, then
// ends the session; answers {"unlinked": true}. Refused, with nothing changed, while events wait
// in the outboxes or among the deferred events. The logout's own outcome (no network, a
// refusal) does not stop the unlink.
nlohmann::json unlink_device(UnifiedService& service, SharedLocal& local, const std::string& key,
                             const nlohmann::json& payload);

}  // namespace kuv::unified
