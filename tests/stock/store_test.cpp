/*
 * Opens shop folders in many states, such as new, older, locked, damaged, emptied or half copied,
 * and checks the tables, the copies and the sentence given on refusal. Tests that arrange files
 * close them before the opening, since an open store holds the folder's lock. An opening that
 * finds an existing shop takes its missing one-time copies before it upgrades the schema; a
 * refused one throws. A substitute SQLite file system plays a full disk, and the last tests cover
 * engine errors and how Local keeps an opening error.
 */
#include "stock/store.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include "stock/db.hpp"
#include "stock/errors.hpp"
#include "support/shop_fixture.hpp"

namespace kuv::testing {
namespace {

namespace fs = std::filesystem;

const char* const kCopies[] = {"avant-commerce-cloud.sqlite3", "avant-codes-110.sqlite3",
                               "avant-partage-120.sqlite3"};

// Gives the sentence of a refused opening, or an empty text on success. The store returned on
// success is dropped at once, which frees the lock, but the opening has had its full effect:
// tables created, copies made.
std::string open_error(const fs::path& folder) {
  try {
    open_shop_store(folder);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Sorted, so a whole list can be compared. For indexes it also gives those that SQLite makes
// itself for UNIQUE constraints.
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
  // The parent folders do not exist yet, so the opening has to create them. Must be declared after
  // temp_, whose path it uses when initialized.
  fs::path folder_ = temp_.path() / "a" / "b" / "shop";
};

TEST_F(StoreOpenTest, NewFolderGetsWholeSchemaAndNoCopies) {
  auto store = open_shop_store(folder_);
  EXPECT_TRUE(fs::exists(folder_ / "stock.sqlite3"));
  EXPECT_TRUE(fs::exists(folder_ / "run.lock"));
  for (const char* copy : kCopies) EXPECT_FALSE(fs::exists(folder_ / copy)) << copy;

  // In the order given by names(). The comparison is exact, so a table added to the schema must be
  // added here too.
  std::vector<std::string> expected_tables = {
      "account_events", "cashiers",     "catalogue_history", "codes",       "contacts",
      "discarded",      "expenses",     "journal",           "label_codes", "owner",
      "parked",         "products",     "refunds",           "repayments",  "staff_pending",
      "stock_ledger",   "sync_pending", "sync_received",     "tickets",     "till_close",
      "till_open"};
  EXPECT_EQ(names(store->db, "table"), expected_tables);
  EXPECT_EQ(names(store->db, "trigger").size(), 18u);
  auto indexes = names(store->db, "index");
  for (const char* index : {"receipt", "shift_sales", "payment_ref", "tickets_date",
                            "expenses_date", "codes_product", "journal_product", "journal_ts",
                            "refunds_ticket", "repayments_ticket", "tickets_reference"}) {
    EXPECT_NE(std::find(indexes.begin(), indexes.end(), index), indexes.end()) << index;
  }
  // SQLite keeps this setting per connection, not in the file, so it is read through the store's
  // own connection.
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
  // 8192 bytes without the SQLite header. Refusing before the copies keeps a damaged file from
  // taking the name of a one-time copy, which later openings would not replace.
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
  // The first opening makes the copies and upgrades the schema; the store is dropped here, so the
  // folder can be opened again.
  open_shop_store(folder_);
  std::map<std::string, fs::file_time_type> times;
  for (const char* copy : kCopies) times[copy] = fs::last_write_time(folder_ / copy);
  std::string schema_before;
  {
    auto store = open_shop_store(folder_);
    // All the schema's statements as one text: a table, index or trigger changed by the next
    // opening would show in the comparison.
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
  // The first opening created the shop and had nothing to copy; this one finds an existing shop.
  // It takes two of the copies, but the codes copy is made only for a database without
  // label_codes.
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
    // The second try shows that the refusal itself neither removed the leftover nor let the next
    // opening slip past it.
    EXPECT_EQ(open_error(folder), c.expected_error) << c.leftover;
    fs::remove(folder / c.leftover);
    EXPECT_EQ(open_error(folder), "") << c.leftover;
  }
}

TEST_F(StoreOpenTest, LeftoverSharingCopyIsReplaced) {
  write_old_database(folder_);
  // Unlike the two leftovers of the previous test, this one does not stop the opening: the copy is
  // made afresh in its place.
  std::ofstream(folder_ / "avant-partage-120.tmp") << "partial";
  EXPECT_EQ(open_error(folder_), "");
  EXPECT_FALSE(fs::exists(folder_ / "avant-partage-120.tmp"));
  db::Connection copy(folder_ / "avant-partage-120.sqlite3", db::OpenOptions{.read_only = true});
  // The seven bytes of the leftover would not pass this check, so the copy is a real, whole
  // database.
  EXPECT_EQ(copy_quick_check(copy), "ok");
}

// Every file of a folder with its size and content, to show that a refused opening wrote nothing.
std::map<std::string, std::string> folder_contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename() == "run.lock") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    out[entry.path().filename().string()] = std::to_string(bytes.size()) + " bytes, digest " +
                                            std::to_string(std::hash<std::string>{}(bytes));
  }
  return out;
}

// A folder as some earlier event left it.
struct FolderCase {
  const char* name;
  // Must leave its files closed, so that the opening sees them complete and unlocked.
  std::function<void(const fs::path&)> arrange;
};

TEST_F(StoreOpenTest, EmptiedOrMissingDatabaseBesideCopiesIsRefusedAndNothingIsWritten) {
  const FolderCase cases[] = {
      {"emptied file beside the day's copy",
       [](const fs::path& folder) {
         // Opening the stream is enough to create a file of zero bytes. SQLite accepts such a file
         // as an empty database, so the engine alone would not report the loss; the copy beside it
         // shows that a shop existed.
         std::ofstream(folder / "stock.sqlite3").flush();
         std::ofstream(folder / "stock-2026-12-30.sqlite3") << "the day's work";
       }},
      {"a database without the shop's tables beside a one-time copy",
       [](const fs::path& folder) {
         db::Connection other(folder / "stock.sqlite3");
         other.exec_batch("CREATE TABLE notes(t TEXT); INSERT INTO notes VALUES('x');");
         std::ofstream(folder / "avant-commerce-cloud.sqlite3") << "before the upgrade";
       }},
      {"deleted file beside the day's copy",
       [](const fs::path& folder) {
         std::ofstream(folder / "stock-2026-12-30.sqlite3") << "the day's work";
       }},
      {"deleted file beside a one-time copy",
       [](const fs::path& folder) {
         std::ofstream(folder / "avant-partage-120.sqlite3") << "before the upgrade";
       }},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    const fs::path folder = temp.path() / "shop";
    fs::create_directories(folder);
    c.arrange(folder);
    const auto before = folder_contents(folder);
    EXPECT_EQ(open_error(folder), "Base endommagée. Utilisez une sauvegarde.") << c.name;
    // Also fails if the refused opening created a stock.sqlite3, which the last two cases start
    // without.
    EXPECT_EQ(folder_contents(folder), before) << c.name;
  }
}

// A profile killed during its very first opening leaves a database file that never held a shop:
// with no copy beside it there is no work to lose, and it must open as a new shop.
TEST_F(StoreOpenTest, FileWithoutShopDataAndWithoutCopiesOpensAsNewShop) {
  const FolderCase cases[] = {
      {"empty file",
       [](const fs::path& folder) { std::ofstream(folder / "stock.sqlite3").flush(); }},
      {"a database without the shop's tables",
       [](const fs::path& folder) {
         db::Connection other(folder / "stock.sqlite3");
         other.exec_batch("CREATE TABLE notes(t TEXT); INSERT INTO notes VALUES('x');");
       }},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    const fs::path folder = temp.path() / "shop";
    fs::create_directories(folder);
    c.arrange(folder);
    std::unique_ptr<ShopStore> store;
    try {
      store = open_shop_store(folder);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
      // store is null here, and the checks below would dereference it.
      continue;
    }
    auto tables = names(store->db, "table");
    for (const char* table : {"owner", "products", "tickets", "till_open", "stock_ledger"}) {
      EXPECT_NE(std::find(tables.begin(), tables.end(), table), tables.end()) << c.name << table;
    }
    for (const char* copy : kCopies) EXPECT_FALSE(fs::exists(folder / copy)) << c.name << copy;
  }
}

// The first schema is written whole or not at all: a failure late in it (as a kill would be)
// leaves no table of the shop behind.
TEST_F(StoreOpenTest, FailureLateInTheFirstSchemaLeavesNoneOfIt) {
  fs::create_directories(folder_);
  {
    // The stock totals are the last table the schema fills; this one lacks their columns.
    db::Connection other(folder_ / "stock.sqlite3");
    other.exec_batch("CREATE TABLE stock_ledger(product INTEGER PRIMARY KEY);");
  }
  EXPECT_NE(open_error(folder_), "");
  db::Connection conn(folder_ / "stock.sqlite3");
  // Only the table planted above remains: the tables created before the failure were undone with
  // it.
  EXPECT_EQ(names(conn, "table"), std::vector<std::string>{"stock_ledger"});
}

TEST_F(StoreOpenTest, LeftoverTemporaryFilesOfDatedCopiesAreRemoved) {
  open_shop_store(folder_);
  const std::string hex64(64, 'a');
  const char* const removed[] = {"tmp", "tmp-journal"};
  for (const char* suffix : removed) std::ofstream(folder_ / (hex64 + "." + suffix)) << "partial";
  // Near misses: 63 digits, upper case, a letter that is not hexadecimal, another extension, an
  // ordinary name. The cleaning must match exactly 64 lowercase hexadecimal digits and the right
  // extension, or it would delete files that are not its own.
  const std::string kept[] = {std::string(63, 'a') + ".tmp", std::string(64, 'A') + ".tmp",
                              std::string(64, 'g') + ".tmp", hex64 + ".sqlite3", "notes.tmp"};
  for (const auto& name : kept) std::ofstream(folder_ / name) << "mine";

  EXPECT_EQ(open_error(folder_), "");
  for (const char* suffix : removed) {
    EXPECT_FALSE(fs::exists(folder_ / (hex64 + "." + suffix))) << suffix;
  }
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder_ / name)) << name;
}

// A disk that fills up while a copy is written: the default file system of the engine, except
// that writes to a ".tmp" file fail as a full disk does.
class FullDiskForCopies {
 public:
  // SQLite keeps a pointer to vfs_ from registration on, so the object must stay in place, and
  // connections opened through it must be closed before it is destroyed.
  FullDiskForCopies() {
    real_ = sqlite3_vfs_find(nullptr);
    // The copy keeps the real functions for deleting files, resolving paths and the like; only
    // opening is replaced.
    vfs_ = *real_;
    vfs_.zName = "kuv-full-disk";
    // SQLite allocates this many bytes for each file it opens, so it must be the size of the
    // wrapper, not of the real file.
    vfs_.szOsFile = static_cast<int>(sizeof(Wrapped));
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    // The 1 makes it the default, so code that opens a database without naming a file system goes
    // through it.
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FullDiskForCopies() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }

 private:
  struct Wrapped {
    // Must come first: SQLite handles the object as a sqlite3_file, and the casts between the two
    // types need the same address.
    sqlite3_file base;
    sqlite3_file* real;
    bool full;
    // One table per file, inside the object, so it lives as long as pMethods may point to it.
    sqlite3_io_methods methods;
  };
  static sqlite3_file* inner(sqlite3_file* file) { return reinterpret_cast<Wrapped*>(file)->real; }
  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* out_flags) {
    auto* self = static_cast<FullDiskForCopies*>(vfs->pAppData);
    auto* wrapped = reinterpret_cast<Wrapped*>(file);
    wrapped->real = static_cast<sqlite3_file*>(sqlite3_malloc(self->real_->szOsFile));
    // Zeroed, so that pMethods reads as null if xOpen fails before setting it.
    std::memset(wrapped->real, 0, static_cast<std::size_t>(self->real_->szOsFile));
    // Called with real_, not vfs, because the real function may read its own pAppData, which vfs
    // replaces.
    int rc = self->real_->xOpen(self->real_, name, wrapped->real, flags, out_flags);
    // SQLite calls xClose whenever pMethods is set, even if the opening failed. With a null one it
    // does not, so the block is freed here; otherwise it is freed in xClose.
    if (wrapped->real->pMethods == nullptr) {
      sqlite3_free(wrapped->real);
      file->pMethods = nullptr;
      return rc;
    }
    // name is null for SQLite's unnamed temporary files. Only the end of the path counts:
    // avant-codes-110.tmp is full, while avant-codes-110.tmp-journal is written normally.
    const std::string path = name ? name : "";
    wrapped->full = path.size() > 4 && path.compare(path.size() - 4, 4, ".tmp") == 0;
    // The version 1 methods are then replaced one by one, because the real ones expect their own
    // file object and would misread a Wrapped. The lambdas capture nothing, as C function pointers
    // require, and reach their state through the file.
    wrapped->methods = *wrapped->real->pMethods;
    wrapped->methods.xClose = [](sqlite3_file* f) {
      sqlite3_file* real = inner(f);
      int result = real->pMethods->xClose(real);
      sqlite3_free(real);
      return result;
    };
    wrapped->methods.xRead = [](sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
      return inner(f)->pMethods->xRead(inner(f), buf, n, at);
    };
    wrapped->methods.xWrite = [](sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
      if (reinterpret_cast<Wrapped*>(f)->full) return SQLITE_FULL;
      return inner(f)->pMethods->xWrite(inner(f), buf, n, at);
    };
    wrapped->methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      return inner(f)->pMethods->xTruncate(inner(f), size);
    };
    wrapped->methods.xSync = [](sqlite3_file* f, int sync_flags) {
      return inner(f)->pMethods->xSync(inner(f), sync_flags);
    };
    wrapped->methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
      return inner(f)->pMethods->xFileSize(inner(f), size);
    };
    wrapped->methods.xLock = [](sqlite3_file* f, int level) {
      return inner(f)->pMethods->xLock(inner(f), level);
    };
    wrapped->methods.xUnlock = [](sqlite3_file* f, int level) {
      return inner(f)->pMethods->xUnlock(inner(f), level);
    };
    wrapped->methods.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return inner(f)->pMethods->xCheckReservedLock(inner(f), out);
    };
    wrapped->methods.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return inner(f)->pMethods->xFileControl(inner(f), op, arg);
    };
    wrapped->methods.xSectorSize = [](sqlite3_file* f) {
      return inner(f)->pMethods->xSectorSize(inner(f));
    };
    wrapped->methods.xDeviceCharacteristics = [](sqlite3_file* f) {
      return inner(f)->pMethods->xDeviceCharacteristics(inner(f));
    };
    // Version 1 of the methods: no shared memory nor memory mapping, which the copies never use.
    wrapped->methods.iVersion = 1;
    file->pMethods = &wrapped->methods;
    return rc;
  }

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
};

TEST_F(StoreOpenTest, FullDiskDuringAnUpgradeCopyAsksForRoomAndTheNextOpeningTriesAgain) {
  open_shop_store(folder_);  // a shop that has been opened once: the next opening copies it
  std::string error;
  {
    FullDiskForCopies full;
    error = open_error(folder_);
  }
  EXPECT_NE(error.find("place"), std::string::npos) << error;
  EXPECT_NE(error.find(folder_.string()), std::string::npos) << error;
  // A leftover avant-commerce-cloud.tmp would block the next opening, as LeftoverTemporaryCopies
  // shows, so the failed copy has to be cleaned up.
  for (const auto& entry : fs::directory_iterator(folder_)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
  EXPECT_EQ(open_error(folder_), "");
  EXPECT_TRUE(fs::exists(folder_ / "avant-commerce-cloud.sqlite3"));
}

TEST_F(StoreOpenTest, EngineFailuresReachTheUserAsFrenchSentences) {
  fs::create_directories(folder_);
  const fs::path path = folder_ / "essai.sqlite3";
  {
    db::Connection setup(path);
    setup.exec_batch("CREATE TABLE t(x TEXT);");
  }
  // Catches StoreError only: an engine error that was not turned into one escapes and fails the
  // test.
  auto failure_of = [](const std::function<void()>& action) -> std::string {
    try {
      action();
    } catch (const StoreError& e) {
      return e.what();
    }
    return "";
  };
  struct Case {
    const char* name;
    std::function<void()> action;
    std::string expected;
  };
  const std::string folder = "« " + folder_.string() + " »";
  const Case cases[] = {
      {"read-only database",
       [&] {
         db::Connection conn(path, db::OpenOptions{.read_only = true});
         conn.execute("INSERT INTO t VALUES('x')");
       },
       "La base de données est en lecture seule. Vérifiez les droits du dossier " + folder +
           ", puis réessayez."},
      {"full disk",
       [&] {
         db::Connection conn(path);
         // This limit holds for the connection, not the file. With SQLite's default pages of 4096
         // bytes, the 100,000-byte text needs about 25 pages and cannot fit in 3.
         conn.exec_batch("PRAGMA max_page_count=3;");
         conn.execute("INSERT INTO t VALUES(?)", std::string(100000, 'x'));
       },
       "Plus de place sur le disque du dossier " + folder +
           ". Libérez de la place, puis réessayez."},
      {"database held by another program",
       [&] {
         db::Connection holder(path);
         holder.exec_batch("BEGIN IMMEDIATE;");
         // holder has the write lock until the lambda ends; with no waiting time, the insert fails
         // at once instead of waiting for it.
         db::Connection conn(path, db::OpenOptions{.busy_timeout_ms = 0});
         conn.execute("INSERT INTO t VALUES('x')");
       },
       "La base de données est occupée par un autre programme. Fermez-le, puis réessayez."},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.action), c.expected) << c.name;
}

TEST_F(StoreOpenTest, LocalKeepsTheOpenErrorForEveryOp) {
  // Holds the lock to the end of the test. Local::open does not throw on it: it keeps the sentence
  // and leaves store null.
  auto holder = open_shop_store(folder_);
  Local local = Local::open(folder_);
  EXPECT_EQ(local.store, nullptr);
  EXPECT_EQ(local.open_error, "Fermez la version précédente de KUV POS avant de continuer.");
}

}  // namespace
}  // namespace kuv::testing
