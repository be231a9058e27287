#include "unified/till_form.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <span>

namespace kuv::unified {

using nlohmann::json;

namespace {

using Keys = std::span<const std::string_view>;

// A line of a sale or a basket as a till shows it: no cost.
constexpr std::string_view kLineKeys[] = {"id", "sku", "name", "unit", "qty", "price", "discount"};
// A sale as a till records it: the basket and how it was paid, no customer, no debt.
constexpr std::string_view kTicketKeys[] = {"request", "lines",  "discount", "subtotal",
                                            "author",  "cash",   "total",    "change",
                                            "mobile",  "method", "reference"};
constexpr std::string_view kBasketKeys[] = {"request", "lines", "discount", "subtotal", "author"};
// Beside its ticket a sale carries `stock`, the change of the stock totals it made, sku by sku,
// which every device applies.
constexpr std::string_view kSaleKeys[] = {"request", "ts", "lines", "stock"};
constexpr std::string_view kSaleStockKeys[] = {"sku", "qty_delta", "held_delta"};
// A product as a till shows it, with the change of the totals its operation made; no cost.
constexpr std::string_view kProductKeys[] = {
    "sku", "old_sku", "name", "category", "unit", "price", "threshold", "qty", "reserved",
    "archived", "label_code", "codes", "op", "qty_delta", "held_delta",
    // The skus the article had before, by which a sale or a move naming one finds it.
    "former_skus"};
// Of the operation's journal row, only what the stock change needs: no reason, note, author or
// cost.
constexpr std::string_view kJournalKeys[] = {"kind", "delta", "ts"};
constexpr std::string_view kStockLineKeys[] = {"sku", "delta"};
constexpr std::string_view kParkKeys[] = {"request", "detail"};
constexpr std::string_view kDiscardKeys[] = {"request"};
constexpr std::string_view kOpenTillKeys[] = {"shift_req", "login", "author", "ts", "float"};
constexpr std::string_view kCloseTillKeys[] = {"shift_req", "login",   "author",
                                               "ts",        "counted", "note"};

// A discard carries nothing but the basket's request, and the owner may discard a basket that a
// cashier parked: every till hears of it, and a till whose basket it is not changes nothing.
constexpr std::string_view kEveryTillKinds[] = {"product_state", "peer_stock", "checkout",
                                                "discard"};
constexpr std::string_view kOwnTillKinds[] = {"park", "openTill", "closeTill"};

bool listed(Keys keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The members of `object` named in `keys`; an empty object for anything but an object.
json pick(const json& object, Keys keys) {
  json kept = json::object();
  if (!object.is_object()) return kept;
  for (const auto& [key, value] : object.items()) {
    if (listed(keys, key)) kept[key] = value;
  }
  return kept;
}

// `member` of `object`, when there, taken through `form`.
template <typename Form>
void reshape(json& object, const char* member, Form form) {
  auto found = object.find(member);
  if (found != object.end()) *found = form(*found);
}

json pick_lines(const json& lines, Keys keys) {
  json kept = json::array();
  if (!lines.is_array()) return kept;
  for (const json& line : lines) {
    if (line.is_object()) kept.push_back(pick(line, keys));
  }
  return kept;
}

json basket(const json& detail, Keys keys) {
  json kept = pick(detail, keys);
  reshape(kept, "lines", [](const json& lines) { return pick_lines(lines, kLineKeys); });
  return kept;
}

const json& member_of(const json& object, const char* name) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto found = object.find(name);
  return found == object.end() ? kNull : *found;
}

json sale_form(const json& payload, bool own_login) {
  json kept = pick(payload, kSaleKeys);
  reshape(kept, "lines", [](const json& lines) { return pick_lines(lines, kLineKeys); });
  reshape(kept, "stock", [](const json& stock) { return pick_lines(stock, kSaleStockKeys); });
  // The applier reads the ticket from the payload itself when it has no `detail`.
  const json& detail = member_of(payload, "detail");
  kept["detail"] = basket(detail.is_object() ? detail : payload, kTicketKeys);
  if (own_login && payload.contains("shift_req")) kept["shift_req"] = payload["shift_req"];
  return kept;
}

json product_form(const json& payload) {
  json kept = json::object();
  kept["product"] = pick(member_of(payload, "product"), kProductKeys);
  const json& journal = member_of(payload, "journal");
  kept["journal"] = journal.is_object() ? pick(journal, kJournalKeys) : json(nullptr);
  return kept;
}

}  // namespace

bool till_receives(std::string_view kind, bool own_login) {
  return listed(kEveryTillKinds, kind) || (own_login && listed(kOwnTillKinds, kind));
}

std::optional<json> till_payload(std::string_view kind, const json& payload, bool own_login) {
  if (!till_receives(kind, own_login)) return std::nullopt;
  if (kind == "product_state") return product_form(payload);
  if (kind == "checkout") return sale_form(payload, own_login);
  if (kind == "peer_stock") {
    return json{{"lines", pick_lines(member_of(payload, "lines"), kStockLineKeys)}};
  }
  if (kind == "park") {
    json kept = pick(payload, kParkKeys);
    reshape(kept, "detail", [](const json& detail) { return basket(detail, kBasketKeys); });
    return kept;
  }
  if (kind == "discard") return pick(payload, kDiscardKeys);
  if (kind == "openTill") return pick(payload, kOpenTillKeys);
  return pick(payload, kCloseTillKeys);
}

}  // namespace kuv::unified
