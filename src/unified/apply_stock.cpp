// The stock kinds of the applier: `product_state`, the whole state of one product after a
// catalogue or stock operation on another device, and `peer_stock`, plain quantity changes by
// sku.

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "stock/catalogue.hpp"
#include "stock/readers.hpp"
#include "unified/remote_event.hpp"
#include "unified/stock_ledger.hpp"

namespace kuv::unified {

using nlohmann::json;

namespace {

constexpr std::string_view kCreation = "Création";

// Kept kinds touch the catalogue fields only. Every other kind (the moves, a count, a creation,
// a restock) is applied as the change of the totals it carries: a count brings what it counted
// where it was counted, and a second creation of a sku adds its stock to the first.
constexpr std::array<std::string_view, 4> kKeepKinds = {"Archivage", "Code-barres", "Modification",
                                                        "Réactivation"};

bool keeps_stock(const std::optional<std::string>& kind) {
  return kind && std::find(kKeepKinds.begin(), kKeepKinds.end(), *kind) != kKeepKinds.end();
}

std::int64_t non_negative(std::optional<std::int64_t> value) {
  return std::max<std::int64_t>(value.value_or(0), 0);
}

// The payload's `product` as this device reads it.
struct Snapshot {
  std::string sku;
  std::optional<std::string> old_sku;
  std::vector<std::string> former_skus;  // the sender's earlier skus of the product
  std::string name;
  std::string category;
  std::string unit;
  std::int64_t cost = 0;
  std::int64_t price = 0;
  std::int64_t threshold = 0;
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
  const json& former = payload_field(product, "former_skus");
  if (former.is_array()) {
    for (const json& sku : former) {
      if (!sku.is_string()) continue;
      std::string trimmed = trim_text(sku.get_ref<const std::string&>());
      if (!trimmed.empty()) s.former_skus.push_back(std::move(trimmed));
    }
  }
  s.name = field_text(product, "name").value_or(s.sku);
  s.category = field_text(product, "category").value_or("");
  s.unit = field_text(product, "unit").value_or("u");
  // Costs are the owner's figures; a cashier's device never learns them.
  s.cost = owner ? non_negative(field_int(product, "cost")) : 0;
  s.price = non_negative(field_int(product, "price"));
  s.threshold = non_negative(field_int(product, "threshold"));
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
  std::string name;
  std::string unit;
  // Found by a sku it carried before: the sender has not heard of the edits made since, so its
  // catalogue fields are older than ours and only its stock change applies.
  bool behind = false;
};

std::optional<LocalProduct> product_by_id(db::Connection& shop, std::int64_t id) {
  db::Statement st = shop.query("SELECT id, sku, name, unit FROM products WHERE id=?", id);
  if (!st.step()) return std::nullopt;
  return LocalProduct{st.int64(0), st.text(1), st.text(2), st.text(3)};
}

std::optional<LocalProduct> product_by_sku(db::Connection& shop, const std::string& sku) {
  db::Statement st = shop.query("SELECT id FROM products WHERE sku=?", sku);
  if (!st.step()) return std::nullopt;
  return product_by_id(shop, st.int64(0));
}

// The product the snapshot speaks of: by the sku it had before this edit, by its sku, by a sku
// the sender knew it under before; else, the sender being behind, by a sku it carried here.
std::optional<LocalProduct> find_product(db::Connection& shop, const Snapshot& s) {
  std::optional<LocalProduct> local;
  if (s.old_sku) local = product_by_sku(shop, *s.old_sku);
  if (!local) local = product_by_sku(shop, s.sku);
  for (auto former = s.former_skus.begin(); !local && former != s.former_skus.end(); ++former) {
    local = product_by_sku(shop, *former);
  }
  // A creation is a product of its own, even under a sku that another one gave up.
  if (local || s.op == kCreation) return local;
  if (const std::optional<std::int64_t> id = product_formerly_named(shop, s.sku)) {
    local = product_by_id(shop, *id);
    if (local) local->behind = true;
  }
  return local;
}

// The change of the totals the event carries.
StockDelta carried_delta(const Snapshot& s) {
  if (keeps_stock(s.op)) return {};
  return StockDelta{s.qty_delta.value_or(0), s.held_delta};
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

// The sender's journal row, with the change made here: on each device the journal sums to its
// stock. A change with no row of the sender still gets one. Costs stay on owners' devices.
// Besides its request, a receipt row is unique per product and delivery note: when two devices
// booked the same note, the second change is still journaled, under the event's id and without
// the note.
void write_journal_row(db::Connection& shop, bool owner, const RemoteEvent& event,
                       const Snapshot& s, std::int64_t product, const std::string& sku,
                       const StockChange& change) {
  const json& journal = payload_field(*event.payload, "journal");
  const std::int64_t delta = change.qty_change();
  if (!journal.is_object() && delta == 0) return;
  const std::string kind =
      field_text(journal, "kind").value_or(s.op.value_or(std::string("Modification")));
  JournalEntry entry{.request = field_text(journal, "request").value_or(event.id),
                     .ts = field_int(journal, "ts").value_or(event.ts),
                     .product = product,
                     .sku = sku,
                     .name = s.name,
                     .unit = s.unit,
                     .kind = kind,
                     .delta = delta,
                     .levels = change.after,
                     .reason = field_text(journal, "reason").value_or(""),
                     .doc = field_text(journal, "doc").value_or(""),
                     .author = event.author,
                     .cost = owner ? field_int(journal, "cost").value_or(s.cost) : 0};
  if (!write_journal_entry(shop, entry) && delta != 0) {
    entry.request = "sync:" + event.id;
    entry.doc.clear();
    write_journal_entry(shop, entry);
  }
}

}  // namespace

ApplyOutcome apply_product_state(db::Connection& shop, bool owner, const RemoteEvent& event) {
  Snapshot s = read_snapshot(*event.payload, owner);
  if (s.sku.empty()) return ApplyOutcome::kUnchanged;

  const std::optional<LocalProduct> local = find_product(shop, s);
  std::int64_t id = 0;
  std::string sku = s.sku;
  if (!local) {
    // Its stock comes in as changes, this event's first: the creation elsewhere brings its own.
    shop.execute(
        "INSERT INTO products(sku, name, category, unit, cost, price, threshold, qty, reserved, "
        "archived) VALUES(?,?,?,?,?,?,?,0,0,0)",
        s.sku, s.name, s.category, s.unit, s.cost, s.price, s.threshold);
    id = shop.last_insert_rowid();
  } else if (local->behind) {
    id = local->id;
    sku = local->sku;
    s.name = local->name;
    s.unit = local->unit;
  } else {
    id = local->id;
    // A sku that another product holds here keeps this one under its own sku.
    if (s.sku != local->sku &&
        shop.query("SELECT 1 FROM products WHERE sku=? AND id<>?", s.sku, id).step()) {
      sku = local->sku;
    }
    remember_catalogue_entry(shop, id);
    shop.execute("DELETE FROM codes WHERE product=?", id);
  }
  for (const std::string& former : s.former_skus) {
    if (former != sku) remember_former_sku(shop, id, former);
  }
  const StockChange change = apply_stock_delta(shop, id, carried_delta(s));
  if (!local || !local->behind) {
    shop.execute(
        "UPDATE products SET sku=?, name=?, category=?, unit=?, cost=CASE WHEN ? THEN ? ELSE cost "
        "END, price=?, threshold=?, archived=?, rev=rev+1 WHERE id=?",
        sku, s.name, s.category, s.unit, owner ? 1 : 0, s.cost, s.price, s.threshold,
        s.archived && change.after.qty == 0 ? 1 : 0, id);
    std::vector<std::string> codes = code_list(sku, s.codes);
    apply_label_code(shop, id, s.label_code, codes);
    for (const std::string& code : codes) {
      shop.execute("INSERT OR IGNORE INTO codes(code, product) VALUES(?,?)", code, id);
    }
  }
  write_journal_row(shop, owner, event, s, id, sku, change);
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
  // Lines naming one product move its totals one after the other; the journal records once what
  // the stock shown did in all.
  struct ProductChange {
    std::int64_t id = 0;
    std::string sku;
    std::string name;
    std::string unit;
    StockChange change;
  };
  std::vector<ProductChange> moved;
  for (const auto& [sku, delta] : changes) {
    std::int64_t id = 0;
    std::string name;
    std::string unit;
    {
      db::Statement st = shop.query("SELECT id, name, unit FROM products WHERE sku=?", sku);
      if (!st.step()) continue;
      id = st.int64(0);
      name = st.text(1);
      unit = st.text(2);
    }
    const StockChange change = apply_stock_delta(shop, id, StockDelta{delta, 0});
    auto known = std::find_if(moved.begin(), moved.end(),
                              [&](const ProductChange& p) { return p.id == id; });
    if (known == moved.end()) {
      moved.push_back(ProductChange{id, sku, name, unit, change});
    } else {
      known->change.after = change.after;
    }
  }
  for (const ProductChange& p : moved) {
    write_journal_entry(shop, JournalEntry{.request = "peer:" + event.id + ":" + p.sku,
                                           .ts = event.ts,
                                           .product = p.id,
                                           .sku = p.sku,
                                           .name = p.name,
                                           .unit = p.unit,
                                           .kind = "Inventaire",
                                           .delta = p.change.qty_change(),
                                           .levels = p.change.after,
                                           .reason = "",
                                           .doc = "",
                                           .author = event.author,
                                           .cost = 0});
  }
  const bool touched = !moved.empty();
  return touched ? ApplyOutcome::kChanged : ApplyOutcome::kUnchanged;
}

}  // namespace kuv::unified
