#include "unified/outbox.hpp"

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "stock/clock.hpp"
#include "stock/db.hpp"
#include "stock/errors.hpp"
#include "stock/random.hpp"
#include "stock/readers.hpp"
#include "stock/text.hpp"
#include "unified/capture.hpp"
#include "unified/profiles.hpp"
#include "unified/sync_db.hpp"

namespace kuv::unified {

using nlohmann::json;

namespace {

constexpr std::size_t kContactIdDigits = 24;

struct PendingRow {
  std::string event_id;
  std::string kind;
  std::string payload;
  std::int64_t ts = 0;
};

// The op's request id exactly as the page sent it; "" when it is not text.
std::string raw_request(const json& payload) {
  const json& value = payload_field(payload, "request");
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::optional<std::string> trimmed_text(const json& payload, std::string_view field) {
  const json& value = payload_field(payload, field);
  if (!value.is_string()) return std::nullopt;
  const std::string& raw = value.get_ref<const std::string&>();
  return is_valid_utf8(raw) ? trim_unicode(raw) : raw;
}

std::optional<std::string> ticket_request(db::Connection& shop, std::int64_t ticket) {
  db::Statement st = shop.query("SELECT request FROM tickets WHERE id=?", ticket);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

void queue_park(db::Connection& shop, db::Connection& sync, const std::string& request) {
  db::Statement st = shop.query("SELECT detail FROM parked WHERE request=?", request);
  if (!st.step()) return;
  json event{{"request", request}, {"detail", parse_stored_json(st.text(0))}};
  // A basket may be parked, changed and parked again under one request: each park is news.
  enqueue_outbox_event(sync, "park:" + request + ":" + new_event_id(), "park", event);
}

void queue_discard(db::Connection& sync, const std::string& request) {
  enqueue_outbox_event(sync, "discard:" + request + ":" + new_event_id(), "discard",
                       json{{"request", request}});
}

void queue_repay(db::Connection& shop, db::Connection& sync, const std::string& request) {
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
  enqueue_outbox_event(sync, "repay:" + request, "repay", event);
}

void queue_refund(db::Connection& shop, db::Connection& sync, const std::string& request) {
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
    event["restock"] = st.int64(6) != 0;
    event["reason"] = st.text(7);
    event["seller"] = st.text(8);
    event["author"] = st.text(9);
    event["ts"] = st.int64(10);
  }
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
  event["lines"] =
      json::array({json{{"sku", *sku}, {"qty", event["qty"]}, {"restock", event["restock"]}}});
  enqueue_outbox_event(sync, "refund:" + request, "refund", event);
}

void queue_open_till(db::Connection& shop, db::Connection& sync, const std::string& request) {
  db::Statement st =
      shop.query("SELECT login, author, ts, float FROM till_open WHERE request=?", request);
  if (!st.step()) return;
  json event{{"shift_req", request},
             {"login", st.text(0)},
             {"author", st.text(1)},
             {"ts", st.int64(2)},
             {"float", st.int64(3)}};
  enqueue_outbox_event(sync, "open:" + request, "openTill", event);
}

void queue_close_till(db::Connection& shop, db::Connection& sync, const json& payload) {
  auto shift = json_int64(payload_field(payload, "shift"));
  if (!shift || *shift < 0) return;
  db::Statement st = shop.query(
      "SELECT o.request, o.login, o.author, c.ts, c.counted, c.note FROM till_open o JOIN "
      "till_close c ON c.id=o.id WHERE o.id=?",
      *shift);
  if (!st.step()) return;
  const std::string shift_req = st.text(0);
  json event{{"shift_req", shift_req}, {"login", st.text(1)},    {"author", st.text(2)},
             {"ts", st.int64(3)},      {"counted", st.int64(4)}, {"note", st.text(5)}};
  enqueue_outbox_event(sync, "close:" + shift_req, "closeTill", event);
}

// The id is a digest of the contact itself, so the same card typed on two devices is one event.
void queue_contact(db::Connection& sync, const json& payload) {
  const std::string kind = trimmed_text(payload, "kind").value_or("Client");
  const std::string name = trimmed_text(payload, "name").value_or("");
  const std::string phone = trimmed_text(payload, "phone").value_or("");
  const std::string digest = sha256_hex(json::array({kind, name, phone}).dump());
  enqueue_outbox_event(sync, "contact:" + digest.substr(0, kContactIdDigits), "addContact",
                       json{{"kind", kind}, {"name", name}, {"phone", phone}});
}

void queue_labels(db::Connection& shop, db::Connection& sync, const json& payload) {
  const json& ids = payload_field(payload, "ids");
  if (!ids.is_array()) return;
  for (const json& element : ids) {
    auto id = json_int64(element);
    if (!id || *id < 0) continue;
    std::optional<json> snapshot = product_snapshot(shop, *id, std::nullopt);
    if (!snapshot) continue;
    json journal = nullptr;
    {
      db::Statement st = shop.query(
          "SELECT request,ts,kind,delta,balance,held,reason,doc,author,cost FROM journal WHERE "
          "product=? AND kind='Code-barres' ORDER BY id DESC LIMIT 1",
          *id);
      if (st.step()) journal = journal_row_object(st);
    }
    json& product = *snapshot;
    product["op"] = "Code-barres";
    product["qty_delta"] = 0;
    product["held_delta"] = 0;
    const std::string event_id =
        "lbl:" + std::to_string(*id) + ":" + product["label_code"].get<std::string>();
    enqueue_outbox_event(sync, event_id, kProductStateKind,
                         json{{"product", std::move(product)}, {"journal", std::move(journal)}});
  }
}

void queue_staff_change(db::Connection& shop, db::Connection& sync, const std::string& op,
                        const json& payload) {
  const std::string login = lower_ascii(trimmed_text(payload, "login").value_or(""));
  db::Statement st = shop.query("SELECT name, enabled FROM cashiers WHERE login=?", login);
  if (!st.step()) return;
  std::optional<std::string> password;
  if (op == "createCashier" || op == "resetCashier") {
    // As typed, blanks included: that is the password the account was hashed with.
    const json& value = payload_field(payload, "password");
    if (value.is_string()) password = value.get<std::string>();
  }
  queue_staff_update(sync, login, st.text(0), password, st.int64(1) != 0);
}

std::vector<PendingRow> pending_rows(db::Connection& shop) {
  std::vector<PendingRow> rows;
  db::Statement st =
      shop.prepare("SELECT event_id,kind,payload,ts FROM sync_pending ORDER BY rowid");
  while (st.step()) rows.push_back(PendingRow{st.text(0), st.text(1), st.text(2), st.int64(3)});
  return rows;
}

bool is_cashier_op(const std::string& op) {
  return op == "createCashier" || op == "enableCashier" || op == "disableCashier" ||
         op == "resetCashier";
}

}  // namespace

void queue_linked_local_op(const std::filesystem::path& folder, ShopStore& store,
                           const json& payload, const json& /*answer*/) {
  db::Connection sync = open_sync_db(folder);
  if (!sync.prepare("SELECT 1 FROM account WHERE id=1").step()) return;

  db::Connection& shop = store.db;
  const std::string op = trimmed_text(payload, "op").value_or("");
  flush_pending_to_outbox(shop, sync);

  const std::string request = raw_request(payload);
  if (op == "park") {
    queue_park(shop, sync, request);
  } else if (op == "discard") {
    queue_discard(sync, request);
  } else if (op == "repay") {
    queue_repay(shop, sync, request);
  } else if (op == "refund") {
    queue_refund(shop, sync, request);
  } else if (op == "openTill") {
    queue_open_till(shop, sync, request);
  } else if (op == "closeTill") {
    queue_close_till(shop, sync, payload);
  } else if (op == "addContact") {
    queue_contact(sync, payload);
  } else if (op == "generateLabels") {
    queue_labels(shop, sync, payload);
  } else if (is_cashier_op(op)) {
    queue_staff_change(shop, sync, op, payload);
  }
}

void flush_pending_to_outbox(db::Connection& shop, db::Connection& sync) {
  const std::vector<PendingRow> rows = pending_rows(shop);
  if (rows.empty()) return;
  {
    db::Transaction tx(sync);
    for (const PendingRow& row : rows) {
      // An id already queued or applied once is never queued again.
      if (sync.execute("INSERT OR IGNORE INTO applied_events(event_id) VALUES(?)", row.event_id) ==
          0) {
        continue;
      }
      sync.execute("INSERT INTO outbox(event_id,kind,payload,ts) VALUES(?,?,?,?)", row.event_id,
                   row.kind, row.payload, row.ts);
    }
    tx.commit();
  }
  // Should this fail, the next flush drops the rows left here as already queued.
  shop.execute("DELETE FROM sync_pending");
}

void enqueue_outbox_event(db::Connection& sync, const std::string& event_id,
                          const std::string& kind, const json& payload) {
  sync.execute("INSERT OR IGNORE INTO applied_events(event_id) VALUES(?)", event_id);
  sync.execute("INSERT OR IGNORE INTO outbox(event_id, kind, payload, ts) VALUES(?, ?, ?, ?)",
               event_id, kind, payload.dump(), unix_now());
}

}  // namespace kuv::unified
