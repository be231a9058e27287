// The applier's frame and the kinds that carry baskets, sales, till sessions and money records.
// The stock kinds are in apply_stock.cpp.

#include <glib.h>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "stock/readers.hpp"
#include "stock/text.hpp"
#include "stock_pos/pos.hpp"
#include "unified/apply.hpp"
#include "unified/remote_event.hpp"
#include "unified/stock_ledger.hpp"

namespace kuv::unified {

using nlohmann::json;

namespace {

constexpr const char* kOwnerRole = "owner";
constexpr const char* kMobileMoney = "Mobile Money";
constexpr const char* kCredit = "Crédit";
constexpr const char* kDefaultSeller = "Caissier";
constexpr const char* kDefaultTillLogin = "caisse";
constexpr const char* kDefaultExpenseCategory = "Autre charge";
constexpr const char* kDefaultExpenseNote = "-";
constexpr glong kReferenceSuffixChars = 6;

bool is_filled(const std::optional<std::string>& text) {
  return text && !text->empty();
}

ApplyOutcome changed_if(bool touched) {
  return touched ? ApplyOutcome::kChanged : ApplyOutcome::kUnchanged;
}

// The id a single-row lookup by one text answers, if any.
std::optional<std::int64_t> lookup_id(db::Connection& shop, std::string_view sql,
                                      const std::string& key) {
  db::Statement st = shop.query(sql, key);
  if (!st.step()) return std::nullopt;
  return st.int64(0);
}

std::optional<std::int64_t> ticket_by_request(db::Connection& shop, const std::string& request) {
  return lookup_id(shop, "SELECT id FROM tickets WHERE request=?", request);
}

std::optional<std::int64_t> till_by_request(db::Connection& shop, const std::string& request) {
  return lookup_id(shop, "SELECT id FROM till_open WHERE request=?", request);
}

// The session's float plus the cash part of its Espèces and Mixte tickets, from this device's own
// tickets. The same figure as the local closing, summed here without SQL's overflow error.
std::int64_t expected_cash(db::Connection& shop, std::int64_t till) {
  std::int64_t expected = 0;
  {
    db::Statement st = shop.query("SELECT float FROM till_open WHERE id=?", till);
    if (st.step()) expected = st.int64(0);
  }
  db::Statement st = shop.query(
      "SELECT json_extract(detail,'$.total'),coalesce(json_extract(detail,'$.mobile'),0) FROM "
      "tickets WHERE json_extract(detail,'$.shift')=? AND json_extract(detail,'$.method') IN "
      "('Espèces','Mixte') AND json_extract(detail,'$.total') IS NOT NULL",
      till);
  while (st.step()) expected = add_saturated(expected, sub_saturated(st.int64(0), st.int64(1)));
  return expected;
}

// Whether the till session belongs to that login.
bool till_of(db::Connection& shop, std::int64_t till, const std::optional<std::string>& login) {
  return login && shop.query("SELECT 1 FROM till_open WHERE id=? AND login=?", till, *login).step();
}

// What a cashier cannot do at a till: a discount (it needs the owner's password), a sale on
// credit, a customer card.
bool beyond_a_cashier(const json& detail) {
  const auto non_zero = [](const json& object) {
    const json& discount = payload_field(object, "discount");
    return !discount.is_null() && discount != 0;
  };
  if (non_zero(detail) || field_text(detail, "method").value_or("") == kCredit) return true;
  for (const char* key : {"customer", "customerName", "customerPhone", "debt", "dueDate"}) {
    const json& value = payload_field(detail, key);
    if (!value.is_null() && value != "") return true;
  }
  const json& lines = payload_field(detail, "lines");
  return lines.is_array() && std::any_of(lines.begin(), lines.end(), non_zero);
}

// The first characters of a text, whole characters when it is valid UTF-8.
std::string leading_chars(const std::string& text, glong count) {
  if (!is_valid_utf8(text)) return text.substr(0, static_cast<std::size_t>(count));
  const char* end = g_utf8_offset_to_pointer(
      text.c_str(), std::min<glong>(count, g_utf8_strlen(text.c_str(), -1)));
  return std::string(text.c_str(), end);
}

bool reference_used(db::Connection& shop, const std::string& reference) {
  return shop.query("SELECT 1 FROM tickets WHERE json_extract(detail,'$.reference')=?", reference)
      .step();
}

// A cashier's till may only touch the baskets that cashier parked; a basket not parked here yet
// is the sender's own.
bool basket_of_another(db::Connection& shop, const RemoteEvent& event, const std::string& request) {
  if (event.from_owner) return false;
  db::Statement st =
      shop.query("SELECT json_extract(detail,'$.author') IS NOT ? FROM parked WHERE request=?",
                 event.author, request);
  return st.step() && st.int64(0) != 0;
}

ApplyOutcome apply_park(db::Connection& shop, const RemoteEvent& event) {
  const std::optional<std::string> request = field_text(*event.payload, "request");
  const json& sent = payload_field(*event.payload, "detail");
  if (!is_filled(request) || !sent.is_object() || basket_of_another(shop, event, *request)) {
    return ApplyOutcome::kUnchanged;
  }
  json detail = sent;
  detail["author"] = event.author;
  shop.execute("INSERT OR REPLACE INTO parked(request, detail) VALUES(?,?)", *request,
               detail.dump());
  return ApplyOutcome::kChanged;
}

ApplyOutcome apply_discard(db::Connection& shop, const RemoteEvent& event) {
  const std::optional<std::string> request = field_text(*event.payload, "request");
  if (!is_filled(request) || basket_of_another(shop, event, *request)) {
    return ApplyOutcome::kUnchanged;
  }
  // A basket parked by another device may lack either figure; the amount then counts it as 0
  // instead of a NULL that the column refuses.
  shop.execute(
      "INSERT INTO discarded(author, amount) SELECT ?, "
      "coalesce(json_extract(detail,'$.subtotal'),0)-coalesce(json_extract(detail,'$.discount'),0) "
      "FROM parked WHERE request=?",
      event.author, *request);
  return changed_if(shop.execute("DELETE FROM parked WHERE request=?", *request) > 0);
}

ApplyOutcome apply_repay(db::Connection& shop, const RemoteEvent& event) {
  const json& payload = *event.payload;
  const std::string request = field_text(payload, "request").value_or("");
  const std::string ticket_req = field_text(payload, "ticket_req").value_or("");
  const std::int64_t amount = field_int(payload, "amount").value_or(0);
  if (request.empty() || ticket_req.empty() || amount <= 0) return ApplyOutcome::kUnchanged;
  const std::optional<std::int64_t> ticket = ticket_by_request(shop, ticket_req);
  if (!ticket) return ApplyOutcome::kDeferred;
  return changed_if(shop.execute("INSERT INTO repayments(ticket, amount, ts, author, request) "
                                 "VALUES(?,?,?,?,?) ON CONFLICT(request) DO NOTHING",
                                 *ticket, amount, event.time(), event.author, request) > 0);
}

ApplyOutcome apply_refund(db::Connection& shop, const RemoteEvent& event) {
  const json& payload = *event.payload;
  const std::string request = field_text(payload, "request").value_or("");
  const std::string ticket_req = field_text(payload, "ticket_req").value_or("");
  const std::string sku = field_trimmed(payload, "sku").value_or("");
  if (request.empty() || ticket_req.empty() || sku.empty()) return ApplyOutcome::kUnchanged;
  const std::optional<std::int64_t> ticket = ticket_by_request(shop, ticket_req);
  const std::optional<std::int64_t> product =
      lookup_id(shop, "SELECT id FROM products WHERE sku=?", sku);
  if (!ticket || !product) return ApplyOutcome::kDeferred;

  const std::int64_t qty = std::max<std::int64_t>(field_int(payload, "qty").value_or(1), 1);
  const json& restock_field = payload_field(payload, "restock");
  const bool restock = restock_field.is_boolean() && restock_field == true;
  const std::int64_t cost = std::max<std::int64_t>(field_int(payload, "cost").value_or(0), 0);
  const std::string reason = field_text(payload, "reason").value_or("");
  const std::string author = event.author;
  const std::int64_t time = event.time();
  if (shop.execute("INSERT INTO refunds(ticket, product, qty, amount, reduction, cost, restock, "
                   "reason, seller, author, ts, request) VALUES(?,?,?,?,?,?,?,?,?,?,?,?) ON "
                   "CONFLICT(request) DO NOTHING",
                   *ticket, *product, qty, field_int(payload, "amount").value_or(0),
                   field_int(payload, "reduction").value_or(0), cost, restock ? 1 : 0, reason,
                   field_text(payload, "seller").value_or(""), author, time, request) == 0) {
    return ApplyOutcome::kUnchanged;
  }
  // A restock travels as a stock change of its own, which every device applies and journals; the
  // refund only records the money. One that did not restock still has its journal row.
  if (!restock) {
    shop.execute(
        "INSERT INTO journal(request, ts, product, sku, name, unit, kind, delta, balance, held, "
        "reason, doc, author, cost) SELECT ?,?,id,sku,name,unit,'Retour sur ticket',0,qty,"
        "reserved,?,?,?,? FROM products WHERE id=? ON CONFLICT(request) DO NOTHING",
        "refund:" + request, time, reason, ticket_label(*ticket), author, cost, *product);
  }
  return ApplyOutcome::kChanged;
}

ApplyOutcome apply_expense(db::Connection& shop, const RemoteEvent& event) {
  const json& payload = *event.payload;
  std::string request = field_text(payload, "request").value_or("");
  if (request.empty()) request = event.id;
  const std::int64_t amount = field_int(payload, "amount").value_or(0);
  if (request.empty() || amount <= 0) return ApplyOutcome::kUnchanged;
  return changed_if(
      shop.execute("INSERT INTO expenses(request, ts, category, amount, note, author) "
                   "VALUES(?,?,?,?,?,?) ON CONFLICT(request) DO NOTHING",
                   request, event.time(),
                   field_text(payload, "category").value_or(kDefaultExpenseCategory), amount,
                   field_text(payload, "note").value_or(kDefaultExpenseNote), event.author) > 0);
}

ApplyOutcome apply_add_contact(db::Connection& shop, const RemoteEvent& event) {
  const json& payload = *event.payload;
  const std::string kind = field_text(payload, "kind").value_or("Client");
  const std::string name = field_text(payload, "name").value_or("");
  if (name.empty() || (kind != "Client" && kind != "Fournisseur")) {
    return ApplyOutcome::kUnchanged;
  }
  return changed_if(
      shop.execute("INSERT INTO contacts(kind, name, phone) VALUES(?,?,?) ON CONFLICT DO NOTHING",
                   kind, name, field_text(payload, "phone").value_or("")) > 0);
}

// A till can only belong to a cashier row; a login this device never saw gets an account named
// by its login that no typed password opens.
void ensure_cashier(db::Connection& shop, const std::string& login) {
  const std::string hash = unusable_password_hash();
  shop.execute("INSERT OR IGNORE INTO cashiers(login, name, hash, enabled) VALUES(?,?,?,1)", login,
               login, hash);
}

ApplyOutcome apply_open_till(db::Connection& shop, const RemoteEvent& event) {
  const json& payload = *event.payload;
  const std::string shift_req = field_text(payload, "shift_req").value_or("");
  const std::string login =
      field_text(payload, "login").value_or(event.login.value_or(std::string()));
  const std::int64_t float_cash =
      std::max<std::int64_t>(field_int(payload, "float").value_or(0), 0);
  if (login.empty() || shift_req.empty()) return ApplyOutcome::kUnchanged;
  // A cashier's till opens sessions for its own login only.
  if (!event.from_owner && login != event.login) return ApplyOutcome::kUnchanged;
  ensure_cashier(shop, login);
  return changed_if(shop.execute("INSERT INTO till_open(login, author, ts, float, request) "
                                 "VALUES(?,?,?,?,?) ON CONFLICT(request) DO NOTHING",
                                 login, event.author, event.time(), float_cash, shift_req) > 0);
}

ApplyOutcome apply_close_till(db::Connection& shop, const RemoteEvent& event) {
  const json& payload = *event.payload;
  const std::optional<std::string> shift_req = field_text(payload, "shift_req");
  if (!is_filled(shift_req)) return ApplyOutcome::kUnchanged;
  const std::optional<std::int64_t> till = till_by_request(shop, *shift_req);
  if (!till) return ApplyOutcome::kDeferred;
  if (!event.from_owner && !till_of(shop, *till, event.login)) return ApplyOutcome::kUnchanged;
  const std::int64_t counted = std::max<std::int64_t>(field_int(payload, "counted").value_or(0), 0);
  return changed_if(shop.execute("INSERT INTO till_close(id, ts, counted, expected, note) "
                                 "VALUES(?,?,?,?,?) ON CONFLICT(id) DO NOTHING",
                                 *till, event.time(), counted, expected_cash(shop, *till),
                                 field_text(payload, "note").value_or("")) > 0);
}

// A sale line's product as this device holds it.
struct LocalLine {
  std::int64_t id = 0;
  std::string sku;
  std::string name;
  std::string unit;
  std::int64_t cost = 0;
  std::int64_t sold = 0;  // the quantity the line takes out, at least 1
};

// The local product of a sale line; a sku unknown here is created with nothing in stock, so the
// sale never waits for a product event (the creation, when it comes, brings the stock).
LocalLine local_line(db::Connection& shop, const json& line, const std::string& sku) {
  LocalLine local;
  local.sku = sku;
  local.sold = std::max<std::int64_t>(field_int(line, "qty").value_or(1), 1);
  {
    db::Statement st = shop.query("SELECT id, name, unit, cost FROM products WHERE sku=?", sku);
    if (st.step()) {
      local.id = st.int64(0);
      local.name = st.text(1);
      local.unit = st.text(2);
      local.cost = st.int64(3);
      return local;
    }
  }
  local.name = field_text(line, "name").value_or(sku);
  local.unit = "u";
  const std::int64_t price = std::max<std::int64_t>(field_int(line, "price").value_or(0), 0);
  shop.execute(
      "INSERT INTO products(sku, name, category, unit, cost, price, threshold, qty, reserved, "
      "archived) VALUES(?,?,'','u',0,?,0,0,0,0)",
      sku, local.name, price);
  local.id = shop.last_insert_rowid();
  shop.execute("INSERT OR IGNORE INTO codes(code, product) VALUES(?,?)", sku, local.id);
  return local;
}

void insert_journal_row(db::Connection& shop, const std::string& request, std::int64_t time,
                        const LocalLine& line, const char* kind, std::int64_t delta,
                        const StockLevels& levels, const std::string& reason,
                        const std::string& doc, const std::string& author, std::int64_t cost) {
  shop.execute(
      "INSERT INTO journal(request, ts, product, sku, name, unit, kind, delta, balance, held, "
      "reason, doc, author, cost) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(request) DO "
      "NOTHING",
      request, time, line.id, line.sku, line.name, line.unit, kind, delta, levels.qty,
      levels.reserved, reason, doc, author, cost);
}

void set_customer(db::Connection& shop, json& detail) {
  const std::string name = field_trimmed(detail, "customerName").value_or("");
  if (name.empty()) return;
  const std::string phone = field_trimmed(detail, "customerPhone").value_or("");
  std::optional<std::int64_t> customer;
  {
    db::Statement st = shop.query(
        "SELECT id FROM contacts WHERE kind='Client' AND name=? ORDER BY (phone=?) DESC, id ASC "
        "LIMIT 1",
        name, phone);
    if (st.step()) customer = st.int64(0);
  }
  if (!customer) {
    shop.execute(
        "INSERT INTO contacts(kind, name, phone) VALUES('Client', ?, ?) ON CONFLICT DO "
        "NOTHING",
        name, phone);
    customer = lookup_id(
        shop, "SELECT id FROM contacts WHERE kind='Client' AND name=? ORDER BY id ASC LIMIT 1",
        name);
  }
  if (customer) detail["customer"] = *customer;
}

// A reference already used here gets the sale's request as a suffix. The suffix is added again
// while the longer reference is still taken: Mobile Money references are unique in this
// database, and a clash would fail every later receive. For the same reason a reference that is
// not a text (no till sends one) is kept as its JSON text, so that the rule can see it.
void set_payment_reference(db::Connection& shop, json& detail, const std::string& request) {
  const json& method = payload_field(detail, "method");
  if (!method.is_string() || method.get_ref<const std::string&>() != kMobileMoney) return;
  const json& sent = payload_field(detail, "reference");
  if (sent.is_null()) return;
  std::string reference = sent.is_string() ? sent.get_ref<const std::string&>() : sent.dump();
  if (reference_used(shop, reference)) {
    const std::string suffix = "-" + leading_chars(request, kReferenceSuffixChars);
    do {
      reference += suffix;
    } while (reference_used(shop, reference));
  }
  detail["reference"] = reference;
}

ApplyOutcome apply_checkout(db::Connection& shop, bool owner, const RemoteEvent& event) {
  const json& payload = *event.payload;
  const std::optional<std::string> request = field_text(payload, "request");
  if (!is_filled(request) || ticket_by_request(shop, *request)) return ApplyOutcome::kUnchanged;

  // The payload is an object here: it holds the request.
  const json& sent_detail = payload_field(payload, "detail");
  json detail = sent_detail.is_object() ? sent_detail : payload;

  if (!event.from_owner && beyond_a_cashier(detail)) return ApplyOutcome::kUnchanged;

  const std::string author = !event.author.empty() ? event.author : kDefaultSeller;
  detail["author"] = author;
  const std::int64_t time = event.time();

  const std::optional<std::string> shift_req = field_text(payload, "shift_req");
  if (is_filled(shift_req)) {
    std::optional<std::int64_t> till = till_by_request(shop, *shift_req);
    // A cashier's sale never counts in another cashier's till.
    if (till && !event.from_owner &&
        !till_of(shop, *till, event.login.value_or(kDefaultTillLogin))) {
      return ApplyOutcome::kUnchanged;
    }
    if (!till) {
      const std::string login = event.login.value_or(kDefaultTillLogin);
      ensure_cashier(shop, login);
      shop.execute("INSERT INTO till_open(login, author, ts, float, request) VALUES(?,?,?,0,?)",
                   login, author, event.ts, *shift_req);
      till = shop.last_insert_rowid();
    }
    detail["shift"] = *till;
  }

  if (owner) set_customer(shop, detail);
  set_payment_reference(shop, detail, *request);

  std::vector<LocalLine> locals;
  json stored_lines = json::array();
  const json& sent_lines = payload_field(detail, "lines");
  if (sent_lines.is_array()) {
    for (const json& line : sent_lines) {
      const std::string sku = field_trimmed(line, "sku").value_or("");
      if (sku.empty()) continue;
      LocalLine local = local_line(shop, line, sku);
      json stored = line;
      stored["id"] = local.id;
      stored["sku"] = local.sku;
      stored["name"] = local.name;
      stored["unit"] = local.unit;
      if (owner) {
        stored["cost"] = local.cost;
      } else {
        stored.erase("cost");
      }
      stored_lines.push_back(std::move(stored));
      locals.push_back(std::move(local));
    }
  }
  detail["lines"] = std::move(stored_lines);

  if (shop.execute("INSERT INTO tickets(request, ts, detail) VALUES(?,?,?) ON CONFLICT(request) DO "
                   "NOTHING",
                   *request, time, detail.dump()) == 0) {
    return ApplyOutcome::kUnchanged;
  }
  const std::string doc = ticket_label(shop.last_insert_rowid());

  // The other device sold from its own view of the stock. Here the sale takes its units out of
  // the totals, so every device ends the same whatever else sold meanwhile; the journal records
  // what the shown stock lost, and what the sale took beyond it.
  for (const LocalLine& line : locals) {
    const StockChange change = apply_stock_delta(shop, line.id, StockDelta{-line.sold, 0});
    const std::int64_t taken = -change.qty_change();
    const std::int64_t cost = owner ? line.cost : 0;
    const std::string product = std::to_string(line.id);
    insert_journal_row(shop, "sync-pos:" + *request + ":" + product, time, line, "Vente", -taken,
                       change.after, "Caisse · " + doc, doc, author, cost);
    if (taken < line.sold) {
      insert_journal_row(shop, "sync-gap:" + *request + ":" + product, time, line, "Inventaire", 0,
                         change.after,
                         "Vente hors-ligne simultanée (" + std::to_string(line.sold - taken) +
                             " u. au-delà du stock connu)",
                         doc, author, cost);
    }
  }
  shop.execute("DELETE FROM parked WHERE request=?", *request);
  return ApplyOutcome::kChanged;
}

bool is_owner_only(const std::string& kind) {
  return kind == "repay" || kind == "refund" || kind == "expense" || kind == "addContact";
}

// The kinds a cashier's till produces; anything else from a cashier is not the cashier's to say.
bool is_till_kind(const std::string& kind) {
  return kind == "checkout" || kind == "park" || kind == "discard" || kind == "openTill" ||
         kind == "closeTill";
}

}  // namespace

ApplyOutcome apply_remote_event(db::Connection& shop, const std::string& role, const json& event) {
  const RemoteEvent remote = read_remote_event(event);
  const bool owner = role == kOwnerRole;
  const std::string& kind = remote.kind;

  // Both are still recorded as applied: a device that later becomes an owner's does not go back
  // over them, and a forged event is not tried again.
  if (!remote.from_owner && !is_till_kind(kind)) return ApplyOutcome::kUnchanged;
  if (is_owner_only(kind) && !owner) return ApplyOutcome::kUnchanged;

  if (kind == "park") return apply_park(shop, remote);
  if (kind == "discard") return apply_discard(shop, remote);
  if (kind == "checkout") return apply_checkout(shop, owner, remote);
  if (kind == "openTill") return apply_open_till(shop, remote);
  if (kind == "closeTill") return apply_close_till(shop, remote);
  if (kind == "repay") return apply_repay(shop, remote);
  if (kind == "refund") return apply_refund(shop, remote);
  if (kind == "expense") return apply_expense(shop, remote);
  if (kind == "addContact") return apply_add_contact(shop, remote);
  if (kind == "product_state") return apply_product_state(shop, owner, remote);
  if (kind == "peer_stock") return apply_peer_stock(shop, remote);
  return ApplyOutcome::kUnchanged;
}

}  // namespace kuv::unified
