#include "unified/capture.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "stock/db.hpp"
#include "stock/errors.hpp"
#include "stock/random.hpp"
#include "stock/readers.hpp"
#include "stock/text.hpp"
#include "unified/stock_ledger.hpp"

namespace kuv::unified {

using nlohmann::json;

namespace {

constexpr std::size_t kEventIdRandomBytes = 16;

const char* const kCreation = "Création";
const char* const kModification = "Modification";

constexpr std::array<std::string_view, 14> kStockKinds = {"Vente",        "Perte",
                                                          "Casse",        "Sortie",
                                                          "Entrée",       "Création",
                                                          "Archivage",    "Réception",
                                                          "Inventaire",   "Libération",
                                                          "Modification", "Réservation",
                                                          "Réactivation", "Retour fournisseur"};

// The field as trimmed text; "" when it is not text.
std::string trimmed_text(const json& payload, std::string_view field) {
  const json& value = payload_field(payload, field);
  if (!value.is_string()) return {};
  const std::string& raw = value.get_ref<const std::string&>();
  return is_valid_utf8(raw) ? trim_unicode(raw) : raw;
}

bool is_stock_kind(const std::string& op) {
  for (std::string_view kind : kStockKinds) {
    if (op == kind) return true;
  }
  return false;
}

void capture_sale(db::Connection& shop, const json& payload) {
  const std::string request = trimmed_text(payload, "request");
  std::int64_t ts = 0;
  json detail;
  {
    db::Statement st = shop.query("SELECT ts, detail FROM tickets WHERE request=?", request);
    if (!st.step()) return;
    ts = st.int64(0);
    detail = parse_stored_json(st.text(1));
  }

  // The other devices know the customer by name and phone, not by this shop's row id.
  if (auto customer = json_int64(payload_field(detail, "customer"))) {
    db::Statement st = shop.query("SELECT name, phone FROM contacts WHERE id=?", *customer);
    if (st.step()) {
      detail["customerName"] = st.text(0);
      detail["customerPhone"] = st.text(1);
    }
  }

  json shift_req = nullptr;
  auto shift = json_int64(payload_field(detail, "shift"));
  if (shift && *shift >= 0) {
    try {
      db::Statement st = shop.query("SELECT request FROM till_open WHERE id=?", *shift);
      if (st.step()) shift_req = st.text(0);
    } catch (const std::exception&) {
      // The till session only links the sale to a shift elsewhere; the sale travels without it.
      shift_req = nullptr;
    }
  }

  json lines = payload_field(detail, "lines");
  // The other devices take each line's quantity out of their stock totals.
  for (const json& line : lines) {
    if (auto product = json_int64(payload_field(line, "id"))) follow_local_stock(shop, *product);
  }
  json event{{"request", request},
             {"ts", ts},
             {"shift_req", std::move(shift_req)},
             {"lines", std::move(lines)},
             {"detail", std::move(detail)}};
  queue_pending_event(shop, "sale:" + request, kCheckoutKind, event);
}

void capture_expense(db::Connection& shop, const json& payload) {
  if (!payload_field(payload, "request").is_string()) {
    throw Refusal("Identifiant de dépense absent");
  }
  const std::string request = trimmed_text(payload, "request");
  db::Statement st = shop.query(
      "SELECT ts, category, amount, note, author FROM expenses WHERE request=?", request);
  if (!st.step()) return;
  json event{{"request", request},    {"ts", st.int64(0)},  {"category", st.text(1)},
             {"amount", st.int64(2)}, {"note", st.text(3)}, {"author", st.text(4)}};
  queue_pending_event(shop, "exp:" + request, kExpenseKind, event);
}

std::optional<std::int64_t> captured_product_id(db::Connection& shop, const std::string& op,
                                                const json& payload) {
  if (op == kCreation) {
    // The catalogue stores the sku trimmed and in capitals.
    const std::string sku = upper_unicode(trimmed_text(payload, "sku"));
    db::Statement st = shop.query("SELECT id FROM products WHERE sku=?", sku);
    if (!st.step()) return std::nullopt;
    return st.int64(0);
  }
  auto id = json_int64(payload_field(payload, "id"));
  if (!id || *id < 0) return std::nullopt;
  return id;
}

void capture_product(db::Connection& shop, const std::string& op, const json& payload,
                     const std::optional<std::string>& old_sku) {
  const std::string request = trimmed_text(payload, "request");
  auto id = captured_product_id(shop, op, payload);
  if (!id) return;
  auto snapshot = product_snapshot(shop, *id, old_sku);
  if (!snapshot) return;

  json journal = nullptr;
  if (!request.empty()) {
    db::Statement st = shop.query(
        "SELECT request, ts, kind, delta, balance, held, reason, doc, author, cost FROM journal "
        "WHERE request=?",
        request);
    if (st.step()) journal = journal_row_object(st);
  }

  // The change of the stock totals, which the other devices add to theirs (stock_ledger.hpp).
  const StockDelta delta = follow_local_stock(shop, *id);
  json& product = *snapshot;
  product["op"] = op;
  product["qty_delta"] = delta.qty;
  product["held_delta"] = delta.held;

  const std::string suffix = request.empty() ? new_event_id() : request;
  json event{{"product", std::move(product)}, {"journal", std::move(journal)}};
  queue_pending_event(shop, "prod:" + std::to_string(*id) + ":" + suffix, kProductStateKind, event);
}

}  // namespace

void capture_local_op_event(db::Connection& shop, const json& payload,
                            const std::optional<std::string>& old_sku) {
  const std::string op = trimmed_text(payload, "op");
  if (op == kCheckoutKind) {
    capture_sale(shop, payload);
  } else if (op == kExpenseKind) {
    capture_expense(shop, payload);
  } else if (is_stock_kind(op)) {
    capture_product(shop, op, payload, old_sku);
  } else {
    throw Refusal("Opération non prise en charge");
  }
}

void queue_pending_event(db::Connection& shop, const std::string& event_id, const std::string& kind,
                         const json& payload) {
  shop.execute(
      "INSERT INTO sync_pending(event_id,kind,payload) VALUES(?,?,?) ON CONFLICT(event_id) DO "
      "NOTHING",
      event_id, kind, payload.dump());
}

std::optional<std::string> product_sku_by_id(db::Connection& shop, const json& payload) {
  const json& op = payload_field(payload, "op");
  if (!op.is_string() || op.get_ref<const std::string&>() != kModification) return std::nullopt;
  auto id = json_int64(payload_field(payload, "id"));
  if (!id) return std::nullopt;
  try {
    db::Statement st = shop.query("SELECT sku FROM products WHERE id=?", *id);
    if (!st.step()) return std::nullopt;
    return st.text(0);
  } catch (const std::exception&) {
    // Asked before the edit runs: the edit meets the same store and reports the failure itself.
    return std::nullopt;
  }
}

std::optional<json> product_snapshot(db::Connection& shop, std::int64_t product,
                                     const std::optional<std::string>& old_sku) {
  db::Statement st = shop.query(
      "SELECT p.sku, p.name, p.category, p.unit, p.cost, p.price, p.threshold, p.qty, "
      "p.reserved, p.archived<>0, "
      "coalesce((SELECT code FROM label_codes WHERE product=p.id),''), "
      "coalesce((SELECT group_concat(code,', ') FROM codes WHERE product=p.id AND code<>p.sku),'') "
      "FROM products p WHERE p.id=?",
      product);
  if (!st.step()) return std::nullopt;
  return json{{"sku", st.text(0)},       {"old_sku", old_sku ? json(*old_sku) : json(nullptr)},
              {"name", st.text(1)},      {"category", st.text(2)},
              {"unit", st.text(3)},      {"cost", st.int64(4)},
              {"price", st.int64(5)},    {"threshold", st.int64(6)},
              {"qty", st.int64(7)},      {"reserved", st.int64(8)},
              {"archived", st.int64(9)}, {"label_code", st.text(10)},
              {"codes", st.text(11)}};
}

json journal_row_object(const db::Statement& row) {
  return json{{"request", row.text(0)}, {"ts", row.int64(1)},      {"kind", row.text(2)},
              {"delta", row.int64(3)},  {"balance", row.int64(4)}, {"held", row.int64(5)},
              {"reason", row.text(6)},  {"doc", row.text(7)},      {"author", row.text(8)},
              {"cost", row.int64(9)}};
}

std::string new_event_id() {
  return hex_lower(random_bytes(kEventIdRandomBytes));
}

}  // namespace kuv::unified
