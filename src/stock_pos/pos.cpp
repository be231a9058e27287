/*
 * Sells, parks or discards a basket, with every write of one request inside a single transaction.
 * A request already sold is answered from its stored ticket or refused before anything else is
 * looked at. Otherwise the basket is checked against the catalogue and gathered into a JSON
 * detail, which is either parked as it is or completed with payment, debt and discount shares. The
 * ticket is inserted next, because the stock journal needs its number. A refusal is thrown from
 * wherever it arises, before the commit.
 */
#include "stock_pos/pos.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "stock/clock.hpp"
#include "stock/db.hpp"
#include "stock/errors.hpp"
#include "stock/password.hpp"
#include "stock/readers.hpp"
#include "stock/text.hpp"
#include "unified/capture.hpp"

namespace kuv {

using nlohmann::json;

namespace {

// Counted in bytes, so accented letters weigh more than one.
constexpr std::size_t kMaxApprovalBytes = 256;

const char* const kReplayMismatch =
    "Référence déjà encaissée avec des données différentes. Vérifiez le ticket avant toute "
    "nouvelle vente.";

// Gives false for a value that is not a text, where get_ref alone would throw.
bool is_text(const json& value, const char* text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The payment method a replay is compared on: anything that is not a text was sold as cash.
std::string sent_method(const json& payload) {
  const json& method = payload_field(payload, "method");
  return method.is_string() ? method.get<std::string>() : std::string(kCash);
}

// A repeated checkout (the page retrying after a lost answer) must be the very same sale to be
// answered with the stored ticket; anything else is a different sale under a used request.
bool is_same_sale(const json& stored, const json& payload, const std::string& author) {
  // A request sold by one author is not confirmed to another, even for an identical basket.
  const json& stored_author = payload_field(stored, "author");
  if (!stored_author.is_string() || stored_author.get_ref<const std::string&>() != author) {
    return false;
  }
  const json& stored_lines = payload_field(stored, "lines");
  const json& sent_lines = payload_field(payload, "lines");
  if (!stored_lines.is_array() || !sent_lines.is_array() ||
      stored_lines.size() != sent_lines.size() || cart_lines_differ(stored_lines, sent_lines)) {
    return false;
  }
  for (const char* key : {"shift", "discount", "cash", "customer"}) {
    if (payload_field(stored, key) != payload_field(payload, key)) return false;
  }
  // Checkout stores a missing method as kCash, so the sent one gets the same default before the
  // comparison.
  const std::string method = sent_method(payload);
  const json& stored_method = payload_field(stored, "method");
  if (!stored_method.is_string() || stored_method.get_ref<const std::string&>() != method) {
    return false;
  }
  if (method == kMixed || method == kMobileMoney) {
    if (method == kMixed && payload_field(stored, "mobile") != payload_field(payload, "mobile")) {
      return false;
    }
    // The stored reference is in capitals, so a retry sending "ab-12" has to be raised to "AB-12"
    // to match.
    const std::string reference = upper_unicode(read_required_text_field(payload, "reference"));
    if (payload_field(stored, "reference") != json(reference)) return false;
  }
  // Only credit tickets keep a due date, so it is compared for them alone.
  if (method == kCredit && payload_field(stored, "dueDate") != payload_field(payload, "dueDate")) {
    return false;
  }
  return true;
}

// Reads the basket, checks every line against the catalogue as it stands now, and answers the
// lines with their subtotal.
json read_cart_lines(db::Connection& conn, const json& payload, std::int64_t& subtotal) {
  const json& sent = payload_field(payload, "lines");
  if (!sent.is_array() || sent.empty() || sent.size() > kMaxCartLines) {
    throw Refusal("Le panier doit contenir de 1 à 200 références.");
  }
  json lines = json::array();
  std::set<std::int64_t> seen;
  subtotal = 0;
  for (const json& line : sent) {
    const std::int64_t id = read_int_field(line, "id");
    const std::int64_t qty = read_int_field(line, "qty");
    // Each line is compared with the whole available stock. With 5 in stock, two lines of 3 for
    // one article would both pass, hence the refusal of duplicates.
    if (qty == 0 || !seen.insert(id).second) throw Refusal("Quantité nulle ou article en double.");

    // Reserved units are not for sale: 10 in stock with 4 reserved leaves 6 available.
    db::Statement st = conn.query(
        "SELECT name,sku,unit,price,cost,qty-reserved FROM products WHERE id=? AND archived=0", id);
    if (!st.step()) throw Refusal("Article indisponible.");
    const std::string name = st.text(0);
    const std::int64_t price = st.int64(3);
    const std::int64_t available = st.int64(5);
    if (available < qty) {
      throw Refusal(name + " : seulement " + std::to_string(available) + " disponible(s).");
    }
    // The page sends the price it displayed. If the catalogue has changed since, the sale stops
    // rather than charge an amount the customer was not shown.
    if (price < 1 || read_int_field(line, "price") != price) {
      throw Refusal(name + " : prix modifié ou nul. Retirez puis ajoutez l’article.");
    }
    // Both factors are at most 999 999 999 here, so the product fits in 64 bits.
    const std::int64_t amount = qty * price;
    // Tested before adding, so `subtotal` never goes past kMaxAmount.
    if (subtotal + amount > kMaxAmount) throw Refusal("Total trop élevé.");
    subtotal += amount;
    // Name, price and cost are copied from the catalogue, not from the payload, and later
    // catalogue changes leave the ticket as it was sold.
    lines.push_back(json{{"id", id},
                         {"sku", st.text(1)},
                         {"name", name},
                         {"unit", st.text(2)},
                         {"qty", qty},
                         {"price", price},
                         {"cost", st.int64(4)}});
  }
  return lines;
}

// Called only for a discount above zero. A cashier session has no hash, so it cannot grant one.
void check_discount_approval(const json& payload, const std::optional<std::string>& owner_hash) {
  const json& value = payload_field(payload, "approval");
  const std::string approval = value.is_string() ? value.get<std::string>() : std::string();
  // Only the owner's hash can approve; a session without one has nothing to check against.
  if (!owner_hash) throw Refusal("Profil invalide");
  const PasswordCheck check = verify_password(*owner_hash, approval);
  if (check == PasswordCheck::kInvalidHash) throw Refusal("Profil invalide");
  if (check == PasswordCheck::kMismatch || approval.size() > kMaxApprovalBytes) {
    pause_after_wrong_password();
    throw Refusal("Mot de passe du gérant incorrect.");
  }
}

// Writes `method` and, for the two methods with a mobile part, `reference`. It must run before the
// detail is serialized.
void store_payment_method(db::Connection& conn, const json& payload, json& detail,
                          std::int64_t cash, std::int64_t total) {
  const json& method = payload_field(payload, "method");
  if (is_text(method, kMixed) || is_text(method, kMobileMoney)) {
    const std::string reference = upper_unicode(read_required_text_field(payload, "reference"));
    // For Mobile Money the `cash` field carries the mobile amount, which must equal the total
    // since no change is given. The reference is measured after upper-casing, in the form that
    // gets stored.
    if ((is_text(method, kMobileMoney) && cash != total) || reference.size() > kMaxReferenceBytes ||
        reference_has_bad_char(reference)) {
      throw Refusal("Vérifiez le montant exact et la référence Mobile Money.");
    }
    // Looks through tickets of every method, so a reference used on a Mixte ticket is refused for
    // Mobile Money too.
    if (conn.query("SELECT 1 FROM tickets WHERE json_extract(detail,'$.reference')=?", reference)
            .step()) {
      throw Refusal("Référence Mobile Money déjà utilisée.");
    }
    detail["method"] = method;
    detail["reference"] = reference;
  } else if (is_text(method, kCredit)) {
    detail["method"] = kCredit;
  } else if (method.is_null() || is_text(method, kCash)) {
    detail["method"] = kCash;
  } else {
    throw Refusal("Paiement inconnu.");
  }
}

// Spreads the ticket discount over the lines in proportion to their amounts, by cumulative
// cuts, so that the shares are whole and add up to the discount exactly.
void share_discount(json& lines, std::int64_t discount, std::int64_t subtotal) {
  // Three lines of 100 with a discount of 100 on a subtotal of 300 give cuts of 33, 66 and 100, so
  // shares of 33, 33 and 34. On the last line `cumulated` equals `subtotal`, which makes the final
  // cut the whole discount. Rounding each share alone would give 99.
  std::int64_t cumulated = 0;
  std::int64_t previous = 0;
  for (json& line : lines) {
    cumulated += line["qty"].get<std::int64_t>() * line["price"].get<std::int64_t>();
    // discount < subtotal <= 999 999 999: the product stays below 10^18.
    const std::int64_t cut = discount * cumulated / subtotal;
    line["discount"] = cut - previous;
    previous = cut;
  }
}

// Relies on read_cart_lines having accepted the same payload in this transaction. One refused line
// throws and cancels the ticket with it.
void take_stock_out(db::Connection& conn, const json& payload, std::int64_t number,
                    const std::string& author) {
  const std::string label = ticket_label(number);
  for (const json& line : payload_field(payload, "lines")) {
    const std::int64_t id = read_int_field(line, "id");
    const std::int64_t qty = read_int_field(line, "qty");
    // The stock condition sits in the UPDATE itself, so checking and deducting are one step, and
    // no row changed means the article can no longer be sold.
    if (conn.execute("UPDATE products SET qty=qty-?,rev=rev+1 WHERE id=? AND qty-reserved>=? AND "
                     "archived=0",
                     qty, id, qty) == 0) {
      throw Refusal("Stock insuffisant.");
    }
    // Runs after the UPDATE so that `qty` is already the new balance: selling 3 out of 10 records
    // delta -3 and balance 7. Product 7 on ticket 42 gets the request "pos:42:7".
    conn.execute(
        "INSERT INTO journal(request,product,sku,name,unit,kind,delta,balance,held,reason,doc,"
        "author,cost) SELECT ?,id,sku,name,unit,'Vente',?,qty,reserved,?,?,?,cost FROM products "
        "WHERE id=?",
        "pos:" + std::to_string(number) + ":" + std::to_string(id), -qty, "Caisse · " + label,
        label, author, id);
  }
}

std::int64_t checkout(db::Connection& conn, const json& payload,
                      const std::optional<std::string>& owner_hash, json& detail,
                      std::int64_t subtotal, std::int64_t discount) {
  const bool cashier = !owner_hash.has_value();
  const std::int64_t cash = read_int_field(payload, "cash");
  const std::int64_t total = subtotal - discount;
  const json& method = payload_field(payload, "method");
  const bool credit = is_text(method, kCredit);
  const bool mixed = is_text(method, kMixed);

  // A credit sale always goes through customer_name, even when the payload names nobody, because a
  // debt needs a registered client.
  if (credit || !payload_field(payload, "customer").is_null()) {
    if (cashier) throw Refusal("Crédit et fiches clients réservés à la propriétaire.");
    customer_name(conn, payload, detail);
  }
  if (credit) {
    const std::string due = read_required_text_field(payload, "dueDate");
    // The deposit must stay below the total, so the debt is at least 1: 2000 paid on 5000 leaves
    // 3000.
    if (!is_valid_due_date(conn, due) || cash >= total) {
      throw Refusal("Vérifiez l’échéance et l’acompte.");
    }
    detail["dueDate"] = due;
    detail["debt"] = total - cash;
  }
  if (mixed) {
    const std::int64_t mobile = read_int_field(payload, "mobile");
    // Both parts must be non-zero and reach the total exactly, so a Mixte ticket gives no change.
    if (cash == 0 || mobile == 0 || cash + mobile != total) {
      throw Refusal("Les deux règlements doivent couvrir exactement le total.");
    }
    detail["mobile"] = mobile;
  } else if (!credit && cash < total) {
    throw Refusal("Espèces insuffisantes.");
  }
  if (discount > 0) check_discount_approval(payload, owner_hash);

  // 5000 handed over for 4500 stores cash 5000 and change 500; the drawer keeps the difference.
  detail["cash"] = cash;
  detail["total"] = total;
  detail["change"] = cash > total ? cash - total : 0;
  if (cashier) detail["shift"] = payload_field(payload, "shift");
  store_payment_method(conn, payload, detail, cash, total);
  share_discount(detail["lines"], discount, subtotal);

  // The detail must be complete by now: init_tills_schema puts triggers on `tickets` that abort
  // later updates.
  conn.execute("INSERT INTO tickets(request,detail) VALUES(?,?)",
               detail["request"].get<std::string>(), detail.dump());
  // Read before take_stock_out, whose journal inserts would replace the last row id.
  const std::int64_t number = conn.last_insert_rowid();
  take_stock_out(conn, payload, number, detail["author"].get<std::string>());
  return number;
}

}  // namespace

std::int64_t handle_pos_op(db::Connection& conn, const json& payload, const std::string& author,
                           const std::optional<std::string>& owner_hash) {
  const std::string request = read_required_text_field(payload, "request");
  const std::string op = read_required_text_field(payload, "op");
  if (op != "checkout" && op != "park" && op != "discard") throw Refusal("Opération inconnue.");
  // Nothing below is kept until `commit`, which each successful write path calls just before
  // returning.
  db::Transaction tx(conn);

  {
    // Comes before the basket is read, because the first attempt already took the stock: retrying
    // the sale of a last unit would otherwise be refused as unavailable. Parking or discarding a
    // sold request is refused here too.
    db::Statement st = conn.query("SELECT id,detail FROM tickets WHERE request=?", request);
    if (st.step()) {
      const std::int64_t stored_id = st.int64(0);
      const json stored = parse_stored_json(st.text(1));
      if (op == "checkout" && is_same_sale(stored, payload, author)) return stored_id;
      throw Refusal(kReplayMismatch);
    }
  }

  if (op == "discard") {
    // The amount is copied from the parked row, so this must precede its deletion. If nothing is
    // parked, the SELECT gives no row and nothing is recorded.
    conn.execute(
        "INSERT INTO discarded(author,amount) SELECT ?,json_extract(detail,'$.subtotal')-"
        "json_extract(detail,'$.discount') FROM parked WHERE request=?",
        author, request);
    // Throwing away a basket that is not here (a retried discard) is no news to the others.
    if (delete_parked(conn, request) > 0) {
      unified::capture_local_op_event(conn, payload, std::nullopt);
    }
    tx.commit();
    return 0;
  }

  std::int64_t subtotal = 0;
  json lines = read_cart_lines(conn, payload, subtotal);
  const std::int64_t discount = read_int_field(payload, "discount");
  // Keeps the total at 1 or more.
  if (discount >= subtotal) throw Refusal("La remise doit être inférieure au sous-total.");
  json detail{{"request", request},
              {"lines", std::move(lines)},
              {"discount", discount},
              {"subtotal", subtotal},
              {"author", author}};

  if (op == "park") {
    // Parking the same request again replaces the basket. No stock is reserved and no discount
    // approval is asked; both are settled at checkout.
    conn.execute("INSERT OR REPLACE INTO parked(request,detail) VALUES(?,?)", request,
                 detail.dump());
    unified::capture_local_op_event(conn, payload, std::nullopt);
    tx.commit();
    return 0;
  }

  const std::int64_t number = checkout(conn, payload, owner_hash, detail, subtotal, discount);
  // A basket resumed from parking was sold under the same request, so its parked copy goes in the
  // same transaction. For a sale never parked this deletes nothing.
  delete_parked(conn, request);
  unified::capture_local_op_event(conn, payload, std::nullopt);
  tx.commit();
  return number;
}

void customer_name(db::Connection& conn, const json& payload, json& detail) {
  const std::int64_t customer = read_int_field(payload, "customer");
  db::Statement st = conn.query("SELECT name FROM contacts WHERE id=? AND kind='Client'", customer);
  if (!st.step()) throw Refusal("Choisissez un client enregistré.");
  detail["customer"] = customer;
  detail["customerName"] = st.text(0);
}

bool is_valid_due_date(db::Connection& conn, const std::string& text) {
  // The date must survive normalisation unchanged: 2025-02-30 turns into 2025-03-02 and is
  // refused. Unreadable text makes date() NULL, which coalesce turns into 0. Comparing as text is
  // enough because YYYY-MM-DD sorts by time, and today itself is accepted.
  db::Statement st = conn.query(
      "SELECT coalesce(length(?1)=10 AND date(?1,'+0 days')=?1 AND "
      "?1>=date('now','localtime'),0)",
      text);
  return st.step() && st.int64(0) != 0;
}

// Accented letters are refused, since their UTF-8 bytes fall outside these ranges. An empty text
// gives false.
bool reference_has_bad_char(std::string_view text) {
  for (char c : text) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '.' && c != '_') return true;
  }
  return false;
}

// The same lines in another order count as different.
bool cart_lines_differ(const json& a, const json& b) {
  if (!a.is_array() || !b.is_array() || a.size() != b.size()) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (const char* key : {"id", "qty", "price"}) {
      if (payload_field(a[i], key) != payload_field(b[i], key)) return true;
    }
  }
  return false;
}

// Answers the number of rows removed, 0 or 1 since `request` is the primary key.
std::int64_t delete_parked(db::Connection& conn, const std::string& request) {
  return conn.execute("DELETE FROM parked WHERE request=?", request);
}

}  // namespace kuv
