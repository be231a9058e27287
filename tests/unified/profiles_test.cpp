/*
 * Runs the profile functions against real folders and SQLite files under a temporary root. Each
 * case first builds the state on disk by hand: a selection row in the index, a stock.sqlite3 under
 * profiles, and an account row in the sync database. It then compares the answered folder, or the
 * exact French message of the exception. The digest ties the three together: it names the folder,
 * fills the selection, and has to match the account stored inside. The fixture's helpers all work
 * on root_, which two of the loops point at a fresh folder for each case.
 */
#include "unified/profiles.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "stock/db.hpp"
#include "support/shop_fixture.hpp"
#include "unified/sync_db.hpp"

namespace kuv::testing {
namespace {

namespace fs = std::filesystem;
using unified::AccountIdentity;

const AccountIdentity kOwner{"shop-1", "owner", "owner"};
const AccountIdentity kCashier{"shop-1", "cashier", "fatou"};

std::string digest(const AccountIdentity& id) {
  return unified::profile_identity_digest(id.shop_id, id.role, id.login);
}

// Gives the empty string when nothing is thrown, so comparing the result with an expected message
// also fails when the call wrongly succeeds.
std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

void write_account(const fs::path& folder, const AccountIdentity& id) {
  db::Connection sync = unified::open_sync_db(folder);
  sync.execute(
      "INSERT INTO account(id, base_url, shop_id, phone, role, login, user_name, owner_name, "
      "device_id, device_token) VALUES(1, 'https://cloud', ?, '770000000', ?, ?, 'Awa', 'Awa', "
      "'dev-1', 'tok-1')",
      id.shop_id, id.role, id.login);
}

// Makes the parent folders too. Opening the stream truncates, so calling this on an existing
// database would wipe it; the single byte serves where the tests need the file present, not
// readable.
void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file).put('x');
}

// Holds relative names only, so two listings can be compared; a file whose content changed goes
// unnoticed.
std::set<std::string> listing(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    out.insert(fs::relative(entry.path(), root).string());
  }
  return out;
}

class ProfilesTest : public ::testing::Test {
 protected:
  // The fixed id 1 keeps a single selection, each call replacing the last. The text is stored
  // unchecked, so malformed profiles can be planted.
  void select(const std::string& profile) {
    db::Connection index = unified::open_profiles_index(root_);
    index.execute("INSERT OR REPLACE INTO selection(id,profile) VALUES(1,?)", profile);
  }
  // A complete profile folder of the identity, selected.
  fs::path add_profile(const AccountIdentity& id) {
    fs::path folder = root_ / "profiles" / digest(id);
    touch(folder / "stock.sqlite3");
    write_account(folder, id);
    select(digest(id));
    return folder;
  }
  std::string open_failure() {
    return failure_of([&] { unified::open_active_profile(root_); });
  }

  TempFolder temp_;
  // Initialised from temp_, which must stay declared above it. Nothing here creates these two
  // levels; the fresh-root test leaves that to the code it calls.
  fs::path root_ = temp_.path() / "KUVPosSaaS" / "boutique-saas";
};

// The owner case hashes ["shop-1","owner","owner"], without spaces. The second case has a role and
// a login that differ, so it also catches a swap of the two. Any change of the text gives other
// digests, and folders already named by the old ones would no longer match.
TEST(ProfileDigest, IsSha256OfTheCompactJsonArray) {
  struct Case {
    const char* name;
    AccountIdentity identity;
    const char* expected;  // sha256sum of the array text written by hand
  };
  const Case cases[] = {
      {"owner", kOwner, "e20499f056d2a61d1fe8ab26e0364fba106605549fc93dce586ed4b55da0ae9d"},
      // ["b\"q\\é\n","cashier","fatou"]: quote, backslash and line feed escaped, é as UTF-8.
      {"escaped texts",
       {"b\"q\\\xc3\xa9\n", "cashier", "fatou"},
       "4f185e63bf0f3b54e9d0b828252aefb8b166badfd14b03a94f0d422241c39f40"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(digest(c.identity), c.expected) << c.name;
  }
}

TEST(ProfileDigest, IncompleteIdentitiesAreRefused) {
  struct Case {
    const char* name;
    AccountIdentity identity;
  };
  const Case cases[] = {
      {"owner whose login is not owner", {"shop-1", "owner", "fatou"}},
      {"cashier with an empty login", {"shop-1", "cashier", ""}},
      {"empty shop id", {"", "owner", "owner"}},
      {"unknown role", {"shop-1", "admin", "owner"}},
      {"role in capitals", {"shop-1", "Owner", "owner"}},
      {"empty role", {"shop-1", "", "owner"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { digest(c.identity); }), "Identité KUV POS incomplète.") << c.name;
  }
}

TEST_F(ProfilesTest, FreshRootIsTheActiveFolderAndGetsTheIndex) {
  EXPECT_EQ(unified::open_active_profile(root_), root_);
  ASSERT_TRUE(fs::exists(root_ / "kuv-profiles.sqlite3"));
  // Opened directly rather than through open_profiles_index, so that the selection table found is
  // the one open_active_profile made.
  db::Connection index(root_ / "kuv-profiles.sqlite3");
  db::Statement st = index.prepare("SELECT count(*) FROM selection");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.int64(0), 0);
}

TEST_F(ProfilesTest, SelectedCompleteProfileIsAnswered) {
  fs::path owner_folder = add_profile(kOwner);
  EXPECT_EQ(unified::open_active_profile(root_), owner_folder);
  // The owner's folder stays in place: the answer follows the selection, not what exists on disk.
  fs::path cashier_folder = add_profile(kCashier);
  EXPECT_EQ(unified::open_active_profile(root_), cashier_folder);
}

TEST_F(ProfilesTest, BadSelectionsAreRefused) {
  const std::string good = digest(kOwner);
  std::string upper = good;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string selection;
    const char* expected;
  };
  // Two cases keep the right length of 64, so length alone cannot refuse them: "g" plus 63
  // characters, and "../" plus 61. The path case matters because the selection becomes a folder
  // name under profiles.
  const Case cases[] = {
      {"63 characters", good.substr(1), "Profil local invalide."},
      {"65 characters", good + "0", "Profil local invalide."},
      {"a letter beyond f", "g" + good.substr(1), "Profil local invalide."},
      {"a path", "../" + good.substr(3), "Profil local invalide."},
      {"empty", "", "Profil local invalide."},
      // Well formed, but the digest is always written in lower case.
      {"upper-case digest", upper, "La boutique ne correspond pas au coffre."},
  };
  add_profile(kOwner);
  // The upper-case spelling must reach the identity check, so give it a complete folder.
  touch(root_ / "profiles" / upper / "stock.sqlite3");
  // Stores the owner's own identity, so the folder name E20499F0... and the computed digest
  // e20499f0... differ in letter case alone.
  write_account(root_ / "profiles" / upper, kOwner);
  for (const Case& c : cases) {
    select(c.selection);
    EXPECT_EQ(open_failure(), c.expected) << c.name;
  }
}

TEST_F(ProfilesTest, MissingDatabaseFileIsRefusedAndNothingIsCreated) {
  struct Case {
    const char* name;
    const char* present;  // the one database file the folder holds
  };
  const Case cases[] = {{"no sync database", "stock.sqlite3"},
                        {"no shop database", "sync-130.sqlite3"}};
  for (const Case& c : cases) {
    TempFolder temp;
    root_ = temp.path() / "root";
    fs::path folder = root_ / "profiles" / digest(kOwner);
    touch(folder / c.present);
    select(digest(kOwner));
    // Taken after select(), which itself creates the index file; taken earlier, that file would
    // look like something the refused opening had made.
    std::set<std::string> before = listing(root_);
    EXPECT_EQ(open_failure(), "Coffre incomplet. Données conservées.") << c.name;
    EXPECT_EQ(listing(root_), before) << c.name;
  }
}

TEST_F(ProfilesTest, IdentityOfTheSelectedFolderIsChecked) {
  struct Case {
    const char* name;
    std::optional<AccountIdentity> stored;  // none: no account row
    const char* expected;
  };
  // The folder is named for kOwner in each case and only the stored account varies. The last one
  // fails earlier than a mismatch: an owner whose login is fatou has no digest to compare.
  const Case cases[] = {
      {"no account row", std::nullopt, "Profil illisible."},
      {"another shop", AccountIdentity{"shop-2", "owner", "owner"},
       "La boutique ne correspond pas au coffre."},
      {"the cashier of the same shop", kCashier, "La boutique ne correspond pas au coffre."},
      {"incomplete identity", AccountIdentity{"shop-1", "owner", "fatou"},
       "Identité KUV POS incomplète."},
  };
  for (const Case& c : cases) {
    TempFolder temp;
    root_ = temp.path() / "root";
    fs::path folder = root_ / "profiles" / digest(kOwner);
    touch(folder / "stock.sqlite3");
    // Creates the sync database without an account row, which is the whole set-up of the first
    // case.
    unified::open_sync_db(folder);
    if (c.stored) write_account(folder, *c.stored);
    select(digest(kOwner));
    EXPECT_EQ(open_failure(), c.expected) << c.name;
  }
}

TEST_F(ProfilesTest, UnreadableSyncDatabaseMakesTheProfileIllegible) {
  fs::path folder = root_ / "profiles" / digest(kOwner);
  touch(folder / "stock.sqlite3");
  {
    // The inner block closes the stream, so the 4096 bytes are on disk before the profile is
    // opened.
    std::ofstream damaged(folder / "sync-130.sqlite3");
    damaged << std::string(4096, 'z');
  }
  select(digest(kOwner));
  EXPECT_EQ(open_failure(), "Profil illisible.");
}

TEST_F(ProfilesTest, ReadAccountIdentity) {
  fs::path folder = root_ / "a" / "b";
  EXPECT_FALSE(unified::read_account_identity(folder).has_value());
  // Asking created the folder and an empty sync database.
  EXPECT_TRUE(fs::exists(folder / "sync-130.sqlite3"));

  write_account(folder, kCashier);
  std::optional<AccountIdentity> read = unified::read_account_identity(folder);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(unified::identity_equals(*read, kCashier));

  // A folder that cannot be made gives none rather than an error.
  touch(root_ / "file");
  // The parent is a regular file, so no folder can be created beneath it.
  EXPECT_FALSE(unified::read_account_identity(root_ / "file" / "sub").has_value());
}

}  // namespace
}  // namespace kuv::testing
