/*
 * Gives products internal label codes, all within one transaction. Each selected id is checked,
 * then products without a code go through a search for a free number and the writes that record
 * it. A code is stored in both `label_codes` and `codes`: the first tells whether a product has
 * one, the second whether a code is taken.
 */
#include "labels/labels.hpp"

#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "stock/db.hpp"
#include "stock/errors.hpp"
#include "stock/random.hpp"
#include "stock/readers.hpp"
#include "unified/capture.hpp"

namespace kuv {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxSelection = 5000;
constexpr std::size_t kRequestRandomBytes = 32;

// The product id of one element of the selection. An integer beyond the signed range names no
// product rather than an invalid one.
std::int64_t selected_id(const json& element) {
  if (!element.is_number_integer()) throw Refusal("Article invalide.");
  std::optional<std::int64_t> id = json_int64(element);
  // Integers too large for 64 bits reach this test, so it must come before the value is read.
  if (!id) throw Refusal("Article archivé ou absent. Actualisez la liste.");
  if (*id < 1) throw Refusal("Article invalide.");
  return *id;
}

// "KUV" and the number, zero-padded to six digits; longer numbers are written in full.
std::string label_code_text(std::int64_t number) {
  // The buffer has room to spare: three letters, at most 19 digits for a positive number and the
  // final zero make 23 bytes. 42 gives KUV000042 and 1234567 gives KUV1234567.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "KUV%06lld", static_cast<long long>(number));
  return buffer;
}

bool code_taken(db::Connection& conn, const std::string& code) {
  return conn.query("SELECT 1 FROM codes WHERE code=?", code).step();
}

// Product 42 gets KUV000042, or KUV000043 if the first is taken. Product 43 then finds its own
// number used and tries KUV000044.
std::string free_label_code(db::Connection& conn, std::int64_t product) {
  std::int64_t number = product;
  std::string code = label_code_text(number);
  while (code_taken(conn, code)) {
    // Tested before the increment, because going past the largest signed value is undefined
    // behaviour.
    if (number == std::numeric_limits<std::int64_t>::max()) throw Refusal("Numéro indisponible.");
    code = label_code_text(++number);
  }
  return code;
}

void give_label_code(db::Connection& conn, std::int64_t product, const std::string& author) {
  std::string code = free_label_code(conn, product);
  conn.execute("INSERT INTO label_codes(product,code) VALUES(?,?)", product, code);
  // This row is what code_taken looks at, so it must be written before the next product searches
  // for a number.
  conn.execute("INSERT INTO codes(code,product) VALUES(?,?)", code, product);
  conn.execute("UPDATE products SET rev=rev+1 WHERE id=?", product);
  // A fresh random request is drawn for each product, since one payload can write several journal
  // rows.
  std::string request = "label:" + hex_lower(random_bytes(kRequestRandomBytes));
  conn.execute(
      "INSERT INTO journal(request,product,sku,name,unit,kind,delta,balance,held,reason,doc,"
      "author,cost) SELECT ?,id,sku,name,unit,'Code-barres',0,qty,reserved,'Étiquette interne',"
      "?,?,cost FROM products WHERE id=?",
      request, code, author, product);
}

}  // namespace

std::optional<std::string> label_code_of(db::Connection& conn, std::int64_t product) {
  db::Statement st = conn.query("SELECT code FROM label_codes WHERE product=?", product);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

void generate_labels(db::Connection& conn, const json& payload, const std::string& author) {
  const json& ids = payload_field(payload, "ids");
  if (!ids.is_array() || ids.empty() || ids.size() > kMaxSelection) {
    throw Refusal("Sélection invalide.");
  }

  // A refusal on a later id leaves before the commit, so codes given to earlier ids are not kept.
  db::Transaction tx(conn);
  for (const json& element : ids) {
    std::int64_t product = selected_id(element);
    if (!conn.query("SELECT 1 FROM products WHERE id=? AND archived=0", product).step()) {
      throw Refusal("Article archivé ou absent. Actualisez la liste.");
    }
    // A code once given stays the product's: a repeated id or a second run changes nothing.
    if (label_code_of(conn, product)) continue;
    give_label_code(conn, product, author);
  }
  // Runs before the commit, once for the whole selection, even when every product already had a
  // code.
  unified::capture_local_op_event(conn, payload, std::nullopt);
  tx.commit();
}

}  // namespace kuv
