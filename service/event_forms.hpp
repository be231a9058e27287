#pragma once
// What a cashier device may send and receive on the event stream. A cashier's till records
// sales, baskets and its own till sessions; everything else a shop writes (prices, costs, money
// out, customers' credit) is the owner's business, so the service neither stores such events
// from a cashier device nor hands the owner's money events and costs to one.

#include <optional>
#include <string>
#include <string_view>

namespace kuv::cloud {

// True for the kinds a cashier device may push: "checkout", "park", "discard", "openTill" and
// "closeTill".
bool cashier_may_send(std::string_view kind);

// False for the owner's money and customer events ("expense", "refund", "repay",
// "addContact"), which a cashier device never receives.
bool cashier_may_receive(std::string_view kind);

// The payload a cashier device receives in place of `payload` (compact JSON text), with every
// cost removed: `product.cost` and `journal.cost` of a "product_state", `lines[*].cost` and
// `detail.lines[*].cost` of a "checkout". None when the kind has no cashier form of its own or
// the payload holds no cost, so the full payload serves both.
std::optional<std::string> cashier_payload(std::string_view kind, std::string_view payload);

}  // namespace kuv::cloud
