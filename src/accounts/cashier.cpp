// Cashier sessions: the login, the reduced state a cashier sees, and the few ops a cashier may
// run. A cashier sells from their own till only, never sees costs, and never touches another
// account's baskets or tickets.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "accounts/accounts.hpp"
#include "stock/clock.hpp"
#include "stock/db.hpp"
#include "stock/errors.hpp"
#include "stock/password.hpp"
#include "stock/readers.hpp"
#include "stock/snapshot.hpp"
#include "stock_pos/pos.hpp"
#include "tills/tills.hpp"
#include "unified/capture.hpp"

namespace kuv {

using nlohmann::json;

namespace {

// Counted cash is typed by hand at closing: it may exceed what any ticket could hold.
constexpr std::int64_t kMaxCountedCash = 9'000'000'000'000;

const char* const kLoginRefusal = "Identifiant ou mot de passe incorrect, ou compte désactivé.";

// The hash of a password no account has, with the parameters of every stored hash: checked when
// no enabled account has the login, so that such a refusal costs what a wrong password costs.
const char* const kAbsentAccountHash =
    "$argon2id$v=19$m=19456,t=2,p=1$a3V2LWR1bW15LXNhbHQhIQ$"
    "p/d4QbNxB7geMno0rvU+khtvOwWAlWZnZobn1npC+8c";

// Category and threshold come along because the cashier's stock screen files articles and flags
// low stock by them; neither is the owner's secret, unlike the cost.
const char* const kCashierProducts =
    "SELECT id,name,sku,category,unit,price,threshold,qty-reserved AS qty,0 AS reserved,"
    "coalesce((SELECT group_concat(code,', ') FROM codes WHERE product=p.id AND code<>p.sku),'') "
    "AS codes FROM products p WHERE archived=0 ORDER BY name COLLATE NOCASE";
const char* const kCashierTickets =
    "SELECT detail,id,ts FROM tickets WHERE json_extract(detail,'$.author')=? "
    "ORDER BY id DESC LIMIT 50";
const char* const kCashierParked =
    "SELECT detail,NULL,NULL FROM parked WHERE json_extract(detail,'$.author')=? "
    "ORDER BY rowid DESC";

// The stored details of one author, with `number` and `ts` when the row has them, and the cost
// of every line left out: a cashier never learns what the shop paid.
json own_details(db::Connection& conn, const char* sql, const std::string& author) {
  json rows = json::array();
  db::Statement st = conn.query(sql, author);
  while (st.step()) {
    json detail = json::parse(st.text(0), nullptr, false);
    if (!detail.is_object()) throw Refusal("Ticket invalide");
    if (!st.is_null(1)) {
      detail["number"] = st.int64(1);
      detail["ts"] = st.int64(2);
    }
    auto lines = detail.find("lines");
    if (lines != detail.end() && lines->is_array()) {
      for (json& line : *lines) {
        if (!line.is_object()) throw Refusal("Ligne invalide");
        line.erase("cost");
      }
    }
    rows.push_back(std::move(detail));
  }
  return rows;
}

json state_with_number(db::Connection& conn, const CashierIdentity& identity, std::int64_t number) {
  json state = cashier_state(conn, identity);
  state["number"] = number;
  return state;
}

// A basket or ticket under this request that someone else made stays theirs.
void check_basket_owner(db::Connection& conn, const CashierIdentity& identity,
                        const std::string& request) {
  db::Statement st = conn.query(
      "SELECT json_extract(detail,'$.author') FROM parked WHERE request=?1 "
      "UNION ALL SELECT json_extract(detail,'$.author') FROM tickets WHERE request=?1",
      request);
  while (st.step()) {
    if (st.column_type(0) != SQLITE_TEXT || st.text(0) != identity.label) {
      throw Refusal("Ce panier appartient à un autre compte.");
    }
  }
}

json sale_op(db::Connection& conn, const CashierIdentity& identity, const std::string& op,
             const json& payload) {
  if (op != "discard" && read_int_field(payload, "discount") != 0) {
    throw Refusal("Remise réservée à la propriétaire.");
  }
  check_basket_owner(conn, identity, read_required_text_field(payload, "request"));
  json sale = payload;
  if (op == "checkout") {
    std::optional<std::int64_t> till = open_till_id(conn, identity.login);
    if (!till) throw Refusal("Ouvrez votre caisse avant de vendre.");
    if (json_int64(payload_field(payload, "shift")) != till) {
      throw Refusal("Caisse différente. Rechargez la page.");
    }
    sale["shift"] = *till;
  }
  std::int64_t number = handle_pos_op(conn, sale, identity.label, std::nullopt);
  return state_with_number(conn, identity, number);
}

json open_till(db::Connection& conn, const CashierIdentity& identity, const json& payload) {
  db::Transaction tx(conn);
  if (open_till_id(conn, identity.login)) throw Refusal("Caisse déjà ouverte.");
  std::int64_t amount = read_int_field(payload, "amount");
  std::string request = read_required_text_field(payload, "request");
  conn.execute("INSERT INTO till_open(login,author,float,request) VALUES(?,?,?,?)", identity.login,
               identity.label, amount, request);
  unified::capture_local_op_event(conn, payload, std::nullopt);
  tx.commit();
  return cashier_state(conn, identity);
}

json close_till(db::Connection& conn, const CashierIdentity& identity, const json& payload) {
  db::Transaction tx(conn);
  std::optional<std::int64_t> till = open_till_id(conn, identity.login);
  if (!till) throw Refusal("Caisse déjà fermée.");
  if (json_int64(payload_field(payload, "shift")) != till) {
    throw Refusal("Session de caisse différente.");
  }
  std::optional<std::int64_t> counted = json_int64(payload_field(payload, "amount"));
  if (!counted || *counted < 0 || *counted > kMaxCountedCash) {
    throw Refusal("Montant compté invalide.");
  }
  std::string note = read_text_field(payload, "note");
  std::int64_t expected = expected_till_cash(conn, *till);
  conn.execute("INSERT INTO till_close(id,counted,expected,note) VALUES(?,?,?,?)", *till, *counted,
               expected, note);
  unified::capture_local_op_event(conn, payload, std::nullopt);
  tx.commit();
  return cashier_state(conn, identity);
}

}  // namespace

CashierIdentity cashier_login(db::Connection& conn, const json& payload,
                              const std::string& password) {
  std::string login = check_login_syntax(payload);
  db::Statement st =
      conn.query("SELECT name,hash,revision FROM cashiers WHERE login=? AND enabled=1", login);
  // An unknown login, a disabled account and a wrong password look the same from outside, and
  // cost the same hash check and pause, so that the answer does not tell which accounts exist.
  PasswordCheck check = PasswordCheck::kMismatch;
  if (st.step()) {
    check = verify_password(st.text(1), password);
  } else {
    // Its outcome does not matter: no account has this login.
    static_cast<void>(verify_password(kAbsentAccountHash, password));
  }
  if (check == PasswordCheck::kInvalidHash) throw Refusal("Profil invalide");
  if (check == PasswordCheck::kMismatch) {
    pause_after_wrong_password();
    throw Refusal(kLoginRefusal);
  }
  return CashierIdentity{login, cashier_author_label(st.text(0), login), st.int64(2)};
}

json cashier_state(db::Connection& conn, const CashierIdentity& identity) {
  json state = json::object();
  {
    db::Statement products = conn.prepare(kCashierProducts);
    state["products"] = rows_to_json(products);
  }
  state["journal"] = json::array();
  std::optional<std::int64_t> till = open_till_id(conn, identity.login);
  state["shift"] = till ? json(*till) : json(nullptr);
  state["tickets"] = own_details(conn, kCashierTickets, identity.label);
  state["parked"] = own_details(conn, kCashierParked, identity.label);
  return state;
}

json handle_cashier_op(db::Connection& conn, const CashierIdentity& identity, const json& payload) {
  std::string op = read_required_text_field(payload, "op");
  if (op == "state") return state_with_number(conn, identity, 0);
  if (op == "park" || op == "checkout" || op == "discard") {
    return sale_op(conn, identity, op, payload);
  }
  if (op == "openTill") return open_till(conn, identity, payload);
  if (op == "closeTill") return close_till(conn, identity, payload);
  throw Refusal("Accès réservé à la propriétaire.");
}

}  // namespace kuv
