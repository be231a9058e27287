/*
 * Runs setup_app against a temporary home and data folder and looks at what it leaves in the App
 * and on disk. The fixture points HOME and XDG_DATA_HOME into its own folder, so data_root
 * resolves there for the length of each test. An App that was set up holds the lock on the data
 * root until it is destroyed, which is why the tests limit the life of one App before they start
 * the next. Failures before the shop opens come back as an error text, while a damaged shop
 * database is reported inside the state of a successful start.
 */
#include "lib/setup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <sys/stat.h>

#include "client/build_config.hpp"
#include "stock/backup.hpp"
#include "support/shop_fixture.hpp"
#include "unified/profiles.hpp"

namespace kuv::app {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable (or removes it) for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied into a string first, since setenv may invalidate the pointer that
    // getenv returned. A variable that was not set leaves old_ empty, and the destructor then
    // removes it again.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  // A copy would restore the old value a second time, possibly over a later change.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // Only the pointer is kept, so the name must outlive the object; the callers here pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

class SetupTest : public ::testing::Test {
 protected:
  fs::path home() const { return folder_.path() / "maison"; }
  // The accent makes each path below it contain non-ASCII bytes.
  fs::path data_home() const { return folder_.path() / "données"; }
  fs::path root() const { return data_home() / "KUVPosSaaS" / "boutique-saas"; }

  // Must stay the first member: the two initialisers below call home() and data_home(), which read
  // folder_. Destruction runs in reverse, so the environment is restored before the folder object
  // goes.
  testing::TempFolder folder_;
  ScopedEnv home_env_{"HOME", home().string()};
  ScopedEnv data_env_{"XDG_DATA_HOME", data_home().string()};
};

TEST_F(SetupTest, DataRootFollowsTheUsersDataFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg_data_home;
    fs::path expected;
  };
  // An empty or relative XDG_DATA_HOME counts as unset, as the XDG rules ask, and the path falls
  // back to .local/share under HOME.
  const Case cases[] = {
      {"XDG_DATA_HOME set", data_home().string(), data_home() / "KUVPosSaaS" / "boutique-saas"},
      {"XDG_DATA_HOME unset", std::nullopt,
       home() / ".local" / "share" / "KUVPosSaaS" / "boutique-saas"},
      {"XDG_DATA_HOME empty", "", home() / ".local" / "share" / "KUVPosSaaS" / "boutique-saas"},
      {"XDG_DATA_HOME relative", "données",
       home() / ".local" / "share" / "KUVPosSaaS" / "boutique-saas"},
  };
  for (const auto& c : cases) {
    // Overrides the fixture's value for one turn of the loop, then puts it back.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
    EXPECT_EQ(data_root(), c.expected) << c.name;
  }
}

TEST_F(SetupTest, MakesTheSharedStateOfTheActiveProfile) {
  App app;
  std::expected<void, std::string> ready = setup_app(app);
  ASSERT_TRUE(ready.has_value()) << ready.error();

  EXPECT_TRUE(fs::exists(root() / "kuv-profiles.lock"));
  ASSERT_TRUE(app.state.service);
  EXPECT_EQ(app.state.service->data_dir, root());
  EXPECT_EQ(app.state.service->base_url, cloud::kBuiltinCloudBaseUrl);
  ASSERT_TRUE(app.state.local);
  const Local& local = app.state.local->local;
  ASSERT_TRUE(local.store) << local.open_error;
  // No profile selected yet: the data root is the profile folder.
  EXPECT_EQ(local.store->folder, root());
  EXPECT_TRUE(local.session.key.empty());
}

TEST_F(SetupTest, SecondCopyIsRefusedWhileTheFirstHoldsTheLock) {
  // Held by pointer so that the test can destroy it midway and release its lock.
  auto first = std::make_unique<App>();
  ASSERT_TRUE(setup_app(*first).has_value());

  App second;
  std::expected<void, std::string> refused = setup_app(second);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kAlreadyOpen);
  EXPECT_FALSE(second.state.service);
  EXPECT_FALSE(second.state.local);
  EXPECT_TRUE(first->state.local->local.store) << "the first copy lost its shop";

  // The lock goes with the process that held it.
  first.reset();
  App third;
  EXPECT_TRUE(setup_app(third).has_value());
}

TEST_F(SetupTest, DamagedShopDatabaseDoesNotStopTheStart) {
  fs::create_directories(root());
  // 4096 bytes of x carry no SQLite header, so the file exists but cannot be opened as a database.
  std::ofstream(root() / "stock.sqlite3", std::ios::binary) << std::string(4096, 'x');

  App app;
  ASSERT_TRUE(setup_app(app).has_value());
  EXPECT_FALSE(app.state.local->local.store);
  EXPECT_EQ(app.state.local->local.open_error, "Base endommagée. Utilisez une sauvegarde.");
}

TEST_F(SetupTest, FailuresBeforeTheShopStopTheStartWithTheirText) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string expected;
  };
  const Case cases[] = {
      {"a selected profile that is no digest",
       [&] {
         db::Connection index = unified::open_profiles_index(root());
         index.execute("INSERT INTO selection VALUES(1,'pas-un-condensat')");
       },
       "Profil local invalide."},
      {"a data folder that is a file",
       [&] {
         fs::create_directories(data_home());
         std::ofstream(data_home() / "KUVPosSaaS") << "fichier";
       },
       "Le dossier de données « " + root().string() +
           " » ne peut pas être créé : un fichier porte le nom d’un de ses dossiers. Renommez ou "
           "déplacez ce fichier, puis relancez KUV POS."},
  };
  for (const auto& c : cases) {
    // Clears what the case before left, so that each failure comes from its own preparation alone.
    fs::remove_all(data_home());
    c.prepare();
    App app;
    std::expected<void, std::string> result = setup_app(app);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
    // System error texts such as "Not a directory" are English; this catches one leaking into the
    // French sentence.
    EXPECT_EQ(result.error().find("directory"), std::string::npos) << c.name;
    EXPECT_FALSE(app.state.local) << c.name;
  }
}

// What the shop's files hold is nobody else's business on a shared computer: the folders are
// the user's alone, and so is every database and copy in them.
TEST_F(SetupTest, TheDataRootAndItsFilesAreTheUsersAlone) {
  // The folder exists beforehand with mode 0755, so the check below shows that setup narrows an
  // existing folder too.
  fs::create_directories(root());
  fs::permissions(root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  {
    App app;
    ASSERT_TRUE(setup_app(app).has_value());
    ASSERT_TRUE(app.state.local->local.store);
    daily_backup(app.state.local->local.store->db, app.state.local->local.store->folder, true);
  }
  // The first App ended with its block, so the lock is free for this one.
  App again;  // the second opening takes the one-time copies
  ASSERT_TRUE(setup_app(again).has_value());
  ASSERT_TRUE(again.state.local->local.store);

  auto mode = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps the nine permission bits and drops the file type bits that st_mode also holds.
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(data_home() / "KUVPosSaaS"), 0700u);
  int databases = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data_home() / "KUVPosSaaS")) {
    if (entry.is_directory()) {
      EXPECT_EQ(mode(entry.path()), 0700u) << entry.path();
    } else if (entry.path().extension() == ".sqlite3") {
      ++databases;
      EXPECT_EQ(mode(entry.path()), 0600u) << entry.path();
    }
  }
  // Without this count the loop would also pass if it met no database at all.
  EXPECT_GE(databases, 4) << "the shop, its day's copy and its one-time copies";
}

}  // namespace
}  // namespace kuv::app
