/*
 * Checks the per-profile sync database: how it is created and upgraded, the one account row that
 * binds it to a shop, and the queue of staff updates. The tests write through the unified
 * functions or raw SQL, then read the result back over a fresh connection or from the bytes of the
 * file. Every opening goes through open_sync_db, so a helper that merely reads also creates or
 * upgrades the file first. The fixtures share a temporary folder and a current profile path, which
 * the table-driven tests point at a new folder for each case.
 */
#include "unified/sync_db.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>

#include "client/build_config.hpp"
#include "stock/db.hpp"
#include "support/shop_fixture.hpp"

namespace kuv::testing {
namespace {

namespace fs = std::filesystem;
using unified::AccountRowValues;

// Returns the exception's message, or an empty string when the call returns normally. Comparing
// the result with an expected message therefore fails both when nothing is thrown and when the
// refusal is a different one.
std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Reads in binary so that the bytes come back unchanged. A file that can't be opened gives an
// empty string.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A complete owner binding that the link check accepts, because its base URL is the built-in one
// and its token is filled. Tests change single fields on a copy, so whatever differs in the
// outcome comes from those fields.
AccountRowValues owner_values() {
  return AccountRowValues{.base_url = std::string(cloud::kBuiltinCloudBaseUrl),
                          .shop_id = "shop-1",
                          .phone = "770000000",
                          .shop_name = "Boutique Awa",
                          .role = "owner",
                          .login = "owner",
                          .user_name = "Awa",
                          .owner_name = "Awa",
                          .device_id = "dev-1",
                          .device_token = "tok-1"};
}

// Points the per-user key of the protected passwords at a folder of the test.
class ScopedDataHome {
 public:
  explicit ScopedDataHome(const fs::path& folder) {
    // The old value is copied into a string before setenv runs, since the pointer from getenv may
    // not survive the change.
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
    setenv("XDG_DATA_HOME", folder.c_str(), 1);
  }
  ~ScopedDataHome() {
    // A variable that was unset is removed again, not set to an empty string: the optional keeps
    // these two states apart.
    if (old_) {
      setenv("XDG_DATA_HOME", old_->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

class SyncDbTest : public ::testing::Test {
 protected:
  // Opens a new connection on each call, which also repeats the creation or upgrade step. In a
  // statement such as sync().execute(...) the connection closes at the end of the statement.
  db::Connection sync() { return unified::open_sync_db(folder_); }

  // The account row as text, or "none".
  std::string account_row() {
    db::Connection conn = sync();
    // With SELECT * the text carries every column in table order, so adding, dropping or moving a
    // column changes what the tests expect.
    db::Statement st = conn.prepare("SELECT * FROM account");
    if (!st.step()) return "none";
    std::ostringstream out;
    for (int c = 0; c < st.column_count(); ++c) {
      const std::string name = st.column_name(c);
      // NULL is spelled out so that it can't be mistaken for an empty text.
      std::string value = st.is_null(c) ? "NULL" : st.text(c);
      // The token is held protected; the row shows the token it stands for.
      if (name == "device_token") value = unified::open_device_token(value);
      out << name << "=" << value << ";";
    }
    return out.str();
  }
  std::string column(const char* name) {
    db::Connection conn = sync();
    // The name is pasted into the SQL as it is, so a whole expression works as well, such as
    // several columns joined with '|'. Pass only text written in the test.
    db::Statement st = conn.prepare(std::string("SELECT ") + name + " FROM account WHERE id=1");
    return st.step() ? st.text(0) : "none";
  }

  // Must stay declared before folder_, whose initializer reads its path. Neither "profiles" nor
  // "abc" exists at first, so an opening has to create both levels.
  TempFolder temp_;
  fs::path folder_ = temp_.path() / "profiles" / "abc";
};

TEST_F(SyncDbTest, OpeningCreatesTheFolderAndTheFiveTablesOnce) {
  {
    db::Connection conn = sync();
    std::vector<std::string> tables;
    // The filter leaves out SQLite's own tables, such as the sqlite_sequence that AUTOINCREMENT
    // brings.
    db::Statement st = conn.prepare(
        "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
        "ORDER BY name");
    while (st.step()) tables.push_back(st.text(0));
    EXPECT_EQ(tables, (std::vector<std::string>{"account", "applied_events", "deferred_events",
                                                "outbox", "staff_outbox"}));
    // The columns later code leaves out take their declared defaults.
    conn.execute(
        "INSERT INTO account(id, base_url, shop_id, phone, role, login, user_name, owner_name, "
        "device_id, device_token) VALUES(1,'u','s','p','owner','owner','n','o','d','t')");
  }
  // The shop name defaults to an empty text, hence nothing before the first bar, and the four
  // others default to 0.
  EXPECT_EQ(column("shop_name || '|' || cursor || '|' || last_sync || '|' || revoked || '|' || "
                   "pending_approvals"),
            "|0|0|0|0");
  // The values repeat those of the accepted row except for the id, so the refusal shows that the
  // table takes no second account.
  EXPECT_THROW(sync().execute("INSERT INTO account(id, base_url, shop_id, phone, role, login, "
                              "user_name, owner_name, device_id, device_token) "
                              "VALUES(2,'u','s','p','owner','owner','n','o','d','t')"),
               StoreError);

  // Opening a file that is already up to date must write nothing: the bytes are compared, not only
  // the schema.
  std::string before = file_bytes(folder_ / "sync-130.sqlite3");
  sync();
  EXPECT_EQ(file_bytes(folder_ / "sync-130.sqlite3"), before);
}

// Parked events of files written before the sender's role was kept: the retry must still judge
// them, and the login "owner" has only ever been the owner's devices'. Such files also parked one
// event per id whoever sent it: now another login's event of the same id parks beside it.
TEST_F(SyncDbTest, ParkedEventsOfAnOlderFileGainTheSendersRoleAndAreKeptPerSender) {
  // The old file is made over a raw connection, which skips open_sync_db and its folder creation,
  // so the folder is made by hand.
  fs::create_directories(folder_);
  {
    db::Connection old(folder_ / "sync-130.sqlite3");
    old.exec_batch(
        "CREATE TABLE deferred_events(id INTEGER PRIMARY KEY AUTOINCREMENT, event_id TEXT NOT "
        "NULL UNIQUE, kind TEXT NOT NULL, author TEXT NOT NULL, login TEXT NOT NULL, ts INTEGER "
        "NOT NULL, payload TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO deferred_events(event_id,kind,author,login,ts,payload) VALUES"
        "('repay:1','repay','Awa','owner',1,'{}'),('close:1','closeTill','F (@fatou)','fatou',1,"
        "'{}');");
  }
  // This opening performs the upgrade. The old connection has been closed by the end of its block.
  db::Connection conn = sync();
  // The same event id arrives from two logins. The one from awa is new and gets id 3, while the
  // second one from fatou meets the row already parked for that login and is ignored. Without a
  // unique key on sender and event, the ignored row would show up as a fourth.
  conn.execute(
      "INSERT OR IGNORE INTO deferred_events(event_id,kind,author,login,ts,payload) VALUES"
      "('close:1','closeTill','A (@awa)','awa',1,'{}'),('close:1','closeTill','F (@fatou)',"
      "'fatou',2,'{}')");
  std::vector<std::string> rows;
  db::Statement st = conn.prepare(
      "SELECT id || '|' || event_id || '|' || login || '|' || role FROM deferred_events ORDER BY "
      "id");
  while (st.step()) rows.push_back(st.text(0));
  // Rows 1 and 2 keep their ids through the upgrade. Only the login "owner" gains a role; for
  // fatou and awa it stays empty.
  EXPECT_EQ(rows, (std::vector<std::string>{"1|repay:1|owner|owner", "2|close:1|fatou|",
                                            "3|close:1|awa|"}));
}

TEST_F(SyncDbTest, FolderThatCannotBeMadeIsAnError) {
  // A regular file stands where the parent folder should be, so creating "sub" under it fails
  // whatever the user's permissions.
  std::ofstream(temp_.path() / "file").put('x');
  EXPECT_THROW(unified::open_sync_db(temp_.path() / "file" / "sub"), std::exception);
}

TEST_F(SyncDbTest, NewRowIsInsertedWithZeroCounters) {
  // The last argument tells the two ways of binding apart: false inserts into a file without an
  // account, true updates the row of the same identity.
  unified::store_account_row(folder_, owner_values(), false);
  EXPECT_EQ(account_row(),
            "id=1;base_url=" + std::string(cloud::kBuiltinCloudBaseUrl) +
                ";shop_id=shop-1;phone=770000000;shop_name=Boutique Awa;role=owner;login=owner;"
                "user_name=Awa;owner_name=Awa;device_id=dev-1;device_token=tok-1;cursor=0;"
                "last_sync=0;revoked=0;pending_approvals=0;");
}

TEST_F(SyncDbTest, ChosenShopName) {
  struct Case {
    const char* name;
    const char* shop_name;
    const char* owner_name;
    const char* stored;
  };
  const Case cases[] = {
      {"trimmed", "  Boutique Awa \t", "Awa", "Boutique Awa"},
      {"Unicode blanks trimmed", "\u00a0Kiosque\u3000", "Awa", "Kiosque"},
      {"blank shop name takes the owner name", "   ", "Awa", "Awa"},
      {"owner name trimmed too", "", "  Awa  ", "Awa"},
      {"blank owner name stays as given", " ", "  ", "  "},
  };
  for (const Case& c : cases) {
    // Each case needs its own folder, because a second insert into a file that already has an
    // account is refused.
    TempFolder temp;
    folder_ = temp.path();
    AccountRowValues values = owner_values();
    values.shop_name = c.shop_name;
    values.owner_name = c.owner_name;
    unified::store_account_row(folder_, values, false);
    // The last case shows the limit of the trimming: with a shop name of one blank and an owner
    // name of two, the two blanks are stored untouched.
    EXPECT_EQ(column("shop_name"), c.stored) << c.name;
  }
}

TEST_F(SyncDbTest, SecondBindingOfTheSameIdentityUpdatesAndKeepsTheStream) {
  unified::store_account_row(folder_, owner_values(), false);
  // Puts the row in the state of a revoked device that has already synced, with nonzero counters,
  // so that a reset of any of them by the next binding would show.
  sync().execute(
      "UPDATE account SET cursor=42, last_sync=1700000000, pending_approvals=3, revoked=1, "
      "device_token='' WHERE id=1");

  // Shop, role and login stay the same, as they make up the identity here; the other fields all
  // change.
  AccountRowValues again = owner_values();
  again.phone = "771111111";
  again.shop_name = "Nouveau nom";
  again.user_name = "Awa D.";
  again.owner_name = "Awa D.";
  again.device_id = "dev-2";
  again.device_token = "tok-2";
  again.base_url = "https://autre";
  unified::store_account_row(folder_, again, true);

  // The cursor 42, the sync time and the 3 approvals survive, while revoked returns to 0 and the
  // new token replaces the empty one.
  EXPECT_EQ(account_row(),
            "id=1;base_url=https://autre;shop_id=shop-1;phone=771111111;shop_name=Nouveau nom;"
            "role=owner;login=owner;user_name=Awa D.;owner_name=Awa D.;device_id=dev-2;"
            "device_token=tok-2;cursor=42;last_sync=1700000000;revoked=0;pending_approvals=3;");
}

TEST_F(SyncDbTest, NewBindingIntoAnAttributedFileIsRefused) {
  unified::store_account_row(folder_, owner_values(), false);
  std::string before = account_row();
  AccountRowValues other = owner_values();
  other.shop_id = "shop-2";
  other.device_token = "tok-2";
  EXPECT_EQ(failure_of([&] { unified::store_account_row(folder_, other, false); }),
            "Coffre déjà attribué");
  // The refusal must come before any write, so the first shop's token is still there too.
  EXPECT_EQ(account_row(), before);
}

TEST_F(SyncDbTest, UpdateOfAnotherOrMissingIdentityIsRefused) {
  struct Case {
    const char* name;
    bool row_first;
    std::function<void(AccountRowValues&)> change;
  };
  const Case cases[] = {
      {"no row", false, [](AccountRowValues&) {}},
      {"another shop", true, [](AccountRowValues& v) { v.shop_id = "shop-2"; }},
      {"another role", true,
       [](AccountRowValues& v) {
         // The login is left at "owner", so the role alone makes the identity differ.
         v.role = "cashier";
         v.login = "owner";
       }},
      {"shop id differing in case", true, [](AccountRowValues& v) { v.shop_id = "SHOP-1"; }},
  };
  for (const Case& c : cases) {
    TempFolder temp;
    folder_ = temp.path();
    if (c.row_first) unified::store_account_row(folder_, owner_values(), false);
    std::string before = account_row();
    AccountRowValues values = owner_values();
    // A token unlike the stored one makes even a partial write visible in the comparison below. In
    // the case without a row, both sides read "none".
    values.device_token = "tok-9";
    c.change(values);
    EXPECT_EQ(failure_of([&] { unified::store_account_row(folder_, values, true); }),
              "Profil incohérent")
        << c.name;
    EXPECT_EQ(account_row(), before) << c.name;
  }
}

TEST_F(SyncDbTest, StoreAccountInfoTakesOnlyAFilledName) {
  struct Case {
    const char* name;
    std::optional<std::string> shop_name;
    const char* stored;
  };
  const Case cases[] = {
      {"none", std::nullopt, "Boutique Awa"},
      {"empty", "", "Boutique Awa"},
      {"blank", " \t ", "Boutique Awa"},
      {"filled", "  Chez Awa  ", "Chez Awa"},
  };
  for (const Case& c : cases) {
    TempFolder temp;
    folder_ = temp.path();
    unified::store_account_row(folder_, owner_values(), false);
    db::Connection conn = sync();
    unified::store_account_info(conn, c.shop_name);
    // Read over a second connection while the first is still open, so the new name has to be
    // committed already.
    EXPECT_EQ(column("shop_name"), c.stored) << c.name;
  }
}

TEST_F(SyncDbTest, LinkIsActiveOnlyForALiveRowOfTheBuiltInCloud) {
  struct Case {
    const char* name;
    const char* change;  // SQL run on the stored row, or nullptr for no row at all
    bool linked;
  };
  // The live row is the control: its SQL changes nothing, so each false below it comes from the
  // one change made. The base URL is compared exactly, and even a trailing slash breaks the link.
  const Case cases[] = {
      {"live row", "SELECT 1", true},
      {"no row", nullptr, false},
      {"empty device token", "UPDATE account SET device_token=''", false},
      {"revoked", "UPDATE account SET revoked=1", false},
      {"other base URL", "UPDATE account SET base_url='https://cloud.example'", false},
      {"base URL with a trailing slash", "UPDATE account SET base_url=base_url||'/'", false},
  };
  for (const Case& c : cases) {
    TempFolder temp;
    folder_ = temp.path();
    if (c.change) {
      unified::store_account_row(folder_, owner_values(), false);
      sync().execute(c.change);
    }
    EXPECT_EQ(unified::is_linked_online(folder_), c.linked) << c.name;
  }
}

TEST_F(SyncDbTest, AskingAboutAMissingFolderCreatesAnEmptySyncDatabase) {
  // The question has a side effect: it opens the database and so creates it, then answers false
  // because there is no account row.
  EXPECT_FALSE(unified::is_linked_online(folder_));
  EXPECT_TRUE(fs::exists(folder_ / "sync-130.sqlite3"));
}

class DeviceTokenTest : public SyncDbTest {
 protected:
  // Built after the base fixture's temp_ and destroyed before it, so the variable is restored
  // before the folder goes. It stays the same while folder_ changes between cases.
  ScopedDataHome home_{temp_.path() / "data-home"};

  std::string stored_token() {
    db::Connection conn = sync();
    db::Statement st = conn.prepare("SELECT device_token FROM account WHERE id=1");
    if (!st.step()) ADD_FAILURE() << "no account row";
    return unified::open_device_token(st.text(0));
  }
};

// A copied device token would let anyone rotate the recovery code and take the account: the
// file holds it only in its protected form, whichever way the row was written.
TEST_F(DeviceTokenTest, TheTokenNeverLiesInTheFileInClear) {
  constexpr const char* kToken = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> write;
  };
  const Case cases[] = {
      {"a first binding",
       [&](const fs::path& folder) {
         AccountRowValues values = owner_values();
         values.device_token = kToken;
         unified::store_account_row(folder, values, false);
       }},
      {"a binding again",
       [&](const fs::path& folder) {
         // The row first holds another token, so the case covers replacing a token and not only
         // inserting one.
         unified::store_account_row(folder, owner_values(), false);
         AccountRowValues values = owner_values();
         values.device_token = kToken;
         unified::store_account_row(folder, values, true);
       }},
      // A file written before the token was protected, read by an opening after the upgrade.
      {"a clear token of an older file",
       [&](const fs::path& folder) {
         unified::store_account_row(folder, owner_values(), false);
         // A raw connection writes the clear token without going through the protecting code. It
         // is closed when the lambda returns, before the checks open the file.
         db::Connection raw(folder / "sync-130.sqlite3");
         raw.execute("UPDATE account SET device_token=? WHERE id=1", kToken);
       }},
  };
  for (const Case& c : cases) {
    TempFolder temp;
    folder_ = temp.path();
    c.write(folder_);
    // Has to run before the bytes are searched: for the older file, it is this opening that
    // converts the clear token.
    EXPECT_EQ(stored_token(), kToken) << c.name;
    // Searches the whole file, so a clear copy left in space that SQLite has freed would be found
    // too.
    EXPECT_EQ(file_bytes(folder_ / "sync-130.sqlite3").find(kToken), std::string::npos) << c.name;
    EXPECT_TRUE(unified::is_linked_online(folder_)) << c.name;
  }
}

TEST_F(DeviceTokenTest, AnEmptyTokenStaysEmpty) {
  AccountRowValues values = owner_values();
  values.device_token = "";
  unified::store_account_row(folder_, values, false);
  // Reads the column as stored, without unprotecting it: an empty token is kept as an empty text,
  // not as a protected form of nothing.
  EXPECT_EQ(column("device_token"), "");
  EXPECT_FALSE(unified::is_linked_online(folder_));
}

class StaffOutboxTest : public SyncDbTest {
 protected:
  ScopedDataHome home_{temp_.path() / "data-home"};

  // Returns the column as stored, still protected. SQL NULL becomes nullopt and stays distinct
  // from an empty password.
  std::optional<std::string> stored_password(std::int64_t id) {
    db::Connection conn = sync();
    db::Statement st = conn.query("SELECT password FROM staff_outbox WHERE id=?", id);
    if (!st.step()) ADD_FAILURE() << "no row " << id;
    return st.is_null(0) ? std::nullopt : std::optional<std::string>(st.text(0));
  }
};

TEST_F(StaffOutboxTest, PasswordsComeBackAndOnlyTheProtectedFormIsStored) {
  struct Case {
    const char* name;
    std::optional<std::string> password;
    bool enabled;
  };
  const Case cases[] = {
      {"new password", "caisse-secret-1", true},
      {"non-ASCII password", "mot de passe \xc3\xa9t\xc3\xa9 \xe2\x82\xac", true},
      {"empty password stays empty", "", true},
      {"no password", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // All the updates are for the same login, so the row count below also shows that queuing adds
    // a row and never merges it with an earlier one.
    unified::queue_staff_update(folder_, "fatou", "Fatou", c.password, c.enabled);
  }

  std::vector<unified::StaffUpdateRow> rows = unified::read_staff_outbox(folder_);
  // Stops the test on a mismatch, since the loop uses the row's position to index the cases.
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(rows[i].login, "fatou") << c.name;
    EXPECT_EQ(rows[i].name, "Fatou") << c.name;
    EXPECT_EQ(rows[i].password, c.password) << c.name;
    EXPECT_EQ(rows[i].enabled, c.enabled) << c.name;

    std::optional<std::string> stored = stored_password(rows[i].id);
    EXPECT_EQ(stored.has_value(), c.password.has_value()) << c.name;
    // The empty password is kept out of this branch: searching for an empty text always finds it
    // at position 0, so the check against npos would fail.
    if (c.password && !c.password->empty()) {
      EXPECT_EQ(stored->find(*c.password), std::string::npos) << c.name;
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // prefix test.
      EXPECT_EQ(stored->rfind("v1:", 0), 0u) << c.name;
    } else if (c.password) {
      EXPECT_EQ(*stored, "") << c.name;
    }
  }
  // The plain text appears nowhere in the file, not only not in the column.
  std::string bytes = file_bytes(folder_ / "sync-130.sqlite3");
  EXPECT_EQ(bytes.find("caisse-secret-1"), std::string::npos);
}

TEST_F(StaffOutboxTest, ReadsTheOldestThirtyInOrder) {
  // Queues one update more than a batch holds. The last one must be left out, which shows that the
  // limit drops the newest and not the oldest.
  for (int i = 0; i < unified::kStaffBatchSize + 1; ++i) {
    unified::queue_staff_update(folder_, "c" + std::to_string(i), "C", std::nullopt, true);
  }
  std::vector<unified::StaffUpdateRow> rows = unified::read_staff_outbox(folder_);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(unified::kStaffBatchSize));
  // Order follows queuing, not the text of the login: sorted as text, "c10" would come before
  // "c2".
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].login, "c" + std::to_string(i));
}

TEST_F(StaffOutboxTest, AlteredStoredPasswordFailsTheRead) {
  unified::queue_staff_update(folder_, "fatou", "Fatou", std::string("caisse-secret-1"), true);
  // The id is 1 because this is the first row queued in a new file.
  std::string stored = *stored_password(1);
  // Swaps one character in the middle for a different one, whatever it was: an 'A' becomes 'B',
  // anything else becomes 'A'. The length stays the same, so only the content can give the change
  // away.
  stored[stored.size() / 2] = stored[stored.size() / 2] == 'A' ? 'B' : 'A';
  sync().execute("UPDATE staff_outbox SET password=? WHERE id=1", stored);
  // The read as a whole throws; it doesn't hand back the row with a damaged or missing password.
  EXPECT_THROW(unified::read_staff_outbox(folder_), std::exception);
}

}  // namespace
}  // namespace kuv::testing
