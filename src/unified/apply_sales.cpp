// The applier's frame and the kinds that carry baskets, sales, till sessions and money records.
// The stock kinds are in apply_stock.cpp.

#include <glib.h>
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "stock/catalogue.hpp"
#include "stock/readers.hpp"
#include "stock/text.hpp"
#include "stock_pos/pos.hpp"
#include "tills/tills.hpp"
#include "unified/apply.hpp"
#include "unified/remote_event.hpp"
#include "unified/stock_ledger.hpp"

namespace kuv::unified {

using nlohmann::json;

namespace {

constexpr const char* kOwnerRole = "owner";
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

// The product a sku names here: the one carrying it, else the one that carried it before (its
// sender had not heard of the rename yet).
std::optional<std::int64_t> product_named(db::Connection& shop, const std::string& sku) {
  if (auto id = lookup_id(shop, "SELECT id FROM products WHERE sku=?", sku)) return id;
  return product_formerly_named(shop, sku);
}

std::optional<std::int64_t> till_by_request(db::Connection& shop, const std::string& request) {
  return lookup_id(shop, "SELECT id FROM till_open WHERE request=?", request);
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
  const std::optional<std::int64_t> product = product_named(shop, sku);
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
                                 *till, event.time(), counted, expected_till_cash(shop, *till),
                                 field_text(payload, "note").value_or("")) > 0);
}

// A sale line's product as this device holds it.
struct LocalLine {
  std::int64_t id = 0;
  std::string sku;
  std::string name;
  std::string unit;
  std::int64_t cost = 0;
};

std::optional<LocalLine> local_product(db::Connection& shop, std::int64_t id) {
  db::Statement st = shop.query("SELECT id, sku, name, unit, cost FROM products WHERE id=?", id);
  if (!st.step()) return std::nullopt;
  return LocalLine{st.int64(0), st.text(1), st.text(2), st.text(3), st.int64(4)};
}

// The local product of a sale line; a sku unknown here is created with nothing in stock, so the
// sale never waits for a product event (the creation, when it comes, brings the stock).
LocalLine local_line(db::Connection& shop, const json& line, const std::string& sku) {
  if (auto id = product_named(shop, sku)) {
    if (std::optional<LocalLine> local = local_product(shop, *id)) return *local;
  }
  LocalLine local;
  local.sku = sku;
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

// A line of the sent ticket: its sku, trimmed (empty when it has none), the units it takes out
// (at least 1), and the product it names here, if any. `line` points into the sent detail.
struct SentLine {
  const json* line = nullptr;
  std::string sku;
  std::int64_t units = 1;
  std::optional<std::int64_t> product;
};

std::vector<SentLine> sent_lines(db::Connection& shop, const json& detail) {
  std::vector<SentLine> lines;
  const json& sent = payload_field(detail, "lines");
  if (!sent.is_array()) return lines;
  for (const json& line : sent) {
    SentLine read{&line, field_trimmed(line, "sku").value_or(""),
                  std::max<std::int64_t>(field_int(line, "qty").value_or(1), 1), std::nullopt};
    if (!read.sku.empty()) read.product = product_named(shop, read.sku);
    lines.push_back(std::move(read));
  }
  return lines;
}

bool is_amount(const std::optional<std::int64_t>& value, std::int64_t least) {
  return value && *value >= least && *value <= kMaxAmount;
}

bool is_payment_reference(const json& detail) {
  const std::optional<std::string> reference = field_text(detail, "reference");
  return reference && !reference->empty() && reference->size() <= kMaxReferenceBytes &&
         !reference_has_bad_char(*reference);
}

// Whether a cashier's till could have written this ticket: every rule its checkout enforces,
// held against this device's catalogue. A till cannot change a price, so each line is at a price
// its article carried; a discount, credit or customer card are judged by beyond_a_cashier.
bool a_till_could_make(db::Connection& shop, const json& detail,
                       const std::vector<SentLine>& lines) {
  if (lines.empty() || lines.size() > kMaxCartLines) return false;
  std::set<std::int64_t> products;
  std::int64_t subtotal = 0;
  for (const SentLine& line : lines) {
    if (!line.product || !products.insert(*line.product).second) return false;
    const std::optional<std::int64_t> qty = field_int(*line.line, "qty");
    const std::optional<std::int64_t> price = field_int(*line.line, "price");
    if (!is_amount(qty, 1) || !is_amount(price, 1) ||
        !price_was_carried(shop, *line.product, *price)) {
      return false;
    }
    // Both factors are at most 999 999 999: the product fits in 64 bits.
    subtotal += *qty * *price;
    if (subtotal > kMaxAmount) return false;
  }
  const std::optional<std::int64_t> total = field_int(detail, "total");
  const std::optional<std::int64_t> cash = field_int(detail, "cash");
  if (field_int(detail, "subtotal") != subtotal || total != subtotal || !is_amount(cash, 0)) {
    return false;
  }
  const std::string method = field_text(detail, "method").value_or("");
  if (method == kMixed) {
    const std::optional<std::int64_t> mobile = field_int(detail, "mobile");
    return *cash >= 1 && is_amount(mobile, 1) && *cash + *mobile == *total &&
           is_payment_reference(detail);
  }
  // Only a mixed payment has a mobile part; elsewhere it would take cash out of the drawer.
  if (!payload_field(detail, "mobile").is_null()) return false;
  if (method == kMobileMoney) return *cash == *total && is_payment_reference(detail);
  return method == kCash && *cash >= *total;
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

// The change of the stock totals each sent sku carries, as the seller computed it.
std::map<std::string, StockDelta> carried_stock(const json& payload) {
  std::map<std::string, StockDelta> carried;
  const json& stock = payload_field(payload, "stock");
  if (!stock.is_array()) return carried;
  for (const json& entry : stock) {
    const std::string sku = field_trimmed(entry, "sku").value_or("");
    const std::optional<std::int64_t> qty = field_int(entry, "qty_delta");
    if (sku.empty() || !qty || carried.contains(sku)) continue;
    carried[sku] = StockDelta{*qty, field_int(entry, "held_delta").value_or(0)};
  }
  return carried;
}

// What one product of the sale takes out: the units of its lines, and the change of the totals.
struct ProductSale {
  LocalLine local;
  std::int64_t sold = 0;
  StockDelta delta;
};

// One change per product, however many lines name it. Each sku moves the totals by what the
// seller carried for it, or, from a seller that carried nothing, by its units. A cashier's till
// can only take out at least what it sold (more only where its totals stood above the highest
// stock shown) and never touches a reservation.
std::vector<ProductSale> product_sales(db::Connection& shop, const std::vector<SentLine>& lines,
                                       const std::vector<LocalLine>& locals, const json& payload,
                                       bool from_owner) {
  const std::map<std::string, StockDelta> carried = carried_stock(payload);
  std::vector<ProductSale> sales;
  std::set<std::pair<std::int64_t, std::string>> counted;
  for (std::size_t i = 0; i < locals.size(); ++i) {
    const LocalLine& local = locals[i];
    auto sale = std::find_if(sales.begin(), sales.end(),
                             [&](const ProductSale& p) { return p.local.id == local.id; });
    if (sale == sales.end()) sale = sales.insert(sales.end(), ProductSale{local, 0, {}});
    const std::int64_t units = lines[i].units;
    sale->sold = add_saturated(sale->sold, units);
    auto sent = carried.find(lines[i].sku);
    if (sent == carried.end()) {
      sale->delta.qty = sub_saturated(sale->delta.qty, units);
    } else if (counted.emplace(local.id, lines[i].sku).second) {
      sale->delta.qty = add_saturated(sale->delta.qty, sent->second.qty);
      sale->delta.held = add_saturated(sale->delta.held, sent->second.held);
    }
  }
  if (!from_owner) {
    for (ProductSale& sale : sales) {
      const std::int64_t above = std::max<std::int64_t>(
          sub_saturated(stock_totals(shop, sale.local.id).qty, kMaxAmount), 0);
      sale.delta.qty = std::clamp(sale.delta.qty, sub_saturated(-sale.sold, above), -sale.sold);
      sale.delta.held = 0;
    }
  }
  return sales;
}

ApplyOutcome apply_checkout(db::Connection& shop, bool owner, const RemoteEvent& event) {
  const json& payload = *event.payload;
  const std::optional<std::string> request = field_text(payload, "request");
  if (!is_filled(request) || ticket_by_request(shop, *request)) return ApplyOutcome::kUnchanged;

  // The payload is an object here: it holds the request.
  const json& sent_detail = payload_field(payload, "detail");
  json detail = sent_detail.is_object() ? sent_detail : payload;

  const std::optional<std::string> shift_req = field_text(payload, "shift_req");
  const std::vector<SentLine> lines = sent_lines(shop, detail);
  // A till sells only into its open session and only what its checkout allows. A till is not
  // told the sessions of other logins, so there a colleague's sale comes without one and still
  // takes its stock.
  if (!event.from_owner && (beyond_a_cashier(detail) || (owner && !is_filled(shift_req)) ||
                            !a_till_could_make(shop, detail, lines))) {
    return ApplyOutcome::kUnchanged;
  }

  const std::string author = !event.author.empty() ? event.author : kDefaultSeller;
  detail["author"] = author;
  const std::int64_t time = event.time();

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

  std::vector<SentLine> named;
  std::vector<LocalLine> locals;
  json stored_lines = json::array();
  for (const SentLine& line : lines) {
    if (line.sku.empty()) continue;
    std::optional<LocalLine> known;
    if (line.product) known = local_product(shop, *line.product);
    LocalLine local = known ? *known : local_line(shop, *line.line, line.sku);
    json stored = *line.line;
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
    named.push_back(line);
    locals.push_back(std::move(local));
  }
  detail["lines"] = std::move(stored_lines);

  if (shop.execute("INSERT INTO tickets(request, ts, detail) VALUES(?,?,?) ON CONFLICT(request) DO "
                   "NOTHING",
                   *request, time, detail.dump()) == 0) {
    return ApplyOutcome::kUnchanged;
  }
  const std::string doc = ticket_label(shop.last_insert_rowid());

  // The other device sold from its own view of the stock. Here the sale moves the totals by the
  // change it made there, so every device ends the same whatever else sold meanwhile; the journal
  // records what the shown stock lost, and what the sale took beyond it.
  for (const ProductSale& sale : product_sales(shop, named, locals, payload, event.from_owner)) {
    const StockChange change = apply_stock_delta(shop, sale.local.id, sale.delta);
    const std::int64_t taken = -change.qty_change();
    const std::string product = std::to_string(sale.local.id);
    JournalEntry entry{.request = "sync-pos:" + *request + ":" + product,
                       .ts = time,
                       .product = sale.local.id,
                       .sku = sale.local.sku,
                       .name = sale.local.name,
                       .unit = sale.local.unit,
                       .kind = "Vente",
                       .delta = change.qty_change(),
                       .levels = change.after,
                       .reason = "Caisse · " + doc,
                       .doc = doc,
                       .author = author,
                       .cost = owner ? sale.local.cost : 0};
    write_journal_entry(shop, entry);
    if (taken < sale.sold) {
      entry.request = "sync-gap:" + *request + ":" + product;
      entry.kind = "Inventaire";
      entry.delta = 0;
      entry.reason = "Vente hors-ligne simultanée (" +
                     std::to_string(sub_saturated(sale.sold, taken)) +
                     " u. au-delà du stock connu)";
      write_journal_entry(shop, entry);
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
