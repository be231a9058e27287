// Payloads of every shape reach the router from the page and, later, from other devices. Whatever
// their fields hold, an op either answers or refuses with a sentence of ours or the store's own
// text: a JSON type error or an out-of-range access escaping a handler would be a bug.

#include <random>

#include "stock/errors.hpp"
#include "stock/router.hpp"
#include "support/shop_fixture.hpp"

namespace kuv::testing {
namespace {

using nlohmann::json;

// Mixes known operations with "inconnue", so that the path for an unknown name is exercised too.
const char* const kOps[] = {
    "state",          "checkout",     "park",     "discard",   "Création",       "Modification",
    "Archivage",      "Réactivation", "Vente",    "Entrée",    "Réception",      "Inventaire",
    "Réservation",    "Libération",   "Perte",    "accounts",  "createCashier",  "enableCashier",
    "disableCashier", "resetCashier", "openTill", "closeTill", "lock",           "inconnue",
    "addContact",     "repay",        "refund",   "expense",   "generateLabels", "report",
    "assistant"};

const char* const kFields[] = {
    "request",      "id",        "rev",      "qty",   "reason", "doc",      "sku",
    "name",         "unit",      "category", "codes", "cost",   "price",    "threshold",
    "purchaseCost", "lines",     "discount", "cash",  "method", "customer", "dueDate",
    "mobile",       "reference", "approval", "shift", "login",  "password", "amount",
    "note",         "role",      "kind",     "phone", "ticket", "product",  "restock",
    "reduction",    "category",  "ids",      "from",  "to"};

class PayloadFuzzTest : public ShopTest {
 protected:
  // The seed is fixed and the generator belongs to the fixture, so each test replays its own
  // sequence whatever ran before it.
  std::mt19937_64 random_{20261231};

  // n must be at least 1: for 0, n - 1 would wrap round to the largest size_t.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }

  // Favours values at the edges of the field rules: 999999999 is the largest integer a field
  // accepts, the unsigned maximum does not fit a signed integer, 1.0 is whole but a float, 400
  // letters exceed the text limit, and the tab is a forbidden character.
  json scalar() {
    switch (pick(14)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 0;
      case 2:
        return 0;
      case 3:
        return 1;
      case 4:
        return -1;
      case 5:
        return 999999999;
      case 6:
        return std::numeric_limits<std::int64_t>::max();
      case 7:
        return std::numeric_limits<std::uint64_t>::max();
      case 8:
        return 1.0;
      case 9:
        return "";
      case 10:
        return "Espèces";
      case 11:
        return std::string(400, 'x');
      case 12:
        return "a\tb";
      default:
        return "Mobile Money";
    }
  }

  // Each nested call gets a smaller depth and depth 0 yields only a scalar, so the recursion ends.
  json value(int depth) {
    if (depth > 0 && pick(4) == 0) {
      json array = json::array();
      for (std::size_t i = pick(4); i > 0; --i)
        array.push_back(pick(2) ? value(depth - 1) : line(depth - 1));
      return array;
    }
    if (depth > 0 && pick(6) == 0) return line(depth - 1);
    return scalar();
  }

  // Something shaped like a basket line, with fields of any type.
  json line(int depth) {
    json object = json::object();
    for (const char* key : {"id", "qty", "price"}) {
      // One key in five is left out. Half of those kept are plain integers from 1 to 3, so that
      // some lines are good enough to get past the first checks.
      if (pick(5) != 0) object[key] = pick(2) ? value(depth) : json(pick(3) + 1);
    }
    return object;
  }

  // Fields are first filled at random, then half the time overwritten with a usable request, id or
  // key. Without that, almost every payload would stop at the first check.
  json payload() {
    json p = json::object();
    p["op"] = pick(10) == 0 ? scalar() : json(kOps[pick(std::size(kOps))]);
    for (const char* field : kFields) {
      if (pick(3) == 0) p[field] = value(2);
    }
    // With only twenty names over thousands of payloads, requests repeat and the replay path is
    // reached.
    if (pick(2)) p["request"] = "r" + std::to_string(pick(20));
    if (pick(2)) p["id"] = pick(3) + 1;
    if (pick(2)) p["key"] = key_;
    return p;
  }

  void run_many(int count) {
    for (int i = 0; i < count; ++i) {
      json p = payload();
      try {
        // The session is passed in and an operation may change its key, which is why the loop puts
        // the key back half the time.
        handle_stock_op(*local_.store, local_.session, p);
      } catch (const Refusal&) {
      } catch (const StoreError&) {
      } catch (const std::exception& e) {
        // Does not end the loop, so one run reports every payload that fails.
        ADD_FAILURE() << "unexpected failure \"" << e.what() << "\" for " << p.dump();
      }
      // Keep a live session most of the time, as the page would.
      if (local_.session.key != key_ && pick(2)) local_.session.key = key_;
    }
  }
};

TEST_F(PayloadFuzzTest, OwnerSessionAnswersOrRefusesEveryPayload) {
  set_up_owner();
  create_product("SAV", 50, 100, 60);
  create_product("RIZ", 50, 250, 200);
  run_many(3000);
}

TEST_F(PayloadFuzzTest, CashierSessionAnswersOrRefusesEveryPayload) {
  set_up_owner();
  create_product("SAV", 50, 100, 60);
  // Must run while the owner's key is still in use; the switch to the cashier's key comes further
  // down.
  op({{"op", "createCashier"},
      {"login", "caisse1"},
      {"name", "Caisse 1"},
      {"password", "caisse-secret-1"}});
  json login = run({{"op", "login"},
                    {"role", "cashier"},
                    {"login", "caisse1"},
                    {"password", "caisse-secret-1"}});
  key_ = login.value("key", "");
  // With an empty key the run would not exercise a cashier's session, and would pass without
  // testing what it is meant to.
  ASSERT_FALSE(key_.empty());
  run_many(3000);
}

}  // namespace
}  // namespace kuv::testing
