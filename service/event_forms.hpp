#pragma once
// What a cashier device may send and receive on the event stream. A cashier's till records
// sales, baskets and its own till sessions; everything else a shop writes (prices, costs, money
// out, customers' credit) is the owner's business, so the service neither stores such events
// from a cashier device nor hands a cashier's device more of any event than a till uses (the
// allow-list of unified/till_form.hpp).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kuv::cloud {

// True for the kinds a cashier device may push: "checkout", "park", "discard", "openTill" and
// "closeTill".
bool cashier_may_send(std::string_view kind);

// The payload (compact JSON text) that a till of a login other than the sender's receives of an
// event, or none when such a till receives nothing of its kind. Worked out once, at the push.
std::optional<std::string> other_till_payload(std::string_view kind, const nlohmann::json& payload);

// The payload that a till receives of a stored event (`payload`, compact JSON text): of its own
// login's event when `own_login`, else of another's. None when that till receives nothing of the
// kind. A stored text that does not parse is served as an empty object, never as it is.
std::optional<std::string> till_payload_of_stored(std::string_view kind, std::string_view payload,
                                                  bool own_login);

}  // namespace kuv::cloud
