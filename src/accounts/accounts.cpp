/*
 * Applies the owner's changes to cashier accounts and answers with the resulting list. A plain
 * listing returns straight away, while every other op has its login checked, then runs one helper
 * inside a transaction that also holds the account_events row and the captured event. Helpers
 * report a failed rule or a missing row by throwing Refusal, which skips the commit at the end.
 * The login check and the author label are shared with the cashier sessions, so both sides agree
 * on how an account is spelled.
 */
#include "accounts/accounts.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "stock/db.hpp"
#include "stock/errors.hpp"
#include "stock/password.hpp"
#include "stock/random.hpp"
#include "stock/readers.hpp"
#include "stock/router.hpp"
#include "stock/text.hpp"
#include "unified/capture.hpp"

namespace kuv {

using nlohmann::json;

namespace {

constexpr std::size_t kMinLoginBytes = 3;
constexpr std::size_t kMaxLoginBytes = 24;
// Counted in characters after trimming, whereas the login limits above are bytes, which equal
// characters there since only ASCII passes.
constexpr std::size_t kMinCashierPasswordChars = 10;
constexpr std::size_t kMaxCashierPasswordChars = 64;
constexpr std::size_t kMaxCashierNameChars = 45;

// Names that would pass for the shop's own administration in a list of authors.
constexpr std::array<std::string_view, 3> kReservedLogins = {"admin", "owner", "proprietaire"};

const char* const kLoginRefusal =
    "Identifiant de 3 à 24 caractères : lettres sans accent, chiffres, point, tiret ou souligné. "
    "Identifiants administratifs réservés.";
const char* const kPasswordRefusal = "Choisissez un mot de passe de 10 à 64 caractères.";

bool is_login_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

json account_list(db::Connection& conn) {
  json accounts = json::array();
  db::Statement st =
      conn.prepare("SELECT login,name,enabled FROM cashiers ORDER BY enabled DESC,name,login");
  while (st.step()) {
    std::string login = st.text(0);
    std::string name = st.text(1);
    accounts.push_back(json{{"login", login},
                            {"name", name},
                            {"enabled", st.int64(2) != 0},
                            {"author", cashier_author_label(name, login)}});
  }
  return json{{"accounts", std::move(accounts)}};
}

// The password of createCashier and resetCashier, checked and hashed. An empty one at creation
// stands for an account that is only ever reached through a cloud invitation: it gets a random
// password nobody knows.
std::string new_cashier_hash(const json& payload, bool creating, const std::string& owner_hash) {
  // A password that is missing or not a string is read as empty: creation then generates one, a
  // reset refuses it.
  const json& value = payload_field(payload, "password");
  std::string password = value.is_string() ? value.get<std::string>() : std::string();
  const bool valid_text = is_valid_utf8(password);
  if (creating && valid_text && trim_unicode(password).empty()) {
    password = new_session_key();
  } else {
    if (password.size() > kMaxPasswordBytes || !valid_text) throw Refusal(kPasswordRefusal);
    // Blanks don't count towards the length: eight letters with two spaces on each side are 12
    // characters typed but 8 here, so they are refused.
    const std::size_t chars = count_chars(trim_unicode(password));
    if (chars < kMinCashierPasswordChars || chars > kMaxCashierPasswordChars) {
      throw Refusal(kPasswordRefusal);
    }
  }
  // The owner's hash is salted, so equality can only be tested by verifying the candidate against
  // it; a damaged hash refuses the change because the comparison cannot be made.
  switch (verify_password(owner_hash, password)) {
    case PasswordCheck::kInvalidHash:
      throw Refusal("Profil invalide");
    case PasswordCheck::kMatch:
      throw Refusal("Choisissez un mot de passe distinct de celui de la propriétaire.");
    case PasswordCheck::kMismatch:
      break;
  }
  // Hashed as typed: blanks around it are part of the password.
  return hash_password(password);
}

// Zero rows changed means no such login. Repeating the current state still matches the row and
// raises revision, the number cashier_login puts in the session's identity.
void set_enabled(db::Connection& conn, const std::string& login, bool enabled) {
  if (conn.execute("UPDATE cashiers SET enabled=?,revision=revision+1 WHERE login=?",
                   enabled ? 1 : 0, login) == 0) {
    throw Refusal("Compte introuvable.");
  }
}

// Leaves enabled alone, so a disabled cashier stays disabled after a reset.
void reset_password(db::Connection& conn, const std::string& login, const std::string& hash) {
  if (conn.execute("UPDATE cashiers SET hash=?,revision=revision+1 WHERE login=?", hash, login) ==
      0) {
    throw Refusal("Compte introuvable.");
  }
}

void create_account(db::Connection& conn, const json& payload, const std::string& login,
                    const std::string& hash, const std::string& owner_name) {
  std::string name = read_required_text_field(payload, "name");
  // A cashier labelled like the owner could pass their records off as the owner's.
  if (count_chars(name) > kMaxCashierNameChars || cashier_author_label(name, login) == owner_name) {
    throw Refusal("Nom de caissier invalide.");
  }
  // A taken login inserts nothing and gives a count of 0, which becomes a readable refusal instead
  // of a constraint error.
  if (conn.execute("INSERT INTO cashiers(login,name,hash) VALUES(?,?,?) ON CONFLICT(login) DO "
                   "NOTHING",
                   login, name, hash) == 0) {
    throw Refusal("Identifiant déjà utilisé.");
  }
}

}  // namespace

std::string check_login_syntax(const json& payload) {
  // Lower-casing comes first, so "Admin" is caught as the reserved "admin" and "Ana.B" is accepted
  // as "ana.b".
  std::string login = lower_ascii(read_required_text_field(payload, "login"));
  bool valid = login.size() >= kMinLoginBytes && login.size() <= kMaxLoginBytes;
  for (char c : login) valid = valid && is_login_char(c);
  for (std::string_view reserved : kReservedLogins) valid = valid && login != reserved;
  if (!valid) throw Refusal(kLoginRefusal);
  return login;
}

// Cashier sessions find their own tickets and baskets by comparing this label with the stored
// author, so changing its format would cut cashiers off from existing records.
std::string cashier_author_label(const std::string& name, const std::string& login) {
  return name + " (@" + login + ")";
}

json handle_accounts_op(db::Connection& conn, const json& payload, const std::string& owner_name,
                        const std::string& owner_hash) {
  std::string op = read_required_text_field(payload, "op");
  if (op == "accounts") return account_list(conn);

  std::string login = check_login_syntax(payload);
  db::Transaction tx(conn);
  if (op == "enableCashier" || op == "disableCashier") {
    set_enabled(conn, login, op == "enableCashier");
  } else if (op == "createCashier" || op == "resetCashier") {
    const bool creating = op == "createCashier";
    std::string hash = new_cashier_hash(payload, creating, owner_hash);
    if (creating) {
      create_account(conn, payload, login, hash, owner_name);
    } else {
      reset_password(conn, login, hash);
    }
  } else {
    throw Refusal("Action inconnue.");
  }
  // Reached only once a helper has changed a row, so refused ops leave no entry here.
  conn.execute("INSERT INTO account_events(login,action,author) VALUES(?,?,?)", login, op,
               owner_name);
  unified::capture_local_op_event(conn, payload, std::nullopt);
  tx.commit();
  return account_list(conn);
}

}  // namespace kuv
