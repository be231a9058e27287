/*
 * Gives each test a shop in its own temporary folder, driven by JSON payloads through
 * run_stock_op. run expects an operation to be accepted and refusal expects it to be refused; the
 * opposite outcome is recorded as a test failure without stopping the test. op and op_refusal add
 * key_, which set_up_owner fills, so it comes before operations that need the owner's key.
 */
#include "support/shop_fixture.hpp"

#include <cstdlib>
#include <sstream>

#include "stock/db.hpp"
#include "stock/router.hpp"

namespace kuv::testing {

namespace fs = std::filesystem;
using nlohmann::json;

TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "kuv-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // With an error code remove_all reports failure instead of throwing, which a destructor must not
  // do.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

ShopTest::ShopTest() {
  install_clock(&clock_);
  local_ = Local::open(folder_.path() / "shop");
  if (!local_.store) ADD_FAILURE() << "open failed: " << local_.open_error;
}

ShopTest::~ShopTest() {
  // Withdraws the pointer before clock_ is destroyed.
  install_clock(nullptr);
}

json ShopTest::run(json payload) {
  try {
    return run_stock_op(local_, payload);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "refused: " << e.what() << " for " << payload.dump();
    return json();
  }
}

std::string ShopTest::refusal(json payload) {
  try {
    json answer = run_stock_op(local_, payload);
    ADD_FAILURE() << "accepted: " << payload.dump();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

json ShopTest::op(json payload) {
  payload["key"] = key_;
  return run(std::move(payload));
}

std::string ShopTest::op_refusal(json payload) {
  payload["key"] = key_;
  return refusal(std::move(payload));
}

void ShopTest::set_up_owner() {
  json answer = run({{"op", "setup"}, {"name", kOwnerName}, {"password", kOwnerPassword}});
  key_ = answer.value("key", "");
}

std::string ShopTest::next_request() {
  return "req-" + std::to_string(++request_counter_);
}

std::string ShopTest::dump_tables() {
  std::ostringstream out;
  std::vector<std::string> tables;
  {
    // The names are collected first, so this statement is finished before the tables are read.
    // Sorting by name, then rowid, keeps dumps of equal data comparable as text.
    db::Statement st =
        conn().prepare("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    while (st.step()) tables.push_back(st.text(0));
  }
  for (const auto& table : tables) {
    out << "[" << table << "]\n";
    db::Statement st = conn().prepare("SELECT * FROM \"" + table + "\" ORDER BY rowid");
    while (st.step()) {
      // A row of 1, NULL and "x" becomes "1|NULL|x|".
      for (int c = 0; c < st.column_count(); ++c)
        out << (st.is_null(c) ? "NULL" : st.text(c)) << "|";
      out << "\n";
    }
  }
  return out.str();
}

std::int64_t ShopTest::create_product(const std::string& sku, std::int64_t qty, std::int64_t price,
                                      std::int64_t cost) {
  json state = op({{"op", "Création"},
                   {"request", next_request()},
                   {"sku", sku},
                   {"name", "Article " + sku},
                   {"category", "Divers"},
                   {"unit", "pièce"},
                   {"cost", cost},
                   {"price", price},
                   {"threshold", 2},
                   {"qty", qty}});
  // The answer lists products, so the new id is found by sku. After a refusal the list is empty,
  // and the result is 0 with a second failure recorded.
  for (const auto& p : state["products"]) {
    if (p["sku"] == sku) return p["id"].get<std::int64_t>();
  }
  ADD_FAILURE() << "product " << sku << " not created";
  return 0;
}

json ShopTest::product(std::int64_t id) {
  json state = op({{"op", "state"}});
  for (const auto& p : state["products"]) {
    if (p["id"] == id) return p;
  }
  // An unknown id gives null JSON and no failure, so a test can check absence.
  return json();
}

}  // namespace kuv::testing
