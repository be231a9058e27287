/*
 * Runs daily_backup on a fixture shop's database and checks what it leaves in the store's folder.
 * The tests work out the day's file name from SQLite's local date, then judge the result by inode,
 * by row count or by listing the folder. The last argument decides whether a copy already made
 * that day stays (false) or is replaced (true).
 */
#include "stock/backup.hpp"

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "stock/db.hpp"
#include "support/shop_fixture.hpp"

namespace kuv::testing {
namespace {

namespace fs = std::filesystem;

class BackupTest : public ShopTest {
 protected:
  fs::path folder() { return local_.store->folder; }

  fs::path day_file() {
    db::Statement st = conn().prepare("SELECT strftime('%Y-%m-%d','now','localtime')");
    st.step();
    return folder() / ("stock-" + st.text(0) + ".sqlite3");
  }

  std::int64_t copied_products(const fs::path& file) {
    db::Connection copy(file, db::OpenOptions{.read_only = true});
    db::Statement st = copy.prepare("SELECT count(*) FROM products");
    st.step();
    return st.int64(0);
  }

  // Tells a file left alone from one replaced: a new copy renamed over the old brings its own
  // inode, even when the contents are identical.
  ino_t inode(const fs::path& file) {
    struct stat info {};
    stat(file.c_str(), &info);
    return info.st_ino;
  }

  void add_product(const char* sku) {
    conn().execute(
        "INSERT INTO products(sku,name,category,unit,cost,price,threshold,qty)"
        " VALUES(?,'x','x','x',1,1,0,0)",
        sku);
  }

  std::vector<std::string> temporary_files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) {
      if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
    }
    return out;
  }
};

TEST_F(BackupTest, UnforcedCopyIsMadeOncePerDay) {
  daily_backup(conn(), folder(), false);
  ASSERT_TRUE(fs::exists(day_file()));
  ino_t first = inode(day_file());
  add_product("A");
  daily_backup(conn(), folder(), false);
  EXPECT_EQ(inode(day_file()), first);
  // "A" was added after the first copy, so 0 products shows the second call did not refresh it.
  EXPECT_EQ(copied_products(day_file()), 0);
}

TEST_F(BackupTest, ForcedCopyReplacesTheDayFileWithTheLatestState) {
  daily_backup(conn(), folder(), true);
  add_product("A");
  add_product("B");
  daily_backup(conn(), folder(), true);
  EXPECT_EQ(copied_products(day_file()), 2);
  EXPECT_TRUE(temporary_files().empty());
  db::Connection copy(day_file(), db::OpenOptions{.read_only = true});
  EXPECT_EQ(copy_quick_check(copy), "ok");
}

TEST_F(BackupTest, OlderDaysAreKept) {
  const fs::path older = folder() / "stock-2020-01-01.sqlite3";
  // Plain text is enough, as only the file's presence is checked.
  std::ofstream(older) << "older";
  daily_backup(conn(), folder(), true);
  EXPECT_TRUE(fs::exists(older));
  EXPECT_TRUE(fs::exists(day_file()));
}

TEST_F(BackupTest, FailedCopyLeavesNoTemporaryFileAndTheDayEntryUntouched) {
  // Something that is not a copy stands under the day's name: the rename must fail.
  fs::create_directory(day_file());
  // Lets the last check show that the directory was not emptied to make way for the copy.
  std::ofstream(day_file() / "busy") << "x";
  EXPECT_ANY_THROW(daily_backup(conn(), folder(), true));
  EXPECT_TRUE(temporary_files().empty());
  EXPECT_TRUE(fs::exists(day_file() / "busy"));
}

}  // namespace
}  // namespace kuv::testing
