#pragma once
// What a till is sent of another device's event, and what it keeps: an allow-list of what a
// till uses, never the owner's data minus what is known to be private. A till shows the
// catalogue, sells, parks baskets and runs its own till sessions; it needs the catalogue as it
// shows it, the stock change of every sale and move, and the baskets and sessions of its own
// login. It never needs a customer, a cost, or the owner's history texts (reasons, delivery
// notes, suppliers, refunds), and so it is never given them.
//
// The service hands a cashier's device these forms, and the device applies them again where
// events reach its appliers, so that a till keeps nothing more even from a service that sent
// more. Pure functions of their arguments; any thread.

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kuv::unified {

// Whether a till receives events of `kind`: `own_login` tells that the sender's login is the
// till's own (another device of the same cashier). Every till receives "product_state",
// "peer_stock", "checkout" and "discard"; "park", "openTill" and "closeTill" only from its own
// login; nothing else.
bool till_receives(std::string_view kind, bool own_login);

// The payload a till receives in place of `payload`, or none when till_receives is false. Only
// the members a till uses are kept; a member of an unexpected type is left out. A sale of
// another login loses its till session (`shift_req`): a till keeps only its own sessions.
std::optional<nlohmann::json> till_payload(std::string_view kind, const nlohmann::json& payload,
                                           bool own_login);

}  // namespace kuv::unified
