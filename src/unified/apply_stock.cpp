// The stock kinds of the applier: `product_state`, the whole state of one product after a
// catalogue or stock operation on another device, and `peer_stock`, plain quantity changes by
// sku.

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <tuple>
#include <vector>

#include "stock/readers.hpp"
#include "unified/remote_event.hpp"

namespace kuv::unified {

using nlohmann::json;

namespace {

// Moves change this device's own quantities by what the operation did; kept kinds touch the
// catalogue fields only; every other kind (Création, Inventaire, unknown) sets the sender's state.
constexpr std::array<std::string_view, 9> kMoveKinds = {
    "Vente",      "Perte",       "Casse",
    "Sortie",     "Entrée",      "Réception",
    "Libération", "Réservation", "Retour fournisseur"};
constexpr std::array<std::string_view, 4> kKeepKinds = {"Archivage", "Code-barres", "Modification",
                                                        "Réactivation"};

enum class OperationClass { kMove, kKeep, kState };

OperationClass operation_class(const std::optional<std::string>& kind) {
  if (!kind) return OperationClass::kState;
  if (std::find(kMoveKinds.begin(), kMoveKinds.end(), *kind) != kMoveKinds.end()) {
    return OperationClass::kMove;
  }
  if (std::find(kKeepKinds.begin(), kKeepKinds.end(), *kind) != kKeepKinds.end()) {
    return OperationClass::kKeep;
  }
  return OperationClass::kState;
}

std::int64_t add_saturated(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::int64_t non_negative(std::optional<std::int64_t> value) {
  return std::max<std::int64_t>(value.value_or(0), 0);
}

// The payload's `product` as this device reads it.
struct Snapshot {
  std::string sku;
  std::optional<std::string> old_sku;
  std::string name;
  std::string category;
  std::string unit;
  std::int64_t cost = 0;
  std::int64_t price = 0;
  std::int64_t threshold = 0;
  std::int64_t qty = 0;
  std::int64_t reserved = 0;
  bool archived = false;
  std::string label_code;
  std::string codes;
  std::optional<std::string> op;
  std::optional<std::int64_t> qty_delta;
  std::int64_t held_delta = 0;
};

Snapshot read_snapshot(const json& payload, bool owner) {
  const json& product = payload_field(payload, "product");
  const json& journal = payload_field(payload, "journal");
  Snapshot s;
  s.sku = field_trimmed(product, "sku").value_or("");
  s.old_sku = field_trimmed(product, "old_sku");
  if (s.old_sku && s.old_sku->empty()) s.old_sku.reset();
  s.name = field_text(product, "name").value_or(s.sku);
  s.category = field_text(product, "category").value_or("");
  s.unit = field_text(product, "unit").value_or("u");
  // Costs are the owner's figures; a cashier's device never learns them.
  s.cost = owner ? non_negative(field_int(product, "cost")) : 0;
  s.price = non_negative(field_int(product, "price"));
  s.threshold = non_negative(field_int(product, "threshold"));
  s.qty = std::min(non_negative(field_int(product, "qty")), kMaxAmount);
  s.reserved = std::clamp<std::int64_t>(field_int(product, "reserved").value_or(0), 0, s.qty);
  const json& archived = payload_field(product, "archived");
  s.archived = archived.is_number_integer() && archived != 0;
  s.label_code = field_trimmed(product, "label_code").value_or("");
  s.codes = field_text(product, "codes").value_or("");
  s.op = field_text(product, "op");
  if (!s.op) s.op = field_text(journal, "kind");
  s.qty_delta = field_int(product, "qty_delta");
  if (!s.qty_delta) s.qty_delta = field_int(journal, "delta");
  s.held_delta = field_int(product, "held_delta").value_or(0);
  return s;
}

struct LocalProduct {
  std::int64_t id = 0;
  std::string sku;
  std::int64_t qty = 0;
  std::int64_t reserved = 0;
};

std::optional<LocalProduct> product_by_sku(db::Connection& shop, const std::string& sku) {
  db::Statement st = shop.query("SELECT id, sku, qty, reserved FROM products WHERE sku=?", sku);
  if (!st.step()) return std::nullopt;
  return LocalProduct{st.int64(0), st.text(1), st.int64(2), st.int64(3)};
}

// Quantity and reservation to write on an existing product. The reservation comes first, and the
// quantity never falls below it.
std::pair<std::int64_t, std::int64_t> quantities(const Snapshot& s, const LocalProduct& local) {
  switch (operation_class(s.op)) {
    case OperationClass::kMove: {
      const std::int64_t reserved =
          std::clamp<std::int64_t>(add_saturated(local.reserved, s.held_delta), 0, kMaxAmount);
      const std::int64_t qty = std::clamp<std::int64_t>(
          add_saturated(local.qty, s.qty_delta.value_or(0)), reserved, kMaxAmount);
      return {qty, reserved};
    }
    case OperationClass::kKeep:
      return {local.qty,
              std::clamp<std::int64_t>(local.reserved, 0, std::max<std::int64_t>(local.qty, 0))};
    case OperationClass::kState:
      break;
  }
  return {s.qty, s.reserved};
}

void add_code(std::vector<std::string>& codes, const std::string& code) {
  if (code.empty()) return;
  if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
}

// The sku written, then the sender's other codes, each once.
std::vector<std::string> code_list(const std::string& sku, const std::string& joined) {
  std::vector<std::string> codes{sku};
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t comma = joined.find(',', start);
    if (comma == std::string::npos) comma = joined.size();
    add_code(codes, trim_text(std::string_view(joined).substr(start, comma - start)));
    start = comma + 1;
  }
  return codes;
}

// A label code that another product already holds stays with it; this product then keeps its
// own label code among its codes.
void apply_label_code(db::Connection& shop, std::int64_t product, const std::string& label_code,
                      std::vector<std::string>& codes) {
  if (label_code.empty()) return;
  const bool taken = shop.query(
                             "SELECT 1 FROM label_codes WHERE code=? AND product<>? UNION ALL "
                             "SELECT 1 FROM codes WHERE code=? AND product<>?",
                             label_code, product, label_code, product)
                         .step();
  if (taken) {
    db::Statement st = shop.query("SELECT code FROM label_codes WHERE product=?", product);
    if (st.step()) add_code(codes, st.text(0));
    return;
  }
  add_code(codes, label_code);
  shop.execute("INSERT OR REPLACE INTO label_codes(product, code) VALUES(?,?)", product,
               label_code);
}

// The sender's journal row, on an owner's device. Besides its request, a receipt row is unique
// per product and delivery note; two devices that booked the same note keep the first row here
// rather than failing every later receive.
void copy_journal_row(db::Connection& shop, const RemoteEvent& event, const Snapshot& s,
                      std::int64_t product, const std::string& sku, std::int64_t balance,
                      std::int64_t held) {
  const json& journal = payload_field(*event.payload, "journal");
  if (!journal.is_object()) return;
  shop.execute(
      "INSERT INTO journal(request, ts, product, sku, name, unit, kind, delta, balance, held, "
      "reason, doc, author, cost) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT DO NOTHING",
      field_text(journal, "request").value_or(event.id),
      field_int(journal, "ts").value_or(event.ts), product, sku, s.name, s.unit,
      field_text(journal, "kind").value_or("Modification"), field_int(journal, "delta").value_or(0),
      balance, held, field_text(journal, "reason").value_or(""),
      field_text(journal, "doc").value_or(""), event.author,
      field_int(journal, "cost").value_or(s.cost));
}

}  // namespace

ApplyOutcome apply_product_state(db::Connection& shop, bool owner, const RemoteEvent& event) {
  const Snapshot s = read_snapshot(*event.payload, owner);
  if (s.sku.empty()) return ApplyOutcome::kUnchanged;

  std::optional<LocalProduct> local;
  if (s.old_sku) local = product_by_sku(shop, *s.old_sku);
  if (!local) local = product_by_sku(shop, s.sku);

  std::int64_t id = 0;
  std::string sku = s.sku;
  std::int64_t qty = s.qty;
  std::int64_t reserved = s.reserved;
  if (!local) {
    shop.execute(
        "INSERT INTO products(sku, name, category, unit, cost, price, threshold, qty, reserved, "
        "archived) VALUES(?,?,?,?,?,?,?,?,?,?)",
        s.sku, s.name, s.category, s.unit, s.cost, s.price, s.threshold, s.qty, s.reserved,
        s.archived && s.qty == 0 ? 1 : 0);
    id = shop.last_insert_rowid();
  } else {
    id = local->id;
    // A sku that another product holds here keeps this one under its own sku.
    if (s.sku != local->sku &&
        shop.query("SELECT 1 FROM products WHERE sku=? AND id<>?", s.sku, id).step()) {
      sku = local->sku;
    }
    std::tie(qty, reserved) = quantities(s, *local);
    shop.execute(
        "UPDATE products SET sku=?, name=?, category=?, unit=?, cost=CASE WHEN ? THEN ? ELSE cost "
        "END, price=?, threshold=?, qty=?, reserved=?, archived=?, rev=rev+1 WHERE id=?",
        sku, s.name, s.category, s.unit, owner ? 1 : 0, s.cost, s.price, s.threshold, qty, reserved,
        s.archived && qty == 0 ? 1 : 0, id);
    shop.execute("DELETE FROM codes WHERE product=?", id);
  }

  std::vector<std::string> codes = code_list(sku, s.codes);
  apply_label_code(shop, id, s.label_code, codes);
  for (const std::string& code : codes) {
    shop.execute("INSERT OR IGNORE INTO codes(code, product) VALUES(?,?)", code, id);
  }
  if (owner) copy_journal_row(shop, event, s, id, sku, qty, reserved);
  return ApplyOutcome::kChanged;
}

ApplyOutcome apply_peer_stock(db::Connection& shop, const RemoteEvent& event) {
  const json& lines = payload_field(*event.payload, "lines");
  if (!lines.is_array()) return ApplyOutcome::kUnchanged;
  std::vector<std::pair<std::string, std::int64_t>> changes;
  for (const json& line : lines) {
    const std::string sku = field_trimmed(line, "sku").value_or("");
    const std::int64_t delta = field_int(line, "delta").value_or(0);
    if (!sku.empty() && delta != 0) changes.emplace_back(sku, delta);
  }
  for (const auto& [sku, delta] : changes) {
    if (!shop.query("SELECT 1 FROM products WHERE sku=?", sku).step()) {
      return ApplyOutcome::kDeferred;
    }
  }
  bool touched = false;
  for (const auto& [sku, delta] : changes) {
    touched |= shop.execute(
                   "UPDATE products SET qty = MAX(reserved, MIN(999999999, qty + ?)), "
                   "rev = rev + 1 WHERE sku = ?",
                   delta, sku) > 0;
  }
  return touched ? ApplyOutcome::kChanged : ApplyOutcome::kUnchanged;
}

}  // namespace kuv::unified
