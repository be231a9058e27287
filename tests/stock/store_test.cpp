#include "stock/store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "stock/db.hpp"
#include "stock/errors.hpp"
#include "support/shop_fixture.hpp"

namespace kuv::testing {
namespace {

namespace fs = std::filesystem;

const char* const kCopies[] = {"avant-commerce-cloud.sqlite3", "avant-codes-110.sqlite3",
                               "avant-partage-120.sqlite3"};

std::string open_error(const fs::path& folder) {
  try {
    open_shop_store(folder);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::vector<std::string> names(db::Connection& conn, const char* type) {
  std::vector<std::string> out;
  db::Statement st = conn.query("SELECT name FROM sqlite_master WHERE type=? ORDER BY name", type);
  while (st.step()) out.push_back(st.text(0));
  return out;
}

// A database as an older version left it: the catalogue without label codes.
void write_old_database(const fs::path& folder) {
  fs::create_directories(folder);
  db::Connection old(folder / "stock.sqlite3");
  old.exec_batch(
      "CREATE TABLE owner(id INTEGER PRIMARY KEY CHECK(id=1), name TEXT, hash TEXT);"
      "CREATE TABLE products(id INTEGER PRIMARY KEY, sku TEXT UNIQUE, name TEXT, category TEXT,"
      " unit TEXT, cost INTEGER, price INTEGER, threshold INTEGER, qty INTEGER CHECK(qty>=0),"
      " reserved INTEGER DEFAULT 0 CHECK(reserved BETWEEN 0 AND qty), archived INTEGER DEFAULT 0,"
      " rev INTEGER DEFAULT 1);"
      "INSERT INTO products(sku,name,category,unit,cost,price,threshold,qty)"
      " VALUES('SAV','Savon','Hygiène','pièce',100,150,2,12);");
}

class StoreOpenTest : public ::testing::Test {
 protected:
  TempFolder temp_;
  fs::path folder_ = temp_.path() / "a" / "b" / "shop";
};

TEST_F(StoreOpenTest, NewFolderGetsWholeSchemaAndNoCopies) {
  auto store = open_shop_store(folder_);
  EXPECT_TRUE(fs::exists(folder_ / "stock.sqlite3"));
  EXPECT_TRUE(fs::exists(folder_ / "run.lock"));
  for (const char* copy : kCopies) EXPECT_FALSE(fs::exists(folder_ / copy)) << copy;

  std::vector<std::string> expected_tables = {
      "account_events", "cashiers", "codes",       "contacts",     "discarded",
      "expenses",       "journal",  "label_codes", "owner",        "parked",
      "products",       "refunds",  "repayments",  "stock_ledger", "sync_pending",
      "sync_received",  "tickets",  "till_close",  "till_open"};
  EXPECT_EQ(names(store->db, "table"), expected_tables);
  EXPECT_EQ(names(store->db, "trigger").size(), 18u);
  auto indexes = names(store->db, "index");
  for (const char* index : {"receipt", "shift_sales", "payment_ref", "tickets_date",
                            "expenses_date", "codes_product", "journal_product", "journal_ts",
                            "refunds_ticket", "repayments_ticket", "tickets_reference"}) {
    EXPECT_NE(std::find(indexes.begin(), indexes.end(), index), indexes.end()) << index;
  }
  db::Statement fk = store->db.prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(fk.step());
  EXPECT_EQ(fk.int64(0), 1);
}

TEST_F(StoreOpenTest, SecondOpenWhileLockedIsRefused) {
  auto first = open_shop_store(folder_);
  EXPECT_EQ(open_error(folder_), "Fermez la version précédente de KUV POS avant de continuer.");
  first.reset();
  EXPECT_EQ(open_error(folder_), "");
}

TEST_F(StoreOpenTest, DamagedDatabaseIsRefusedBeforeAnyCopy) {
  fs::create_directories(folder_);
  std::ofstream(folder_ / "stock.sqlite3") << std::string(8192, 'x');
  EXPECT_EQ(open_error(folder_), "Base endommagée. Utilisez une sauvegarde.");
  for (const char* copy : kCopies) EXPECT_FALSE(fs::exists(folder_ / copy)) << copy;
}

TEST_F(StoreOpenTest, OlderDatabaseGetsEachCopyOnceAndKeepsItsRows) {
  write_old_database(folder_);
  {
    auto store = open_shop_store(folder_);
    db::Statement st = store->db.prepare("SELECT name,qty FROM products");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "Savon");
    EXPECT_EQ(st.int64(1), 12);
  }
  for (const char* copy : kCopies) {
    ASSERT_TRUE(fs::exists(folder_ / copy)) << copy;
    db::Connection conn(folder_ / copy, db::OpenOptions{.read_only = true});
    // Each copy is the database as it was before the upgrade: no label codes yet.
    EXPECT_FALSE(conn.prepare("SELECT 1 FROM sqlite_master WHERE name='label_codes'").step())
        << copy;
  }
  for (const char* tmp :
       {"avant-commerce-cloud.tmp", "avant-codes-110.tmp", "avant-partage-120.tmp"}) {
    EXPECT_FALSE(fs::exists(folder_ / tmp)) << tmp;
  }
}

TEST_F(StoreOpenTest, ReopeningMakesNoNewCopiesAndChangesNothing) {
  write_old_database(folder_);
  open_shop_store(folder_);
  std::map<std::string, fs::file_time_type> times;
  for (const char* copy : kCopies) times[copy] = fs::last_write_time(folder_ / copy);
  std::string schema_before;
  {
    auto store = open_shop_store(folder_);
    db::Statement st = store->db.prepare("SELECT group_concat(sql,';') FROM sqlite_master");
    st.step();
    schema_before = st.text(0);
  }
  auto store = open_shop_store(folder_);
  db::Statement st = store->db.prepare("SELECT group_concat(sql,';') FROM sqlite_master");
  st.step();
  EXPECT_EQ(st.text(0), schema_before);
  for (const char* copy : kCopies) EXPECT_EQ(fs::last_write_time(folder_ / copy), times[copy]);
}

TEST_F(StoreOpenTest, DatabaseWithLabelCodesGetsNoCodesCopy) {
  open_shop_store(folder_);  // a current database: it has label_codes
  open_shop_store(folder_);
  EXPECT_TRUE(fs::exists(folder_ / "avant-commerce-cloud.sqlite3"));
  EXPECT_FALSE(fs::exists(folder_ / "avant-codes-110.sqlite3"));
  EXPECT_TRUE(fs::exists(folder_ / "avant-partage-120.sqlite3"));
}

TEST_F(StoreOpenTest, LeftoverTemporaryCopies) {
  struct Case {
    const char* leftover;
    const char* expected_error;
  };
  const Case cases[] = {
      {"avant-commerce-cloud.tmp", "Sauvegarde interrompue. Vérifiez avant-commerce-cloud.tmp."},
      {"avant-codes-110.tmp", "Vérifiez la copie avant-codes-110.tmp avant de poursuivre."},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    fs::path folder = temp.path() / "shop";
    write_old_database(folder);
    std::ofstream(folder / c.leftover) << "partial";
    // The user must look at the leftover: every opening stops until it is removed.
    EXPECT_EQ(open_error(folder), c.expected_error) << c.leftover;
    EXPECT_EQ(open_error(folder), c.expected_error) << c.leftover;
    fs::remove(folder / c.leftover);
    EXPECT_EQ(open_error(folder), "") << c.leftover;
  }
}

TEST_F(StoreOpenTest, LeftoverSharingCopyIsReplaced) {
  write_old_database(folder_);
  std::ofstream(folder_ / "avant-partage-120.tmp") << "partial";
  EXPECT_EQ(open_error(folder_), "");
  EXPECT_FALSE(fs::exists(folder_ / "avant-partage-120.tmp"));
  db::Connection copy(folder_ / "avant-partage-120.sqlite3", db::OpenOptions{.read_only = true});
  EXPECT_EQ(copy_quick_check(copy), "ok");
}

TEST_F(StoreOpenTest, LocalKeepsTheOpenErrorForEveryOp) {
  auto holder = open_shop_store(folder_);
  Local local = Local::open(folder_);
  EXPECT_EQ(local.store, nullptr);
  EXPECT_EQ(local.open_error, "Fermez la version précédente de KUV POS avant de continuer.");
}

}  // namespace
}  // namespace kuv::testing
