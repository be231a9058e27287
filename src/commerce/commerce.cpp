#include "commerce/commerce.hpp"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "stock/db.hpp"
#include "stock/errors.hpp"
#include "stock/readers.hpp"
#include "stock_pos/pos.hpp"
#include "unified/stock_ledger.hpp"

namespace kuv {

using nlohmann::json;

namespace {

const char* const kClient = "Client";
const char* const kSupplier = "Fournisseur";
constexpr std::size_t kMaxContactNameBytes = 90;
constexpr std::size_t kMaxContactPhoneBytes = 30;

// --- Store queries -------------------------------------------------------------------------

std::string load_ticket_detail(db::Connection& conn, std::int64_t ticket) {
  db::Statement st = conn.query("SELECT detail FROM tickets WHERE id=?", ticket);
  if (!st.step()) db::fail_no_row();
  return st.text(0);
}

std::int64_t ticket_debt_due(db::Connection& conn, std::int64_t ticket) {
  db::Statement st = conn.query(
      "SELECT coalesce(json_extract(detail,'$.debt'),0) - coalesce((SELECT sum(reduction) FROM "
      "refunds WHERE ticket=tickets.id),0) - coalesce((SELECT sum(amount) FROM repayments WHERE "
      "ticket=tickets.id),0) FROM tickets WHERE id=?",
      ticket);
  if (!st.step()) db::fail_no_row();
  return st.int64(0);
}

std::int64_t refunded_qty(db::Connection& conn, std::int64_t ticket, std::int64_t product) {
  db::Statement st = conn.query(
      "SELECT coalesce(sum(qty),0) FROM refunds WHERE ticket=? AND product=?", ticket, product);
  if (!st.step()) db::fail_no_row();
  return st.int64(0);
}

// The open debt that `debt` leaves once the ticket's repayments and refund reductions are
// taken off.
std::int64_t debt_remaining(db::Connection& conn, std::int64_t debt, std::int64_t ticket) {
  db::Statement st = conn.query(
      "SELECT ?1-coalesce((SELECT sum(amount) FROM repayments WHERE ticket=?2),0)-coalesce(("
      "SELECT sum(reduction) FROM refunds WHERE ticket=?2),0)",
      debt, ticket);
  if (!st.step()) db::fail_no_row();
  return st.int64(0);
}

// The first line sold under this product id, or null.
const json* find_ticket_line(const json& lines, std::int64_t product) {
  if (!lines.is_array()) return nullptr;
  for (const json& line : lines) {
    if (json_int64(payload_field(line, "id")) == product) return &line;
  }
  return nullptr;
}

// --- Ops -----------------------------------------------------------------------------------

void add_contact(db::Connection& conn, const json& payload) {
  db::Transaction tx(conn);
  const std::string kind = read_required_text_field(payload, "kind");
  if (kind != kClient && kind != kSupplier) throw Refusal("Type de fiche incorrect.");
  const std::string name = read_required_text_field(payload, "name");
  const std::string phone = read_text_field(payload, "phone");
  if (name.size() > kMaxContactNameBytes || phone.size() > kMaxContactPhoneBytes) {
    throw Refusal("Nom ou téléphone trop long.");
  }
  // The same card typed twice (or received from another device) stays one card.
  conn.execute("INSERT INTO contacts(kind,name,phone) VALUES(?,?,?) ON CONFLICT DO NOTHING", kind,
               name, phone);
  tx.commit();
}

void repay(db::Connection& conn, const json& payload, const std::string& author) {
  db::Transaction tx(conn);
  const std::string request = read_required_text_field(payload, "request");
  const std::int64_t ticket = read_int_field(payload, "ticket");
  const std::int64_t amount = read_int_field(payload, "amount");

  // Checked before the debt: a retried repayment that settled the ticket must still be answered
  // as the success it was.
  {
    db::Statement st = conn.query("SELECT ticket,amount FROM repayments WHERE request=?", request);
    if (st.step()) {
      if (st.int64(0) == ticket && st.int64(1) == amount) return;
      throw Refusal("Règlement déjà enregistré avec un autre montant ou ticket.");
    }
  }

  const std::int64_t due = ticket_debt_due(conn, ticket);
  if (amount == 0 || amount > due) throw Refusal("Montant supérieur au solde ou nul.");
  conn.execute("INSERT INTO repayments(ticket,amount,author,request) VALUES(?,?,?,?)", ticket,
               amount, author, request);
  tx.commit();
}

struct RefundAsk {
  std::string request;
  std::string reason;
  std::int64_t ticket = 0;
  std::int64_t product = 0;
  std::int64_t qty = 0;
  bool restock = false;
};

RefundAsk read_refund(const json& payload) {
  RefundAsk ask;
  ask.request = read_required_text_field(payload, "request");
  ask.reason = read_required_text_field(payload, "reason");
  ask.ticket = read_int_field(payload, "ticket");
  ask.product = read_int_field(payload, "product");
  ask.qty = read_int_field(payload, "qty");
  const json& restock = payload_field(payload, "restock");
  if (!restock.is_boolean()) throw Refusal("Précisez l’état du produit.");
  ask.restock = restock.get<bool>();
  return ask;
}

// True when the request is already recorded with these very values; a request recorded with
// others is refused. The money fields are left out: they follow from the others.
bool is_refund_replay(db::Connection& conn, const RefundAsk& ask) {
  if (!conn.query("SELECT 1 FROM refunds WHERE request=?", ask.request).step()) return false;
  if (conn.query("SELECT 1 FROM refunds WHERE request=? AND ticket=? AND product=? AND qty=? AND "
                 "restock=? AND reason=?",
                 ask.request, ask.ticket, ask.product, ask.qty, ask.restock ? 1 : 0, ask.reason)
          .step()) {
    return true;
  }
  throw Refusal("Retour déjà enregistré avec d’autres valeurs.");
}

// The line's share of the ticket discount. Tickets written before lines carried their share
// have none, which is only sound when the ticket had no discount at all.
std::int64_t line_discount(const json& detail, const json& line) {
  if (payload_field(line, "discount").is_null() &&
      json_int64(payload_field(detail, "discount")) == 0) {
    return 0;
  }
  return read_int_field(line, "discount");
}

void refund(db::Connection& conn, const json& payload, const std::string& author) {
  db::Transaction tx(conn);
  const RefundAsk ask = read_refund(payload);
  if (is_refund_replay(conn, ask)) return;

  const json detail = parse_stored_json(load_ticket_detail(conn, ask.ticket));
  const json* line = find_ticket_line(payload_field(detail, "lines"), ask.product);
  if (line == nullptr) throw Refusal("Article absent du ticket.");

  const std::int64_t sold = read_int_field(*line, "qty");
  const std::int64_t already = refunded_qty(conn, ask.ticket, ask.product);
  if (ask.qty == 0 || already + ask.qty > sold) {
    throw Refusal("Quantité supérieure au solde du ticket ou nulle.");
  }

  // The units' price less their part of the line discount, taken as the difference of the
  // cumulative shares so that refunding a whole line piece by piece gives back exactly what
  // was paid for it. Every factor is at most 999 999 999, so the products fit in 64 bits.
  const std::int64_t discount = line_discount(detail, *line);
  const std::int64_t price = read_int_field(*line, "price");
  const std::int64_t amount =
      ask.qty * price + already * discount / sold - (already + ask.qty) * discount / sold;
  const std::int64_t cost = read_int_field(*line, "cost");

  const std::int64_t debt = json_int64(payload_field(detail, "debt")).value_or(0);
  const std::int64_t reduction = std::min(debt_remaining(conn, debt, ask.ticket), amount);

  // The page computes both from the ticket it shows: a ticket changed since then is caught here
  // rather than paid out on stale figures.
  if (json_int64(payload_field(payload, "amount")) != amount ||
      json_int64(payload_field(payload, "reduction")) != reduction) {
    throw Refusal("Le remboursement a changé. Actualisez le ticket.");
  }

  if (ask.restock &&
      conn.execute("UPDATE products SET qty=qty+?,rev=rev+1 WHERE id=? AND archived=0 AND "
                   "qty+?<=999999999",
                   ask.qty, ask.product, ask.qty) != 1) {
    throw Refusal("Réintégration impossible. Vérifiez la fiche article.");
  }
  // Keeps the stock totals in step; the restock's event carries this change.
  if (ask.restock) unified::follow_local_stock(conn, ask.product);

  const std::string seller = read_required_text_field(detail, "author");
  conn.execute(
      "INSERT INTO refunds(ticket,product,qty,amount,reduction,cost,restock,reason,seller,author,"
      "request) VALUES(?,?,?,?,?,?,?,?,?,?,?)",
      ask.ticket, ask.product, ask.qty, amount, reduction, cost, ask.restock ? 1 : 0, ask.reason,
      seller, author, ask.request);
  conn.execute(
      "INSERT INTO journal(request,product,sku,name,unit,kind,delta,balance,held,reason,doc,"
      "author,cost) SELECT ?,id,sku,name,unit,'Retour sur ticket',?,qty,reserved,?,?,?,? FROM "
      "products WHERE id=?",
      "refund:" + ask.request, ask.restock ? ask.qty : 0, ask.reason, ticket_label(ask.ticket),
      author, cost, ask.product);
  tx.commit();
}

}  // namespace

void handle_commerce_op(db::Connection& conn, const json& payload, const std::string& author) {
  const json& op = payload_field(payload, "op");
  const std::string name = op.is_string() ? op.get<std::string>() : std::string();
  if (name == "refund") {
    refund(conn, payload, author);
  } else if (name == "addContact") {
    add_contact(conn, payload);
  } else {
    repay(conn, payload, author);
  }
}

}  // namespace kuv
