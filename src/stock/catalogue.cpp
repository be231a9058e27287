/*
 * Applies one stock or catalogue operation to a product inside a single transaction, and keeps the
 * history of its former skus and prices. The operation is worked out on an in-memory change that
 * starts from the stored quantities; catalogue fields and codes are written along the way, and the
 * last step stores the quantities and copies the resulting row into the journal. The journal
 * therefore depends on the product row being up to date first. A refusal is thrown before the
 * commit is reached.
 */
#include "stock/catalogue.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "labels/labels.hpp"
#include "stock/db.hpp"
#include "stock/errors.hpp"
#include "stock/readers.hpp"
#include "stock/text.hpp"
#include "unified/capture.hpp"

namespace kuv {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxCodeBytes = 80;
constexpr std::int64_t kQtyLimit = 1'000'000'000;

const char* const kCreation = "Création";
const char* const kModification = "Modification";
const char* const kArchivage = "Archivage";
const char* const kReactivation = "Réactivation";
const char* const kReception = "Réception";
const char* const kInventaire = "Inventaire";

// The product as the write step will leave it, next to the quantity it had before the op.
struct Change {
  // Stays 0 for a creation until the product row is inserted.
  std::int64_t id = 0;
  // Subtracted from the new quantity to give the journal's delta.
  std::int64_t old_qty = 0;
  std::int64_t qty = 0;
  std::int64_t reserved = 0;
  bool archived = false;
  std::string reason;
};

bool is_move_out(const std::string& kind) {
  return kind == "Vente" || kind == "Perte" || kind == "Casse" || kind == "Sortie" ||
         kind == "Retour fournisseur";
}

// The request text identifies one operation, so finding it in the journal means the operation was
// already applied.
bool journal_has_request(db::Connection& conn, const std::string& request) {
  return conn.query("SELECT 1 FROM journal WHERE request=?", request).step();
}

// A missing revision is refused like a stale one. Each applied operation adds one to the stored
// revision, so a page that loaded revision 4 can no longer write once another operation has made
// it 5.
void check_rev(const json& payload, std::int64_t stored) {
  auto rev = json_int64(payload_field(payload, "rev"));
  if (!rev || *rev != stored) throw Refusal("Fiche modifiée ailleurs. Actualisez la page.");
}

void apply_reception(db::Connection& conn, const json& payload, std::int64_t id,
                     const std::string& doc) {
  if (doc.empty()) throw Refusal("Numéro de bon requis.");
  // The caller has already put the number in capitals, so "bl-12" and "BL-12" count as the same
  // slip. The same number remains usable for another product.
  if (conn.query("SELECT 1 FROM journal WHERE product=? AND kind=? AND doc=?", id, kReception, doc)
          .step()) {
    throw Refusal("Bon déjà enregistré pour cet article.");
  }
  // Without a purchase cost the product keeps its present one; an explicit zero is refused.
  if (!payload_field(payload, "purchaseCost").is_null()) {
    std::int64_t cost = read_int_field(payload, "purchaseCost");
    if (cost == 0) throw Refusal("Coût d’achat obligatoire.");
    // Set before the journal row is written, so that the row carries the new cost.
    conn.execute("UPDATE products SET cost=? WHERE id=?", cost, id);
  }
}

void move(db::Connection& conn, const json& payload, const std::string& kind,
          const std::string& doc, Change& change) {
  std::int64_t n = read_int_field(payload, "qty");
  // Zero is meaningful only for a count, which may find an empty shelf.
  if (n == 0 && kind != kInventaire) throw Refusal("Quantité positive requise.");
  if (change.reason.empty()) throw Refusal("Précisez le motif ou le fournisseur.");

  if (is_move_out(kind)) {
    change.qty -= n;
  } else if (kind == "Entrée") {
    change.qty += n;
  } else if (kind == kReception) {
    apply_reception(conn, payload, change.id, doc);
    change.qty += n;
  } else if (kind == kInventaire) {
    // A count replaces the quantity instead of adding to it: 12 in stock and 9 counted gives a
    // journal delta of -3.
    change.qty = n;
  } else if (kind == "Réservation") {
    change.reserved += n;
  } else if (kind == "Libération") {
    change.reserved -= n;
  } else {
    throw Refusal("Opération inconnue.");
  }

  // Reserved stock between zero and the quantity also rules out a negative quantity. With 5 in
  // stock and 2 reserved, taking out 4 leaves 1, less than the 2 held, and is refused.
  if (change.reserved < 0 || change.reserved > change.qty || change.qty >= kQtyLimit) {
    throw Refusal("Quantité impossible. Vérifiez le disponible et les réservations.");
  }
}

// The sku first, then each distinct piece of the typed list, all in capitals.
std::vector<std::string> code_list(const std::string& sku, const std::string& typed) {
  std::vector<std::string> codes{sku};
  std::size_t start = 0;
  // With the sku "X", the typed list "a1, b2,,A1" gives X, A1, B2: empty pieces and repeats are
  // dropped.
  while (start <= typed.size()) {
    std::size_t comma = typed.find(',', start);
    if (comma == std::string::npos) comma = typed.size();
    std::string piece =
        upper_unicode(trim_unicode(std::string_view(typed).substr(start, comma - start)));
    if (!piece.empty() && std::find(codes.begin(), codes.end(), piece) == codes.end()) {
      codes.push_back(std::move(piece));
    }
    start = comma + 1;
  }
  return codes;
}

void edit_catalogue(db::Connection& conn, const json& payload, const std::string& kind,
                    Change& change) {
  std::string sku = upper_unicode(read_required_text_field(payload, "sku"));
  std::string name = read_required_text_field(payload, "name");
  std::string category = read_text_field(payload, "category");
  std::string unit = read_required_text_field(payload, "unit");
  std::int64_t cost = read_int_field(payload, "cost");
  std::int64_t price = read_int_field(payload, "price");
  std::int64_t threshold = read_int_field(payload, "threshold");

  std::vector<std::string> codes = code_list(sku, read_text_field(payload, "codes"));
  bool too_long = std::any_of(codes.begin(), codes.end(),
                              [](const std::string& code) { return code.size() > kMaxCodeBytes; });
  // A comma separates codes in the typed list, so a sku may not contain one. The length is counted
  // in bytes, so an accented letter in UTF-8 takes more than one.
  if (sku.find(',') != std::string::npos || too_long) throw Refusal("Référence ou code invalide.");

  if (kind == kModification) {
    // The page may not show the internal label code; the product keeps it all the same.
    if (auto label = label_code_of(conn, change.id)) {
      if (std::find(codes.begin(), codes.end(), *label) == codes.end()) codes.push_back(*label);
    }
    // The codes go before the check below, which would otherwise refuse the product's own
    // unchanged codes as already used.
    delete_product_codes(conn, change.id);
  }

  for (const auto& code : codes) {
    if (conn.query("SELECT 1 FROM codes WHERE code=?", code).step()) {
      throw Refusal("Référence ou code-barres déjà utilisé : " + code);
    }
  }

  if (kind == kCreation) {
    std::int64_t n = read_int_field(payload, "qty");
    conn.execute(
        "INSERT INTO products(sku,name,category,unit,cost,price,threshold,qty) "
        "VALUES(?,?,?,?,?,?,?,?)",
        sku, name, category, unit, cost, price, threshold, n);
    // Read before the codes are inserted, since a later insert can change the last row id.
    change.id = conn.last_insert_rowid();
    change.old_qty = 0;
    change.qty = n;
    change.reserved = 0;
    change.archived = false;
    change.reason = "Stock initial";
  } else {
    // The query finds a row only if the unit is unchanged. Another unit would give the quantity in
    // stock a different meaning.
    if (change.qty >= 1 &&
        !conn.query("SELECT 1 FROM products WHERE id=? AND unit=?", change.id, unit).step()) {
      throw Refusal("Unité verrouillée tant que le stock est positif.");
    }
    // Must precede the update, because it copies the old sku and price from the product row.
    remember_catalogue_entry(conn, change.id);
    conn.execute(
        "UPDATE products SET sku=?,name=?,category=?,unit=?,cost=?,price=?,threshold=? WHERE id=?",
        sku, name, category, unit, cost, price, threshold, change.id);
    change.reason = "Fiche actualisée · prix " + std::to_string(price) + " F · seuil " +
                    std::to_string(threshold);
  }

  for (const auto& code : codes) {
    conn.execute("INSERT INTO codes(code,product) VALUES(?,?)", code, change.id);
  }
}

void write_change(db::Connection& conn, const std::string& request, const std::string& kind,
                  const std::string& doc, const std::string& author, const Change& change) {
  // The update comes first because the journal insert reads the row back: the balance and held
  // figures are the new ones, and the delta is the new quantity minus the old.
  conn.execute("UPDATE products SET qty=?,reserved=?,archived=?,rev=rev+1 WHERE id=?", change.qty,
               change.reserved, change.archived ? 1 : 0, change.id);
  conn.execute(
      "INSERT INTO journal(request,product,sku,name,unit,kind,delta,balance,held,reason,doc,"
      "author,cost) SELECT ?,id,sku,name,unit,?,qty-?,qty,reserved,?,?,?,cost FROM products "
      "WHERE id=?",
      request, kind, change.old_qty, change.reason, doc, author, change.id);
}

}  // namespace

ProductStock load_product_stock(db::Connection& conn, std::int64_t id) {
  db::Statement st = conn.query("SELECT qty,reserved,archived,rev FROM products WHERE id=?", id);
  if (!st.step()) db::fail_no_row();
  return ProductStock{st.int64(0), st.int64(1), st.int64(2) != 0, st.int64(3)};
}

void delete_product_codes(db::Connection& conn, std::int64_t id) {
  conn.execute("DELETE FROM codes WHERE product=?", id);
}

// A row that conflicts with a uniqueness rule of the history table is skipped without an error.
void remember_catalogue_entry(db::Connection& conn, std::int64_t product) {
  conn.execute(
      "INSERT OR IGNORE INTO catalogue_history(product, sku, price) SELECT id, sku, price FROM "
      "products WHERE id=? AND sku IS NOT NULL AND price IS NOT NULL",
      product);
}

// The price column holds what the product sold at; a sku learnt from elsewhere comes with none,
// and -1 is no price a till sells at.
void remember_former_sku(db::Connection& conn, std::int64_t product, const std::string& sku) {
  conn.execute("INSERT OR IGNORE INTO catalogue_history(product, sku, price) VALUES(?,?,-1)",
               product, sku);
}

// Products that still carry this sku are left out. If several gave it up, the one recorded last
// wins.
std::optional<std::int64_t> product_formerly_named(db::Connection& conn, const std::string& sku) {
  db::Statement st = conn.query(
      "SELECT h.product FROM catalogue_history h JOIN products p ON p.id=h.product WHERE h.sku=? "
      "AND p.sku IS NOT h.sku ORDER BY h.rowid DESC LIMIT 1",
      sku);
  if (!st.step()) return std::nullopt;
  return st.int64(0);
}

// Each sku appears once, the most recently recorded first, without the one the product has now.
std::vector<std::string> former_skus(db::Connection& conn, std::int64_t product) {
  std::vector<std::string> skus;
  db::Statement st = conn.query(
      "SELECT h.sku FROM catalogue_history h JOIN products p ON p.id=h.product WHERE h.product=? "
      "AND h.sku IS NOT p.sku GROUP BY h.sku ORDER BY max(h.rowid) DESC",
      product);
  while (st.step()) skus.push_back(st.text(0));
  return skus;
}

// Matches either the present price or one in the history.
bool price_was_carried(db::Connection& conn, std::int64_t product, std::int64_t price) {
  return conn
      .query(
          "SELECT 1 FROM products WHERE id=?1 AND price=?2 UNION ALL SELECT 1 FROM "
          "catalogue_history WHERE product=?1 AND price=?2",
          product, price)
      .step();
}

void apply_stock_op(db::Connection& conn, const json& payload, const std::string& author) {
  db::Transaction tx(conn);

  std::string request = read_required_text_field(payload, "request");
  // A repeated request returns quietly with nothing changed, so sending it again cannot move the
  // stock twice.
  if (journal_has_request(conn, request)) return;

  std::string kind = read_required_text_field(payload, "op");
  // Taken before anything changes: the event of an edit names the sku the other devices know.
  const std::optional<std::string> old_sku = unified::product_sku_by_id(conn, payload);
  Change change;
  change.id = json_int64(payload_field(payload, "id")).value_or(0);

  if (kind != kCreation) {
    ProductStock stored = load_product_stock(conn, change.id);
    check_rev(payload, stored.rev);
    if (stored.archived && kind != kReactivation) throw Refusal("Article archivé.");
    change.old_qty = change.qty = stored.qty;
    change.reserved = stored.reserved;
    change.archived = stored.archived;
  }

  // A creation or an edit replaces this reason with its own text; a stock movement requires it.
  change.reason = read_text_field(payload, "reason");
  std::string doc = upper_unicode(read_text_field(payload, "doc"));

  // Reactivating a product that is not archived falls through to the movement step, which refuses
  // it.
  if (kind == kReactivation && change.archived) {
    change.archived = false;
  } else if (kind == kArchivage) {
    if (change.qty != 0) throw Refusal("Le stock doit être nul avant archivage.");
    change.archived = true;
  } else if (kind == kCreation || kind == kModification) {
    edit_catalogue(conn, payload, kind, change);
  } else {
    move(conn, payload, kind, doc, change);
  }

  write_change(conn, request, kind, doc, author, change);
  // Captured before the commit, so a failure here also keeps the stock change from being
  // committed.
  unified::capture_local_op_event(conn, payload, old_sku);
  tx.commit();
}

}  // namespace kuv
