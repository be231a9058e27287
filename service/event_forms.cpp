#include "service/event_forms.hpp"

#include <array>
#include <nlohmann/json.hpp>

namespace kuv::cloud {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 5> kCashierKinds{"checkout", "park", "discard", "openTill",
                                                        "closeTill"};
constexpr std::array<std::string_view, 4> kOwnerOnlyKinds{"expense", "refund", "repay",
                                                          "addContact"};
constexpr const char* kCost = "cost";

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& kinds, std::string_view kind) {
  for (std::string_view listed_kind : kinds) {
    if (listed_kind == kind) return true;
  }
  return false;
}

// Removes `cost` from the member `name` of `parent`, whether that member is one object or an
// array of them; anything else is left as it is.
void drop_cost(json& parent, const char* name) {
  if (!parent.is_object()) return;
  auto member = parent.find(name);
  if (member == parent.end()) return;
  if (member->is_object()) member->erase(kCost);
  if (!member->is_array()) return;
  for (json& item : *member) {
    if (item.is_object()) item.erase(kCost);
  }
}

}  // namespace

bool cashier_may_send(std::string_view kind) {
  return listed(kCashierKinds, kind);
}

bool cashier_may_receive(std::string_view kind) {
  return !listed(kOwnerOnlyKinds, kind);
}

std::optional<std::string> cashier_payload(std::string_view kind, std::string_view payload) {
  if (kind != "product_state" && kind != "checkout") return std::nullopt;
  // Most sales carry no cost at all: the payload is compact JSON whose keys are never escaped,
  // so without the text "cost" there is nothing to take out, and nothing to parse.
  if (payload.find("\"cost\"") == std::string_view::npos) return std::nullopt;
  // Stored payloads are the service's own compact dump, so they parse; anything else is served
  // as an empty object rather than with its costs.
  json value = json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::string("{}");
  if (kind == "product_state") {
    drop_cost(value, "product");
    drop_cost(value, "journal");
  } else {
    drop_cost(value, "lines");
    if (value.is_object() && value.contains("detail")) drop_cost(value["detail"], "lines");
  }
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kuv::cloud
