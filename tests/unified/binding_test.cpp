/*
 * Exercises the binding of an online account to a local profile folder by handing ready-made
 * service answers straight to bind_vault_to_profile. A test calls start_up() to put an open store
 * into shared_, then bind() or bind_failure(), and looks at the shop database, the sync database
 * and the selection in the profiles index. shared_ and service_ last through a test, so a second
 * binding meets the store and session left by the first. Some tests demand that a refusal changes
 * nothing, others that a binding cut halfway can be repeated.
 */
#include "unified/binding.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "client/build_config.hpp"
#include "stock/clock.hpp"
#include "stock/db.hpp"
#include "stock/password.hpp"
#include "stock/router.hpp"
#include "support/shop_fixture.hpp"
#include "unified/profiles.hpp"
#include "unified/sync_db.hpp"

namespace kuv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using unified::AccountIdentity;

constexpr const char* kPassword = "mot-de-passe-1";
constexpr const char* kCashierPassword = "caisse-secret-1";

// Role and login are fixed here, so shop_id alone decides which profile folder the answer leads
// to.
json owner_answer(const std::string& shop_id = "shop-1") {
  return json{{"shopId", shop_id},    {"role", "owner"},           {"login", "owner"},
              {"phone", "770000000"}, {"deviceId", "dev-1"},       {"ownerName", "Awa"},
              {"userName", "Awa"},    {"shopName", "Boutique Awa"}};
}

// The owner's name stays in the answer, because a cashier's profile gets an owner row as well. The
// ending " (@fatou)" is there to be cut: the session keeps it in its name, the cashiers table does
// not.
json cashier_answer() {
  json answer = owner_answer();
  answer["role"] = "cashier";
  answer["login"] = "fatou";
  answer["userName"] = "Fatou Diop (@fatou)";
  return answer;
}

std::string digest(const std::string& shop_id, const std::string& role, const std::string& login) {
  return unified::profile_identity_digest(shop_id, role, login);
}

// Every file under the folder with its bytes (the lock files hold none).
std::map<std::string, std::string> files_under(const fs::path& root) {
  // Keys are relative paths, so two snapshots of one root are equal when the same files hold the
  // same bytes.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Folders get no entry of their own, so a new empty one does not change the snapshot.
    if (!entry.is_regular_file()) continue;
    // Binary mode keeps the bytes as they are on platforms that translate line ends in text mode.
    std::ifstream in(entry.path(), std::ios::binary);
    out[fs::relative(entry.path(), root).string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// The rows of the shop tables a binding could touch, as text.
std::string shop_rows(db::Connection& conn) {
  std::ostringstream out;
  for (const char* sql : {"SELECT id,name,hash FROM owner", "SELECT id,sku,qty FROM products",
                          "SELECT login,name,hash,enabled,revision FROM cashiers"}) {
    db::Statement st = conn.prepare(sql);
    while (st.step()) {
      // Each value ends with a bar and each row with a line end, so the result can be compared
      // whole or searched for one SKU.
      for (int c = 0; c < st.column_count(); ++c) out << st.text(c) << "|";
      out << "\n";
    }
  }
  return out.str();
}

std::string owner_hash(db::Connection& conn) {
  db::Statement st = conn.prepare("SELECT hash FROM owner");
  return st.step() ? st.text(0) : "none";
}

class BindingTest : public ::testing::Test {
 protected:
  BindingTest() { install_clock(&clock_); }
  // Runs before clock_ is destroyed, so the installed pointer never outlives it.
  ~BindingTest() override { install_clock(nullptr); }

  // What start-up does: open the active profile's store; then the command gate asks about the
  // link, which gives the active folder its sync database.
  void start_up() {
    fs::path active = unified::open_active_profile(root_);
    shared_.local = Local::open(active);
    // A failed opening leaves no store, and the message then gives the reason. An ASSERT ends
    // start_up() alone: the calling test goes on after it.
    ASSERT_TRUE(shared_.local.store) << shared_.local.open_error;
    unified::is_linked_online(active);
  }

  // Takes role and login from the answer, so the identity asked for and the one answered agree. A
  // refusal is not caught and fails the test; answers that are meant to be refused go through
  // bind_failure().
  json bind(const json& answer, const std::string& password = kPassword,
            const std::string& token = "tok-1") {
    std::string role = answer.value("role", "owner");
    std::string login = answer.value("login", "owner");
    return unified::bind_vault_to_profile(*service_, shared_, answer, role, login, password, token);
  }
  // Role and login are passed beside the answer so that the two can disagree. Success gives
  // "accepted", which is none of the expected refusals.
  std::string bind_failure(const json& answer, const std::string& role, const std::string& login,
                           const std::string& token = "tok-1",
                           const std::string& password = kPassword) {
    try {
      unified::bind_vault_to_profile(*service_, shared_, answer, role, login, password, token);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "accepted";
  }

  // No row is a state of its own, not an error: the root itself is then the active profile.
  std::optional<std::string> selection() {
    db::Connection index = unified::open_profiles_index(root_);
    db::Statement st = index.prepare("SELECT profile FROM selection WHERE id=1");
    return st.step() ? std::optional<std::string>(st.text(0)) : std::nullopt;
  }
  void select(const std::string& profile) {
    db::Connection index = unified::open_profiles_index(root_);
    index.execute("INSERT OR REPLACE INTO selection(id,profile) VALUES(1,?)", profile);
  }

  // Reads through the open store, so start_up() must have succeeded before.
  const fs::path& local_folder() { return shared_.local.store->folder; }

  // A local login through the router on Local; answers the refusal text, or "" on success.
  std::string local_login_refusal(const std::string& role, const std::string& login,
                                  const std::string& password) {
    try {
      run_stock_op(shared_.local,
                   {{"op", "login"}, {"role", role}, {"login", login}, {"password", password}});
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // The folder is a parameter, so profiles that are not active can be read too. The column may be
  // an SQL expression: "cursor || '|' || revoked" gives "9|0" in one read.
  std::string account_column(const fs::path& folder, const char* column) {
    db::Connection sync = unified::open_sync_db(folder);
    db::Statement st = sync.prepare(std::string("SELECT ") + column + " FROM account WHERE id=1");
    return st.step() ? st.text(0) : "none";
  }

  // Stands for the row of an earlier binding. The address is the one service_ was created with,
  // while dev-0 and tok-0 differ from what bind() writes, so a rewritten row can be told from an
  // untouched one.
  unified::AccountRowValues row_values(const std::string& shop_id) {
    return unified::AccountRowValues{.base_url = std::string(cloud::kBuiltinCloudBaseUrl),
                                     .shop_id = shop_id,
                                     .phone = "770000000",
                                     .shop_name = "Boutique",
                                     .role = "owner",
                                     .login = "owner",
                                     .user_name = "Awa",
                                     .owner_name = "Awa",
                                     .device_id = "dev-0",
                                     .device_token = "tok-0"};
  }

  // service_ is built from root_ and root_ from temp_, so they must be declared in this order.
  // root_ is not const because some tests point it, together with service_, at a new folder for
  // each case.
  ManualClock clock_;
  TempFolder temp_;
  fs::path root_ = temp_.path() / "KUVPosSaaS" / "boutique-saas";
  std::shared_ptr<unified::UnifiedService> service_ =
      unified::UnifiedService::create(root_, std::string(cloud::kBuiltinCloudBaseUrl));
  SharedLocal shared_;
};

TEST_F(BindingTest, FirstRegistrationBindsAFreshProfileAndSelectsIt) {
  start_up();
  // These three states are filled beforehand, so that finding them empty at the end shows that the
  // binding cleared them.
  service_->last_error.store("Connexion Internet indisponible.");
  service_->updated.store(true);
  service_->pending_approval.store(unified::PendingApproval{"a", "b", "c", "d"});

  json answer = bind(owner_answer());

  const std::string id = digest("shop-1", "owner", "owner");
  const fs::path target = root_ / "profiles" / id;
  EXPECT_EQ(answer["role"], "owner");
  EXPECT_EQ(answer["name"], "Awa");
  // The key in the answer and the one in the open session have to be the same, or the caller would
  // hold a key that opens nothing.
  EXPECT_EQ(answer["key"], shared_.local.session.key);
  EXPECT_EQ(shared_.local.session.key.size(), 64u);
  EXPECT_EQ(local_folder(), target);
  EXPECT_EQ(selection(), id);
  EXPECT_EQ(unified::open_active_profile(root_), target);
  EXPECT_TRUE(unified::is_linked_online(target));
  // Joins four columns into one text, so a single read checks the identity and the shop name.
  EXPECT_EQ(account_column(target, "shop_id || role || login || shop_name"),
            "shop-1ownerownerBoutique Awa");
  EXPECT_EQ(unified::open_device_token(account_column(target, "device_token")), "tok-1");

  // The session answered works, and the password typed online opens the shop locally.
  json state = run_stock_op(shared_.local, {{"op", "state"}, {"key", answer["key"]}});
  EXPECT_TRUE(state.contains("products"));
  // Done without the service: the hash written by the binding is what accepts the password.
  EXPECT_EQ(local_login_refusal("owner", "owner", kPassword), "");

  EXPECT_FALSE(service_->last_error.load().has_value());
  EXPECT_FALSE(service_->updated.load());
  EXPECT_FALSE(service_->pending_approval.load().has_value());
}

TEST_F(BindingTest, RepeatedBindingOfTheSameIdentityUpdatesTheOpenProfile) {
  start_up();
  bind(owner_answer());
  const fs::path target = local_folder();
  // A bare address, kept just to compare with later; it does not keep the store alive.
  const ShopStore* store = shared_.local.store.get();
  // Two marks that must fare differently: the sync position 9 has to survive the new binding,
  // while the revocation has to be lifted, which gives "9|0" further down.
  unified::open_sync_db(target).execute("UPDATE account SET cursor=9, revoked=1 WHERE id=1");

  // A password recovery: new password, new token, the owner renamed.
  json again = owner_answer();
  again["ownerName"] = "Awa Ndiaye";
  json answer = bind(again, "nouveau-secret-2", "tok-2");

  // The open store is used as it is: opening its folder a second time would fail on its lock.
  EXPECT_EQ(shared_.local.store.get(), store);
  EXPECT_EQ(answer["name"], "Awa Ndiaye");
  EXPECT_EQ(account_column(target, "cursor || '|' || revoked"), "9|0");
  EXPECT_EQ(unified::open_device_token(account_column(target, "device_token")), "tok-2");
  // The hash is replaced, so the password from before the recovery no longer opens the shop
  // locally.
  EXPECT_EQ(local_login_refusal("owner", "owner", kPassword), "Mot de passe incorrect.");
  EXPECT_EQ(local_login_refusal("owner", "owner", "nouveau-secret-2"), "");
}

TEST_F(BindingTest, SingleProfileLayoutStaysInTheRootAndDropsTheSelection) {
  // The root was bound to shop-1 by an earlier version, then shop-2 was bound and selected.
  {
    // The block ends the life of this store before start_up() opens the same folder, which its
    // lock would otherwise prevent.
    Local old = Local::open(root_);
    ASSERT_TRUE(old.store) << old.open_error;
    old.store->db.execute("INSERT INTO owner VALUES(1,'Awa',?)", kuv::hash_password(kPassword));
  }
  unified::store_account_row(root_, row_values("shop-1"), false);
  // The value 7 marks this row: finding it after the second binding shows that the row was updated
  // and not made anew.
  unified::open_sync_db(root_).execute("UPDATE account SET cursor=7 WHERE id=1");
  start_up();
  // Moves the selection and the open store to shop-2, so the next binding has to find its way back
  // to the root.
  bind(owner_answer("shop-2"));
  ASSERT_EQ(selection(), digest("shop-2", "owner", "owner"));

  // The root already holds shop-1's account, so the binding returns there and makes no folder
  // under profiles. The root is active when nothing is selected, which is why the selection row
  // has to go.
  json answer = bind(owner_answer("shop-1"), "nouveau-secret-2", "tok-9");

  EXPECT_FALSE(selection().has_value());
  EXPECT_EQ(local_folder(), root_);
  EXPECT_EQ(unified::open_active_profile(root_), root_);
  EXPECT_EQ(account_column(root_, "cursor"), "7");
  EXPECT_EQ(unified::open_device_token(account_column(root_, "device_token")), "tok-9");
  EXPECT_EQ(answer["key"], shared_.local.session.key);
  EXPECT_EQ(local_login_refusal("owner", "owner", "nouveau-secret-2"), "");
  // The other profile is left as it was.
  EXPECT_TRUE(unified::is_linked_online(root_ / "profiles" / digest("shop-2", "owner", "owner")));
}

TEST_F(BindingTest, AnotherShopsFolderIsRefusedAndNothingIsWritten) {
  start_up();
  // The folder of shop-1's owner holds the account of another shop (a copied folder).
  const fs::path target = root_ / "profiles" / digest("shop-1", "owner", "owner");
  // The returned store is dropped at the end of this statement. The folder now has its shop
  // database but is not held open when the binding looks at it.
  open_shop_store(target);
  unified::store_account_row(target, row_values("shop-2"), false);
  // Taken after the whole set-up, so equal bytes later mean that the refusal came before any
  // write, in the databases as in the index.
  const auto before = files_under(root_);
  const ShopStore* store = shared_.local.store.get();

  EXPECT_EQ(bind_failure(owner_answer(), "owner", "owner"), "Coffre d’une autre boutique.");

  EXPECT_EQ(files_under(root_), before);
  // The same address shows that the start store was not even closed and opened again.
  EXPECT_EQ(shared_.local.store.get(), store);
  EXPECT_TRUE(shared_.local.session.key.empty());
  EXPECT_FALSE(selection().has_value());
}

TEST_F(BindingTest, CashierBindingOnAFreshDevice) {
  start_up();
  json answer = bind(cashier_answer(), kCashierPassword);

  EXPECT_EQ(answer["role"], "cashier");
  EXPECT_EQ(answer["name"], "Fatou Diop (@fatou)");
  EXPECT_EQ(selection(), digest("shop-1", "cashier", "fatou"));
  // The reference is good only while shared_ holds this store; another binding to a different
  // folder would leave it dangling.
  db::Connection& conn = shared_.local.store->db;
  {
    db::Statement st = conn.prepare("SELECT login,name,enabled,revision FROM cashiers");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "fatou");
    EXPECT_EQ(st.text(1), "Fatou Diop");
    EXPECT_EQ(st.int64(2), 1);
    EXPECT_EQ(st.int64(3), 1);
    // No second row: fatou is the one cashier entered.
    EXPECT_FALSE(st.step());
  }
  {
    // An owner row exists, with a sound hash that neither the cashier's password nor an empty
    // one opens.
    db::Statement st = conn.prepare("SELECT name,hash FROM owner");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "Awa");
    EXPECT_EQ(verify_password(st.text(1), kCashierPassword), PasswordCheck::kMismatch);
    EXPECT_EQ(verify_password(st.text(1), ""), PasswordCheck::kMismatch);
  }
  EXPECT_EQ(local_login_refusal("owner", "owner", kCashierPassword), "Mot de passe incorrect.");
  EXPECT_EQ(local_login_refusal("cashier", "fatou", kCashierPassword), "");
}

TEST_F(BindingTest, CashierRebindingReEnablesAndKeepsTheRevisionAndTheOwner) {
  start_up();
  bind(cashier_answer(), kCashierPassword);
  db::Connection& conn = shared_.local.store->db;
  // Revision 4 tells an updated row from a new one, which would start at 1. The binding has to set
  // enabled back to 1 and leave the 4 alone.
  conn.execute("UPDATE cashiers SET enabled=0, revision=4 WHERE login='fatou'");
  // Compared as text later, so the owner's hash must stay the same byte for byte when a cashier is
  // bound again.
  const std::string owner_before = owner_hash(conn);

  json again = cashier_answer();
  // Leading blanks and the login in brackets are both cut, so this is stored as "Fatou N.".
  again["userName"] = "  Fatou N. (@fatou)";
  bind(again, "caisse-secret-2", "tok-2");

  db::Statement st = conn.prepare("SELECT name,enabled,revision FROM cashiers WHERE login='fatou'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "Fatou N.");
  EXPECT_EQ(st.int64(1), 1);
  EXPECT_EQ(st.int64(2), 4);
  EXPECT_EQ(owner_hash(conn), owner_before);
  EXPECT_EQ(local_login_refusal("cashier", "fatou", "caisse-secret-2"), "");
}

TEST_F(BindingTest, UnboundShopDataInTheRootIsNeverTakenOver) {
  // A shop set up on this device by hand, never tied to an online account.
  {
    // The block releases the folder at its end, so that start_up() can open it.
    Local hand = Local::open(root_);
    ASSERT_TRUE(hand.store) << hand.open_error;
    run_stock_op(hand, {{"op", "setup"}, {"name", "Mariama"}, {"password", "autre-secret-9"}});
    hand.store->db.execute(
        "INSERT INTO products(sku,name,category,unit,cost,price,threshold,qty) "
        "VALUES('SAV','Savon','Hygiène','pièce',100,150,2,12)");
  }
  start_up();
  // Read before the binding, through the store on the root; afterwards shared_ holds another
  // folder.
  const std::string root_rows = shop_rows(shared_.local.store->db);

  bind(owner_answer());

  const fs::path target = root_ / "profiles" / digest("shop-1", "owner", "owner");
  EXPECT_EQ(local_folder(), target);
  EXPECT_EQ(selection(), digest("shop-1", "owner", "owner"));
  EXPECT_EQ(shop_rows(shared_.local.store->db).find("SAV"), std::string::npos);
  // The root is no longer the open store, so its database file is opened directly to compare the
  // rows.
  db::Connection root_shop(root_ / "stock.sqlite3");
  EXPECT_EQ(shop_rows(root_shop), root_rows);
  // The root must not gain an account either: the shop made by hand stays unbound.
  EXPECT_EQ(account_column(root_, "shop_id"), "none");
}

// One row of any of these kinds in a folder without an account is enough to refuse it, since
// taking the folder over would mix that data with the account's shop.
TEST_F(BindingTest, UnboundTargetHoldingDataIsRefused) {
  // Each case fills one of the two SQL members; a null leaves that database alone.
  struct Case {
    const char* name;
    const char* shop_sql;  // run on the target's shop database
    const char* sync_sql;  // run on the target's sync database
  };
  const Case cases[] = {
      {"owner row", "INSERT INTO owner VALUES(1,'Mariama','x')", nullptr},
      {"product",
       "INSERT INTO products(sku,name,category,unit,cost,price,threshold,qty) "
       "VALUES('SAV','Savon','Hygiène','pièce',100,150,2,12)",
       nullptr},
      {"ticket", "INSERT INTO tickets(request,detail) VALUES('r1','{}')", nullptr},
      {"outbox row", nullptr, "INSERT INTO outbox(event_id,kind,payload) VALUES('e1','sale','{}')"},
      {"staff update", nullptr,
       "INSERT INTO staff_outbox(login,name,password,enabled) VALUES('fatou','Fatou',NULL,1)"},
      {"applied event", nullptr, "INSERT INTO applied_events VALUES('e1')"},
  };
  for (const Case& c : cases) {
    TempFolder temp;
    // Root and service are renewed for each case, so that a row planted earlier can't be what
    // causes the refusal.
    root_ = temp.path() / "root";
    service_ = unified::UnifiedService::create(root_, std::string(cloud::kBuiltinCloudBaseUrl));
    start_up();
    const fs::path target = root_ / "profiles" / digest("shop-1", "owner", "owner");
    // The store is a temporary and is gone when the statement ends, which leaves the folder free
    // for the binding.
    if (c.shop_sql) open_shop_store(target)->db.execute(c.shop_sql);
    if (c.sync_sql) unified::open_sync_db(target).execute(c.sync_sql);

    EXPECT_EQ(bind_failure(owner_answer(), "owner", "owner"),
              "Données locales sans propriétaire vérifié. Aucun remplacement.")
        << c.name;
    EXPECT_EQ(account_column(target, "shop_id"), "none") << c.name;
    EXPECT_FALSE(selection().has_value()) << c.name;
    EXPECT_EQ(local_folder(), root_) << c.name;
    EXPECT_TRUE(shared_.local.session.key.empty()) << c.name;
  }
}

// The shop set up here has an open session, so the test can show that a late failure neither
// closes the store nor replaces the key.
TEST_F(BindingTest, FailureAfterTheCredentialsLeavesLocalAsItWas) {
  start_up();
  json setup = run_stock_op(shared_.local,
                            {{"op", "setup"}, {"name", "Mariama"}, {"password", "autre-secret-9"}});
  const std::string key = setup["key"];
  // The index can no longer be written, so the binding fails at its last write.
  fs::remove(root_ / "kuv-profiles.sqlite3");
  // A folder now bears the name of the index file, and SQLite can't open a folder as a database.
  fs::create_directory(root_ / "kuv-profiles.sqlite3");

  EXPECT_NE(bind_failure(owner_answer(), "owner", "owner"), "accepted");

  EXPECT_EQ(local_folder(), root_);
  // The open store and session may change over only once every write has succeeded. The old key
  // has to match and still work in a stock operation.
  EXPECT_EQ(shared_.local.session.key, key);
  json state = run_stock_op(shared_.local, {{"op", "state"}, {"key", key}});
  EXPECT_TRUE(state.contains("products"));
  // The writes before the failure stay: the target holds the new hash and its account row.
  const fs::path target = root_ / "profiles" / digest("shop-1", "owner", "owner");
  db::Connection shop(target / "stock.sqlite3");
  EXPECT_EQ(verify_password(owner_hash(shop), kPassword), PasswordCheck::kMatch);
  EXPECT_EQ(unified::open_device_token(account_column(target, "device_token")), "tok-1");
}

// A first binding cut between its writes (a crash, a full disk, a refused local login) must not
// leave the identity unbindable on this device: the same login again goes through.
TEST_F(BindingTest, AFirstBindingCutBetweenItsWritesGoesThroughWhenRepeated) {
  struct Case {
    const char* name;
    json answer;
    bool in_shop;  // the failing write is in the shop database, else in the sync database
    const char* table;
  };
  const Case cases[] = {
      {"owner, the account row fails", owner_answer(), false, "account"},
      {"owner, the owner row fails", owner_answer(), true, "owner"},
      {"cashier, the account row fails", cashier_answer(), false, "account"},
      {"cashier, the cashier row fails", cashier_answer(), true, "cashiers"},
  };
  for (const Case& c : cases) {
    TempFolder temp;
    root_ = temp.path() / "root";
    service_ = unified::UnifiedService::create(root_, std::string(cloud::kBuiltinCloudBaseUrl));
    start_up();
    const std::string role = c.answer["role"];
    const std::string login = c.answer["login"];
    const fs::path target = root_ / "profiles" / digest("shop-1", role, login);
    // The trigger aborts the first insert into the chosen table. Writes made before it stay, which
    // is the state that a cut at this point leaves.
    const std::string fault = std::string("CREATE TRIGGER fault BEFORE INSERT ON ") + c.table +
                              " BEGIN SELECT RAISE(ABORT, 'panne'); END";
    // The shop tables and the account row live in separate databases, so the trigger has to go
    // into the one that holds the table.
    if (c.in_shop) {
      open_shop_store(target)->db.exec_batch(fault);
    } else {
      unified::open_sync_db(target).exec_batch(fault);
    }
    // The text is left open, because the failure comes from the database and not from a check of
    // the binding. This attempt uses the default password, for the cashier too.
    EXPECT_NE(bind_failure(c.answer, role, login), "accepted") << c.name;

    if (c.in_shop) {
      // Opening the store again also needs the failed binding to have let go of the folder's lock.
      open_shop_store(target)->db.exec_batch("DROP TRIGGER fault");
    } else {
      unified::open_sync_db(target).exec_batch("DROP TRIGGER fault");
    }
    const std::string password = role == "owner" ? kPassword : kCashierPassword;
    // The repeat brings a new token and, for the cashier, another password than the first attempt.
    // The local login below has to accept the password of the repeat.
    EXPECT_EQ(bind_failure(c.answer, role, login, "tok-2", password), "accepted") << c.name;
    EXPECT_EQ(selection(), digest("shop-1", role, login)) << c.name;
    EXPECT_EQ(local_folder(), target) << c.name;
    EXPECT_EQ(local_login_refusal(role, login, password), "") << c.name;
    EXPECT_EQ(account_column(target, "shop_id || role || login"), "shop-1" + role + login)
        << c.name;
  }
}

// An account row without its shop database means that the shop's data is gone. An empty database
// made in its place would hide that, so the binding is refused and must not create the file.
TEST_F(BindingTest, KnownIdentityWithoutItsShopDatabaseIsRefused) {
  start_up();
  const fs::path target = root_ / "profiles" / digest("shop-1", "owner", "owner");
  // Writes the account row alone, so the folder belongs to the right identity but has no
  // stock.sqlite3.
  unified::store_account_row(target, row_values("shop-1"), false);
  EXPECT_EQ(bind_failure(owner_answer(), "owner", "owner"),
            "Base locale absente, récupération requise.");
  EXPECT_FALSE(fs::exists(target / "stock.sqlite3"));
}

TEST_F(BindingTest, UntrustedAnswersAreRefusedWithoutACrash) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* expected;
  };
  const char* const kIncomplete = "Identité KUV POS incomplète.";
  const char* const kIncoherent = "Identité de connexion incohérente.";
  // The text tells which check refused. Without a usable shopId the identity is incomplete; a
  // wrong role, login, phone or deviceId makes it incoherent; ownerName has its own message.
  // "Owner" against "owner" is refused too, so logins are compared with their case.
  const Case cases[] = {
      {"answer is an array",
       [](json& a) {
         a = json::array({1, 2});
       },
       kIncomplete},
      {"answer is null", [](json& a) { a = nullptr; }, kIncomplete},
      {"answer is a text", [](json& a) { a = "shop-1"; }, kIncomplete},
      {"shopId missing", [](json& a) { a.erase("shopId"); }, kIncomplete},
      {"shopId a number", [](json& a) { a["shopId"] = 12; }, kIncomplete},
      {"shopId empty", [](json& a) { a["shopId"] = ""; }, kIncomplete},
      {"role missing", [](json& a) { a.erase("role"); }, kIncoherent},
      {"role of another", [](json& a) { a["role"] = "cashier"; }, kIncoherent},
      {"role an array", [](json& a) { a["role"] = json::array({"owner"}); }, kIncoherent},
      {"login differing in case", [](json& a) { a["login"] = "Owner"; }, kIncoherent},
      {"login null", [](json& a) { a["login"] = nullptr; }, kIncoherent},
      {"phone missing", [](json& a) { a.erase("phone"); }, kIncoherent},
      {"phone empty", [](json& a) { a["phone"] = ""; }, kIncoherent},
      {"phone a number", [](json& a) { a["phone"] = 770000000; }, kIncoherent},
      {"deviceId missing", [](json& a) { a.erase("deviceId"); }, kIncoherent},
      {"deviceId an object", [](json& a) { a["deviceId"] = json::object(); }, kIncoherent},
      {"ownerName missing", [](json& a) { a.erase("ownerName"); }, "Propriétaire manquante"},
      {"ownerName a number", [](json& a) { a["ownerName"] = 3; }, "Propriétaire manquante"},
      {"ownerName a boolean", [](json& a) { a["ownerName"] = true; }, "Propriétaire manquante"},
  };
  start_up();
  // A single start_up() serves all the cases, since no refusal may leave anything behind; the
  // checks after the loop cover the whole run.
  for (const Case& c : cases) {
    json answer = owner_answer();
    c.change(answer);
    EXPECT_EQ(bind_failure(answer, "owner", "owner"), c.expected) << c.name;
  }
  // The answer is complete here, so the empty device token alone causes the refusal.
  EXPECT_EQ(bind_failure(owner_answer(), "owner", "owner", ""), kIncoherent) << "empty token";
  json cashier = cashier_answer();
  cashier["login"] = "owner";
  // The answer disagrees with the request as well, yet the text is the one for an incomplete
  // identity: an owner whose login is not "owner" is refused before the comparison with the
  // answer.
  EXPECT_EQ(bind_failure(cashier, "owner", "fatou"), kIncomplete) << "owner with a login";

  EXPECT_FALSE(selection().has_value());
  // Not even the parent folder may exist, so the answer has to be checked before a folder is made
  // for it.
  EXPECT_FALSE(fs::exists(root_ / "profiles"));
  EXPECT_EQ(local_folder(), root_);
}

TEST_F(BindingTest, NamesThatAreNotTextsTakeTheOwnerName) {
  start_up();
  json answer = owner_answer();
  // A number or a null is no ground for refusal in these two members, as it would be in ownerName.
  // Both take the owner's name, so the row reads "Awa" three times.
  answer["userName"] = 5;
  answer["shopName"] = nullptr;
  bind(answer);
  const fs::path target = local_folder();
  EXPECT_EQ(account_column(target, "user_name || '|' || shop_name || '|' || owner_name"),
            "Awa|Awa|Awa");
}

}  // namespace
}  // namespace kuv::testing
