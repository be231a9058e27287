/*
 * Turns a finished shop operation into rows waiting to be sent to the other devices.
 * capture_local_op_event picks a helper by op name; the helper takes the identifying fields from
 * the payload, reads back what the operation stored, builds a JSON event and hands it to
 * queue_pending_event. Contacts and discards are built from the payload alone, and cashier changes
 * go into staff_pending instead. Sales, stock moves and restocks also call follow_local_stock and
 * put the delta it returns into the event. A helper that finds no row returns quietly, so capture
 * must run after the operation's writes, while product_sku_by_id must run before an edit replaces
 * the sku.
 */
#include "unified/capture.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "stock/catalogue.hpp"
#include "stock/db.hpp"
#include "stock/errors.hpp"
#include "stock/random.hpp"
#include "stock/readers.hpp"
#include "stock/text.hpp"
#include "unified/profiles.hpp"
#include "unified/stock_ledger.hpp"
#include "unified/sync_db.hpp"

namespace kuv::unified {

using nlohmann::json;

namespace {

constexpr std::size_t kEventIdRandomBytes = 16;
// Keeps 24 of the 64 hex digits of a SHA-256 digest, which is 96 bits. Another length would give
// the same card a different event id, so a card already pending would be queued a second time.
constexpr std::size_t kContactIdDigits = 24;

// Ops are compared with these byte for byte, so the accented letter must be encoded here exactly
// as in kStockKinds and in the payload.
const char* const kCreation = "Création";
const char* const kModification = "Modification";

// The size must match the number of entries: a larger one would leave empty views at the end, and
// is_stock_kind would then accept an op of "". "Code-barres" is not listed because its events come
// from capture_labels, not from an op of that name.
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
  // Text that is not valid UTF-8 comes back untrimmed. If it then reaches an event, json's dump()
  // throws on it, so the capture fails instead of queuing broken text.
  return is_valid_utf8(raw) ? trim_unicode(raw) : raw;
}

bool is_stock_kind(const std::string& op) {
  for (std::string_view kind : kStockKinds) {
    if (op == kind) return true;
  }
  return false;
}

// Builds the checkout event from the stored ticket, then adds what a remote device cannot look up:
// the customer's name and phone, the request of the till session, and the stock change of each
// product.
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
    // A customer id without a contact row leaves the detail as it was stored, and the sale is
    // still queued.
    db::Statement st = shop.query("SELECT name, phone FROM contacts WHERE id=?", *customer);
    if (st.step()) {
      detail["customerName"] = st.text(0);
      detail["customerPhone"] = st.text(1);
    }
  }

  json shift_req = nullptr;
  auto shift = json_int64(payload_field(detail, "shift"));
  // A missing, non-integer or negative shift skips the lookup, and shift_req stays null in the
  // event.
  if (shift && *shift >= 0) {
    try {
      db::Statement st = shop.query("SELECT request FROM till_open WHERE id=?", *shift);
      if (st.step()) shift_req = st.text(0);
    } catch (const std::exception&) {
      // The till session only links the sale to a shift elsewhere; the sale travels without it.
      shift_req = nullptr;
    }
  }

  // This is a copy: detail keeps its own lines array, so the event holds the lines both at the top
  // level and inside detail, and each can be moved separately below.
  json lines = payload_field(detail, "lines");
  // The other devices move their stock totals by the change the sale made to ours, sku by sku,
  // as every other stock change travels (stock_ledger.hpp).
  json stock = json::array();
  // Iterating a null json value runs zero times, so a detail without lines gives an empty stock
  // array rather than an error.
  for (const json& line : lines) {
    auto product = json_int64(payload_field(line, "id"));
    // A line without an integer id still travels in lines; it only gets no stock entry. A product
    // sold on two lines is asked for twice and gets two entries.
    if (!product) continue;
    const StockDelta delta = follow_local_stock(shop, *product);
    stock.push_back(json{
        {"sku", payload_field(line, "sku")}, {"qty_delta", delta.qty}, {"held_delta", delta.held}});
  }
  json event{{"request", request},
             {"ts", ts},
             {"shift_req", std::move(shift_req)},
             {"lines", std::move(lines)},
             {"detail", std::move(detail)},
             {"stock", std::move(stock)}};
  // The id depends on the request alone, so capturing the same sale again while its event is
  // pending adds nothing. request was copied into the event, not moved, because it is still needed
  // here.
  queue_pending_event(shop, "sale:" + request, kCheckoutKind, event);
}

void capture_expense(db::Connection& shop, const json& payload) {
  // The type is tested on the raw field because trimmed_text returns "" both for a missing field
  // and for a blank one. A text of blanks passes this test and is looked up as the empty request.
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

// Finds the local row the op touched. A creation is looked up by sku, the other kinds by the
// payload's id, where 0 is accepted and -1 is not. For a creation with sku " ab-12 ", the lookup
// uses "AB-12".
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

// Queues the product's whole state together with the journal row of the move and the change in
// stock. Both early returns come before follow_local_stock, so a product that cannot be found
// leaves the followed totals untouched.
void capture_product(db::Connection& shop, const std::string& op, const json& payload,
                     const std::optional<std::string>& old_sku) {
  const std::string request = trimmed_text(payload, "request");
  auto id = captured_product_id(shop, op, payload);
  if (!id) return;
  auto snapshot = product_snapshot(shop, *id, old_sku);
  if (!snapshot) return;

  json journal = nullptr;
  // Without a request there is nothing to find the journal row by, so the event carries a null
  // journal.
  if (!request.empty()) {
    db::Statement st = shop.query(
        "SELECT request, ts, kind, delta, balance, held, reason, doc, author, cost FROM journal "
        "WHERE request=?",
        request);
    if (st.step()) journal = journal_row_object(st);
  }

  // The change of the stock totals, which the other devices add to theirs (stock_ledger.hpp).
  const StockDelta delta = follow_local_stock(shop, *id);
  // A reference into the snapshot, so the fields added here land in the object that is moved into
  // the event below; the snapshot must not be read after that move.
  json& product = *snapshot;
  product["op"] = op;
  product["qty_delta"] = delta.qty;
  product["held_delta"] = delta.held;

  // Request "r1" on product 7 gives "prod:7:r1", which repeats if captured again. With no request,
  // a random suffix keeps two separate moves of one product from sharing an id, where the second
  // would be dropped.
  const std::string suffix = request.empty() ? new_event_id() : request;
  json event{{"product", std::move(product)}, {"journal", std::move(journal)}};
  queue_pending_event(shop, "prod:" + std::to_string(*id) + ":" + suffix, kProductStateKind, event);
}

// Translates a local ticket id into the request that names the ticket on every device. None makes
// repayments and refunds return without queuing their events.
std::optional<std::string> ticket_request(db::Connection& shop, std::int64_t ticket) {
  db::Statement st = shop.query("SELECT request FROM tickets WHERE id=?", ticket);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

void capture_park(db::Connection& shop, const std::string& request) {
  db::Statement st = shop.query("SELECT detail FROM parked WHERE request=?", request);
  if (!st.step()) return;
  json event{{"request", request}, {"detail", parse_stored_json(st.text(0))}};
  // A basket may be parked, changed and parked again under one request: each park is news.
  queue_pending_event(shop, "park:" + request + ":" + new_event_id(), "park", event);
}

// Reads no row back, so the event is queued whether or not a basket is stored under the request.
// The random part lets a basket that is discarded, parked again and discarded again send each
// discard.
void capture_discard(db::Connection& shop, const std::string& request) {
  queue_pending_event(shop, "discard:" + request + ":" + new_event_id(), "discard",
                      json{{"request", request}});
}

// The repayment row knows its ticket by local id only, so that id is kept out of the event and
// replaced by ticket_req. If the ticket is gone, nothing is queued, since the amount could not be
// tied to a sale elsewhere.
void capture_repay(db::Connection& shop, const std::string& request) {
  std::int64_t ticket = 0;
  json event{{"request", request}};
  {
    db::Statement st =
        shop.query("SELECT ticket, amount, ts, author FROM repayments WHERE request=?", request);
    if (!st.step()) return;
    ticket = st.int64(0);
    event["amount"] = st.int64(1);
    event["ts"] = st.int64(2);
    event["author"] = st.text(3);
  }
  std::optional<std::string> ticket_req = ticket_request(shop, ticket);
  if (!ticket_req) return;
  event["ticket_req"] = *ticket_req;
  queue_pending_event(shop, "repay:" + request, "repay", event);
}

// The stock a refund puts back travels apart from its money: every device, a cashier's till
// included, applies the stock change, while the refund itself reaches only the owner's devices.
void capture_restock(db::Connection& shop, const std::string& request, std::int64_t product,
                     const StockDelta& restocked) {
  // The restock's journal row is looked up under this prefixed request. For refund "r1" of product
  // 7, the money event is "refund:r1" and the stock event "prod:7:refund:r1", so the two ids
  // cannot collide.
  const std::string journal_request = "refund:" + request;
  std::optional<json> snapshot = product_snapshot(shop, product, std::nullopt);
  if (!snapshot) return;
  db::Statement st = shop.query(
      "SELECT request, ts, kind, delta, balance, held, reason, doc, author, cost FROM journal "
      "WHERE request=?",
      journal_request);
  // No journal row means no stock event; the refund event queued just before by capture_refund
  // stays.
  if (!st.step()) return;
  json journal = journal_row_object(st);
  json& state = *snapshot;
  // The kind is copied into the state before journal is moved into the event; after the move it
  // could no longer be read.
  state["op"] = journal["kind"];
  state["qty_delta"] = restocked.qty;
  state["held_delta"] = restocked.held;
  queue_pending_event(shop, "prod:" + std::to_string(product) + ":" + journal_request,
                      kProductStateKind,
                      json{{"product", std::move(state)}, {"journal", std::move(journal)}});
}

// Queues the refund itself, then a second product event when the goods went back into stock. Local
// ids of the ticket and product are held aside in variables and never enter the refund event.
void capture_refund(db::Connection& shop, const std::string& request) {
  std::int64_t ticket = 0;
  std::int64_t product = 0;
  json event{{"request", request}};
  {
    db::Statement st = shop.query(
        "SELECT ticket, product, qty, amount, reduction, cost, restock, reason, seller, author, "
        "ts FROM refunds WHERE request=?",
        request);
    if (!st.step()) return;
    ticket = st.int64(0);
    product = st.int64(1);
    event["qty"] = st.int64(2);
    event["amount"] = st.int64(3);
    event["reduction"] = st.int64(4);
    event["cost"] = st.int64(5);
    // Stored as an integer and sent as a JSON boolean, which the get<bool>() below relies on: json
    // throws when a number is read as bool.
    event["restock"] = st.int64(6) != 0;
    event["reason"] = st.text(7);
    event["seller"] = st.text(8);
    event["author"] = st.text(9);
    event["ts"] = st.int64(10);
  }
  // The stock totals follow the restock whatever becomes of the events below, and the restock's
  // event carries the change they took.
  const bool restock = event["restock"].get<bool>();
  const StockDelta restocked = restock ? follow_local_stock(shop, product) : StockDelta{};
  std::optional<std::string> ticket_req = ticket_request(shop, ticket);
  std::optional<std::string> sku;
  {
    db::Statement st = shop.query("SELECT sku FROM products WHERE id=?", product);
    if (st.step()) sku = st.text(0);
  }
  // The other devices find the ticket and the product by request and sku, never by local id.
  if (!ticket_req || !sku) return;
  event["ticket_req"] = *ticket_req;
  event["sku"] = *sku;
  // Repeats sku, qty and restock as a one-element list. The values are copied from the event, so
  // they must be set before this statement.
  event["lines"] =
      json::array({json{{"sku", *sku}, {"qty", event["qty"]}, {"restock", event["restock"]}}});
  queue_pending_event(shop, "refund:" + request, "refund", event);
  if (restock) capture_restock(shop, request, product, restocked);
}

// The request of the opening serves as the session's name on all devices: capture_sale sends it as
// shift_req, and capture_close_till reads it back for the closing event.
void capture_open_till(db::Connection& shop, const std::string& request) {
  db::Statement st =
      shop.query("SELECT login, author, ts, float FROM till_open WHERE request=?", request);
  if (!st.step()) return;
  json event{{"shift_req", request},
             {"login", st.text(0)},
             {"author", st.text(1)},
             {"ts", st.int64(2)},
             {"float", st.int64(3)}};
  queue_pending_event(shop, "open:" + request, "openTill", event);
}

void capture_close_till(db::Connection& shop, const json& payload) {
  auto shift = json_int64(payload_field(payload, "shift"));
  if (!shift || *shift < 0) return;
  // A closing shares the id of its opening, so the join gives no row until the till is closed.
  // login and author come from the opening, while ts, counted and note come from the closing.
  db::Statement st = shop.query(
      "SELECT o.request, o.login, o.author, c.ts, c.counted, c.note FROM till_open o JOIN "
      "till_close c ON c.id=o.id WHERE o.id=?",
      *shift);
  if (!st.step()) return;
  const std::string shift_req = st.text(0);
  json event{{"shift_req", shift_req}, {"login", st.text(1)},    {"author", st.text(2)},
             {"ts", st.int64(3)},      {"counted", st.int64(4)}, {"note", st.text(5)}};
  queue_pending_event(shop, "close:" + shift_req, "closeTill", event);
}

// The id is a digest of the contact itself, so the same card typed on two devices is one event.
void capture_contact(db::Connection& shop, const json& payload) {
  // A missing or non-text kind becomes "Client", but a blank text stays "". Both choices enter the
  // digest, so changing the default changes the ids of such cards.
  const std::string kind =
      payload_field(payload, "kind").is_string() ? trimmed_text(payload, "kind") : "Client";
  const std::string name = trimmed_text(payload, "name");
  const std::string phone = trimmed_text(payload, "phone");
  // Hashing the JSON array rather than the joined text keeps the field borders: name "Ab" with
  // phone "1" and name "A" with phone "b1" would join to the same text but give different arrays.
  const std::string digest = sha256_hex(json::array({kind, name, phone}).dump());
  queue_pending_event(shop, "contact:" + digest.substr(0, kContactIdDigits), "addContact",
                      json{{"kind", kind}, {"name", name}, {"phone", phone}});
}

void capture_labels(db::Connection& shop, const json& payload) {
  const json& ids = payload_field(payload, "ids");
  if (!ids.is_array()) return;
  for (const json& element : ids) {
    auto id = json_int64(element);
    // A bad id or an unknown product skips only that element; the remaining ids are still
    // captured.
    if (!id || *id < 0) continue;
    std::optional<json> snapshot = product_snapshot(shop, *id, std::nullopt);
    if (!snapshot) continue;
    json journal = nullptr;
    {
      // The payload holds no request per product, so the newest label row of the product, the one
      // with the highest id, is taken. If there is none, journal stays null.
      db::Statement st = shop.query(
          "SELECT request,ts,kind,delta,balance,held,reason,doc,author,cost FROM journal WHERE "
          "product=? AND kind='Code-barres' ORDER BY id DESC LIMIT 1",
          *id);
      if (st.step()) journal = journal_row_object(st);
    }
    json& product = *snapshot;
    product["op"] = "Code-barres";
    // Labels move no stock, so the deltas are fixed at zero and follow_local_stock is not called.
    product["qty_delta"] = 0;
    product["held_delta"] = 0;
    // Built before product is moved into the event, because it reads the label code from it.
    // Product 7 with code "123" gives "lbl:7:123": listing the product twice queues one event,
    // while a new code gets its own.
    const std::string event_id =
        "lbl:" + std::to_string(*id) + ":" + product["label_code"].get<std::string>();
    queue_pending_event(shop, event_id, kProductStateKind,
                        json{{"product", std::move(product)}, {"journal", std::move(journal)}});
  }
}

bool is_cashier_op(const std::string& op) {
  return op == "createCashier" || op == "enableCashier" || op == "disableCashier" ||
         op == "resetCashier";
}

// The account as it stands after the change, with the password of a creation or a reset in its
// protected form: the shop file never holds a cashier password in the clear.
void capture_staff_change(db::Connection& shop, const std::string& op, const json& payload) {
  const std::string login = lower_ascii(trimmed_text(payload, "login"));
  db::Statement st = shop.query("SELECT name, enabled FROM cashiers WHERE login=?", login);
  if (!st.step()) return;
  // Stays empty when an account is only enabled or disabled, so those rows carry no newly typed
  // password.
  std::optional<std::string> password;
  if (op == "createCashier" || op == "resetCashier") {
    // As typed, blanks included: that is the password the account was hashed with.
    const json& value = payload_field(payload, "password");
    if (value.is_string()) password = value.get<std::string>();
  }
  // Each change gets a fresh random id and so its own row: two resets in a row are both kept. Name
  // and enabled are read back from the account, not taken from the payload.
  shop.execute("INSERT INTO staff_pending(event_id,login,name,password,enabled) VALUES(?,?,?,?,?)",
               "staff:" + new_event_id(), login, st.text(0), protect_staff_password(password),
               st.int64(1) != 0 ? 1 : 0);
}

}  // namespace

void capture_local_op_event(db::Connection& shop, const json& payload,
                            const std::optional<std::string>& old_sku) {
  // A missing or non-text op becomes "", which matches no branch and ends in the refusal below. A
  // new op therefore needs its own branch here, or its capture throws.
  const std::string op = trimmed_text(payload, "op");
  if (op == kCheckoutKind) {
    capture_sale(shop, payload);
  } else if (op == kExpenseKind) {
    capture_expense(shop, payload);
  } else if (is_stock_kind(op)) {
    // old_sku is used by this branch alone; the other helpers that take a snapshot pass none.
    capture_product(shop, op, payload, old_sku);
  } else if (op == "park") {
    capture_park(shop, trimmed_text(payload, "request"));
  } else if (op == "discard") {
    capture_discard(shop, trimmed_text(payload, "request"));
  } else if (op == "repay") {
    capture_repay(shop, trimmed_text(payload, "request"));
  } else if (op == "refund") {
    capture_refund(shop, trimmed_text(payload, "request"));
  } else if (op == "openTill") {
    capture_open_till(shop, trimmed_text(payload, "request"));
  } else if (op == "closeTill") {
    capture_close_till(shop, payload);
  } else if (op == "addContact") {
    capture_contact(shop, payload);
  } else if (op == "generateLabels") {
    capture_labels(shop, payload);
  } else if (is_cashier_op(op)) {
    capture_staff_change(shop, op, payload);
  } else {
    throw Refusal("Opération non prise en charge");
  }
}

void queue_pending_event(db::Connection& shop, const std::string& event_id, const std::string& kind,
                         const json& payload) {
  // Only a clash on event_id is ignored; other store errors still throw and reach the operation.
  // The first payload is kept even when the second differs, so news that must not be lost needs a
  // new id.
  shop.execute(
      "INSERT INTO sync_pending(event_id,kind,payload) VALUES(?,?,?) ON CONFLICT(event_id) DO "
      "NOTHING",
      event_id, kind, payload.dump());
}

std::optional<std::string> product_sku_by_id(db::Connection& shop, const json& payload) {
  const json& op = payload_field(payload, "op");
  // The type test must come first, since get_ref throws on a value that is not a string.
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
  // The sub-selects give NULL when a product has no label code or no extra codes, and coalesce
  // turns that into "". Codes equal to the sku are left out: sku "A1" with codes "A1", "123" and
  // "456" yields just the last two, joined by a comma.
  db::Statement st = shop.query(
      "SELECT p.sku, p.name, p.category, p.unit, p.cost, p.price, p.threshold, p.qty, "
      "p.reserved, p.archived<>0, "
      "coalesce((SELECT code FROM label_codes WHERE product=p.id),''), "
      "coalesce((SELECT group_concat(code,', ') FROM codes WHERE product=p.id AND code<>p.sku),'') "
      "FROM products p WHERE p.id=?",
      product);
  if (!st.step()) return std::nullopt;
  // Devices that have not heard of a rename yet still know the product by an earlier sku.
  json former = former_skus(shop, product);
  // The fields are read by column position, so a column added to or moved in the SELECT must be
  // matched here. qty and reserved are the totals as they stand; the callers add the changes as
  // qty_delta and held_delta.
  return json{{"sku", st.text(0)},
              {"old_sku", old_sku ? json(*old_sku) : json(nullptr)},
              {"former_skus", std::move(former)},
              {"name", st.text(1)},
              {"category", st.text(2)},
              {"unit", st.text(3)},
              {"cost", st.int64(4)},
              {"price", st.int64(5)},
              {"threshold", st.int64(6)},
              {"qty", st.int64(7)},
              {"reserved", st.int64(8)},
              {"archived", st.int64(9)},
              {"label_code", st.text(10)},
              {"codes", st.text(11)}};
}

// Columns are read by position, and three queries above repeat the list, so all of them must
// change together. Swapping delta and balance, both integers, would raise no error and send wrong
// figures.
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
