/*
 * Takes one payload from the page to its answer. The outer function requires an open store, runs
 * the op and may add the outcome of a backup; the inner one reads the owner row, lets start, login
 * and setup through without a key, and asks the others for a live session. A cashier's session
 * then goes to the cashier handler and the owner's to a dispatch by op name. Answers travel as
 * ObjectText, so a snapshot gains members without being parsed; the json variants parse that text
 * at the end.
 */
#include "stock/router.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "accounts/accounts.hpp"
#include "commerce/commerce.hpp"
#include "commerce/expenses.hpp"
#include "labels/labels.hpp"
#include "quro/analysis.hpp"
#include "stock/backup.hpp"
#include "stock/catalogue.hpp"
#include "stock/db.hpp"
#include "stock/errors.hpp"
#include "stock/password.hpp"
#include "stock/random.hpp"
#include "stock/readers.hpp"
#include "stock/snapshot.hpp"
#include "stock/text.hpp"
#include "stock_pos/pos.hpp"
#include "tills/report.hpp"
#include "unified/capture.hpp"

namespace kuv {

using nlohmann::json;

namespace {

constexpr std::size_t kMinOwnerPasswordChars = 10;

struct OwnerRow {
  std::string name;
  std::string hash;
};

// No row means that no owner has been set up: start reports it, and setup is accepted only in that
// state.
std::optional<OwnerRow> owner_row(db::Connection& conn) {
  db::Statement st = conn.prepare("SELECT name,hash FROM owner");
  if (!st.step()) return std::nullopt;
  return OwnerRow{st.text(0), st.text(1)};
}

json locked() {
  return json{{"locked", true}};
}

// A missing or non-text password reads as empty and is left for the later checks to refuse. The
// length limit applies here, before any hashing of the input.
std::string read_password(const json& payload) {
  const json& value = payload_field(payload, "password");
  std::string password = value.is_string() ? value.get<std::string>() : std::string();
  if (password.size() > kMaxPasswordBytes) throw Refusal("Mot de passe trop long.");
  return password;
}

json open_session(Session& session, std::optional<CashierIdentity> cashier,
                  const std::string& name) {
  // The session holds a single key, so a new login makes the previous one stop matching. An empty
  // cashier marks the session as the owner's, and later ops are routed by that.
  session.key = new_session_key();
  session.cashier = std::move(cashier);
  session.last_use = active_clock().now();
  return json{
      {"key", session.key}, {"name", name}, {"role", session.cashier ? "cashier" : "owner"}};
}

// The cashier case comes first and does not depend on an owner row. After it, setup needs the row
// to be absent and login needs it present; the other pairs, such as setup when an owner exists,
// reach the final refusal.
json login_or_setup(db::Connection& conn, Session& session, const std::string& op,
                    const json& payload, const std::optional<OwnerRow>& owner) {
  std::string password = read_password(payload);
  const json& role = payload_field(payload, "role");
  if (op == "login" && role.is_string() && role.get_ref<const std::string&>() == "cashier") {
    CashierIdentity identity = cashier_login(conn, payload, password);
    // Copied before the move: in a single call, the identity could be moved from before its label
    // was read.
    std::string label = identity.label;
    return open_session(session, std::move(identity), label);
  }
  if (!owner && op == "setup") {
    if (count_chars(password) < kMinOwnerPasswordChars) {
      throw Refusal("Utilisez au moins 10 caractères.");
    }
    // The name is read before the hash is computed, so a missing name is refused without that
    // cost.
    std::string name = read_required_text_field(payload, "name");
    std::string hash = hash_password(password);
    conn.execute("INSERT INTO owner VALUES(1,?,?)", name, hash);
    return open_session(session, std::nullopt, name);
  }
  if (owner && op == "login") {
    switch (verify_password(owner->hash, password)) {
      case PasswordCheck::kInvalidHash:
        throw Refusal("Profil invalide");
      case PasswordCheck::kMismatch:
        // Pausing before the throw is what delays the answer; after it, the refusal would already
        // be on its way.
        pause_after_wrong_password();
        throw Refusal("Mot de passe incorrect.");
      case PasswordCheck::kMatch:
        break;
    }
    return open_session(session, std::nullopt, owner->name);
  }
  throw Refusal("Actualisez la page.");
}

bool session_is_live(const Session& session, const json& payload) {
  // Locking empties the key, so this test must come first: otherwise a payload whose key is ""
  // would equal it.
  if (session.key.empty()) return false;
  const json& key = payload_field(payload, "key");
  if (!key.is_string() || key.get_ref<const std::string&>() != session.key) return false;
  // The limit is inclusive: a session idle for exactly kSessionIdleLimit is still live.
  return active_clock().now() - session.last_use <= kSessionIdleLimit;
}

// Compares with the revision taken at login, so a cashier who is disabled, or whose row has since
// moved to another revision, no longer matches.
bool cashier_still_valid(db::Connection& conn, const CashierIdentity& identity) {
  return conn
      .query("SELECT 1 FROM cashiers WHERE login=? AND enabled=1 AND revision=?", identity.login,
             identity.revision)
      .step();
}

// Runs an op for the signed-in owner. Names not matched here fall through to apply_stock_op, so a
// new op handled elsewhere needs its branch before that last call. The snapshot is read after the
// change, so that the answer shows its effect.
ObjectText owner_op(db::Connection& conn, const std::string& op, const json& payload,
                    const OwnerRow& owner) {
  if (op == "state") return stock_state(conn);
  if (op == "park" || op == "discard" || op == "checkout") {
    std::int64_t number = handle_pos_op(conn, payload, owner.name, owner.hash);
    ObjectText state = stock_state(conn);
    // Members are set as JSON text, and the decimal digits of 42 are already the JSON number 42.
    state.set("number", std::to_string(number));
    return state;
  }
  if (op == "repay" || op == "refund" || op == "addContact") {
    handle_commerce_op(conn, payload, owner.name);
    return stock_state(conn);
  }
  if (op == "expense") {
    // The expense and its captured event share one transaction: if the capture throws, the expense
    // is rolled back with it, and a retry can insert both.
    db::Transaction tx(conn);
    // A repeated request inserts nothing, and must not send the expense to the other devices
    // a second time.
    if (add_expense(conn, payload, owner.name)) {
      unified::capture_local_op_event(conn, payload, std::nullopt);
    }
    tx.commit();
    return stock_state(conn);
  }
  // The report is the whole answer: it changes nothing, so it carries no snapshot.
  if (op == "report") return ObjectText::of(tills_report(conn, payload));
  if (op == "assistant") {
    json report = tills_report(conn, payload);
    report["analysis"] = local_analysis(conn, payload);
    return ObjectText::of(report);
  }
  if (op == "accounts" || op == "createCashier" || op == "enableCashier" ||
      op == "disableCashier" || op == "resetCashier") {
    return ObjectText::of(handle_accounts_op(conn, payload, owner.name, owner.hash));
  }
  if (op == "generateLabels") {
    generate_labels(conn, payload, owner.name);
    return stock_state(conn);
  }
  apply_stock_op(conn, payload, owner.name);
  return stock_state(conn);
}

}  // namespace

ObjectText handle_stock_op_text(ShopStore& store, Session& session, const json& payload) {
  db::Connection& conn = store.db;
  std::optional<OwnerRow> owner = owner_row(conn);
  std::string op = read_required_text_field(payload, "op");

  // These ops are answered before the session check because a page that has not signed in has no
  // key to send.
  if (op == "start") return ObjectText::of(json{{"setup", !owner.has_value()}});
  if (op == "login" || op == "setup") {
    return ObjectText::of(login_or_setup(conn, session, op, payload, owner));
  }

  if (!session_is_live(session, payload)) return ObjectText::of(locked());
  // Renewed once the session has proved live and before the op runs, so an op that is then refused
  // still counts as use.
  session.last_use = active_clock().now();

  if (op == "lock") {
    session.key.clear();
    return ObjectText::of(locked());
  }

  if (session.cashier) {
    // Checked at each op rather than only at login, so a withdrawn account loses its open session
    // at its next request.
    if (!cashier_still_valid(conn, *session.cashier)) {
      session.key.clear();
      return ObjectText::of(locked());
    }
    return ObjectText::of(handle_cashier_op(conn, *session.cashier, payload));
  }

  // Reached when an owner's session is live but the owner row is gone: the state can still be
  // read, and other ops are refused.
  if (!owner) {
    if (op == "state") return stock_state(conn);
    throw Refusal("Profil absent");
  }
  return owner_op(conn, op, payload, *owner);
}

json handle_stock_op(ShopStore& store, Session& session, const json& payload) {
  return json::parse(handle_stock_op_text(store, session, payload).text());
}

ObjectText run_stock_op_text(Local& local, const json& payload) {
  if (!local.store) throw Refusal(local.open_error);
  const json& op = payload_field(payload, "op");
  // False for the two ops that only read, state and accounts, and true for the rest. It goes to
  // daily_backup and also decides below whether an answer with accounts leads to a copy.
  const bool force = !(op.is_string() && (op.get_ref<const std::string&>() == "state" ||
                                          op.get_ref<const std::string&>() == "accounts"));

  ObjectText answer = handle_stock_op_text(*local.store, local.session, payload);

  // An answer with products leads to a backup call whatever the op was; one that has only accounts
  // does so when the op was not the plain accounts listing. A login answer has neither and skips
  // it.
  if (answer.contains("products") || (force && answer.contains("accounts"))) {
    bool copied = true;
    try {
      daily_backup(local.store->db, local.store->folder, force);
    } catch (const std::exception&) {
      // A failed copy never fails the op: the page learns it through `backup`.
      copied = false;
    }
    // The value is JSON text, so the page receives a boolean here, not a quoted word.
    answer.set("backup", copied ? "true" : "false");
  }
  if (answer.contains("setup")) answer.set("mobile", "false");
  return answer;
}

json run_stock_op(Local& local, const json& payload) {
  return json::parse(run_stock_op_text(local, payload).text());
}

}  // namespace kuv
