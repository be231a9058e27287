/*
 * Sends operations as JSON payloads to a shop and checks the answers and the French refusal
 * sentences. Many tests first create the owner, which opens the session that later operations use,
 * then move the fixture's clock or edit the database directly before the next one. A refused
 * session comes back as an ordinary answer, while other refusals are exceptions whose text is
 * compared. The last tests cover the day's copy made by the state operation.
 */
#include "stock/router.hpp"

#include <fstream>
#include <regex>

#include "stock/db.hpp"
#include "support/shop_fixture.hpp"

namespace kuv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const json kLocked = {{"locked", true}};

TEST_F(ShopTest, StartTellsWhetherTheShopIsSetUp) {
  EXPECT_EQ(run({{"op", "start"}}), (json{{"setup", true}, {"mobile", false}}));
  set_up_owner();
  EXPECT_EQ(run({{"op", "start"}}), (json{{"setup", false}, {"mobile", false}}));
}

TEST_F(ShopTest, SetupOpensAnOwnerSession) {
  // Ten é are ten characters but twenty bytes in UTF-8, and they are accepted at the ten-character
  // minimum. The spaces around the name are trimmed before it is stored.
  json answer = run({{"op", "setup"}, {"name", " Awa "}, {"password", "éééééééééé"}});
  EXPECT_EQ(answer["name"], "Awa");
  EXPECT_EQ(answer["role"], "owner");
  EXPECT_TRUE(std::regex_match(answer["key"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  EXPECT_FALSE(answer.contains("backup"));

  db::Statement st = conn().prepare("SELECT name,hash FROM owner");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "Awa");
  // rfind from position 0 can match only at the start, so this pins the Argon2 settings and leaves
  // the salt and digest free.
  EXPECT_EQ(st.text(1).rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << st.text(1);
}

TEST_F(ShopTest, LoginAndSetupRefusals) {
  struct Case {
    const char* name;
    bool with_owner;
    json payload;
    std::string expected;
  };
  const std::string long_password(257, 'a');
  // The number 12345678901 has eleven digits but counts as an empty password, so it meets the
  // length refusal instead of being turned into text.
  const Case cases[] = {
      {"nine characters",
       false,
       {{"op", "setup"}, {"name", "Awa"}, {"password", "123456789"}},
       "Utilisez au moins 10 caractères."},
      {"setup without name",
       false,
       {{"op", "setup"}, {"password", "1234567890"}},
       "Champ obligatoire manquant (name)."},
      {"non-text password is empty",
       false,
       {{"op", "setup"}, {"name", "Awa"}, {"password", 12345678901}},
       "Utilisez au moins 10 caractères."},
      {"long setup password",
       false,
       {{"op", "setup"}, {"name", "Awa"}, {"password", long_password}},
       "Mot de passe trop long."},
      {"owner login before setup",
       false,
       {{"op", "login"}, {"password", "1234567890"}},
       "Actualisez la page."},
      {"second setup",
       true,
       {{"op", "setup"}, {"name", "Awa"}, {"password", "1234567890"}},
       "Actualisez la page."},
      {"long login password",
       true,
       {{"op", "login"}, {"password", long_password}},
       "Mot de passe trop long."},
      {"missing op", true, {{"password", "x"}}, "Champ obligatoire manquant (op)."},
  };
  for (const auto& c : cases) {
    // A fresh folder per case keeps an owner made for one case from changing the refusal of the
    // next.
    TempFolder temp;
    Local local = Local::open(temp.path());
    if (c.with_owner) {
      run_stock_op(local, {{"op", "setup"}, {"name", "Awa"}, {"password", kOwnerPassword}});
    }
    std::string got;
    try {
      run_stock_op(local, c.payload);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_F(ShopTest, WrongOwnerPasswordWaitsBeforeRefusing) {
  set_up_owner();
  EXPECT_EQ(refusal({{"op", "login"}, {"password", "pas-le-bon-1"}}), "Mot de passe incorrect.");
  EXPECT_EQ(clock_.slept(), std::chrono::milliseconds(700));

  json answer = run({{"op", "login"}, {"password", kOwnerPassword}});
  EXPECT_EQ(answer["role"], "owner");
  EXPECT_EQ(answer["name"], kOwnerName);
  EXPECT_NE(answer["key"], key_);
  // slept() is a running total: still 700 ms means that the correct password added no wait.
  EXPECT_EQ(clock_.slept(), std::chrono::milliseconds(700));
}

TEST_F(ShopTest, UnreadableOwnerHash) {
  set_up_owner();
  conn().execute("UPDATE owner SET hash='pas un hash'");
  EXPECT_EQ(refusal({{"op", "login"}, {"password", kOwnerPassword}}), "Profil invalide");
}

TEST_F(ShopTest, SessionIdleRule) {
  set_up_owner();
  clock_.advance(std::chrono::seconds(900));
  EXPECT_TRUE(op({{"op", "state"}}).contains("products"));  // 900 s back: still live
  // Counted from the accepted state above, which restarted the idle time. In whole seconds, 900 is
  // the last accepted value and 901 the first refused.
  clock_.advance(std::chrono::seconds(901));
  EXPECT_EQ(op({{"op", "state"}}), kLocked);
  // The refusal leaves the session as it is: it stays refused.
  EXPECT_EQ(op({{"op", "state"}}), kLocked);
}

TEST_F(ShopTest, EveryAcceptedOpRefreshesTheSession) {
  set_up_owner();
  // Three steps of 600 s make 1800 s, twice the idle limit, yet each gap stays under 900 s because
  // the previous op restarted the count.
  for (int i = 0; i < 3; ++i) {
    clock_.advance(std::chrono::seconds(600));
    EXPECT_TRUE(op({{"op", "state"}}).contains("products")) << i;
  }
}

TEST_F(ShopTest, KeyMustMatchExactly) {
  set_up_owner();
  std::string upper = key_;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const json& key : {json(), json(""), json(upper), json(key_ + " "), json(12)}) {
    json payload = {{"op", "state"}};
    // A null entry stands for a payload with no key field; the others are sent as they are,
    // including the number 12.
    if (!key.is_null()) payload["key"] = key;
    EXPECT_EQ(run(payload), kLocked) << key.dump();
  }
  EXPECT_TRUE(op({{"op", "state"}}).contains("products"));
}

TEST_F(ShopTest, LockEndsTheSession) {
  set_up_owner();
  EXPECT_EQ(op({{"op", "lock"}}), kLocked);
  EXPECT_EQ(op({{"op", "state"}}), kLocked);
  EXPECT_EQ(op({{"op", "lock"}}), kLocked);
}

// The session outlives the deleted owner row: reading the state still works, while the two
// operations that need the profile are refused.
TEST_F(ShopTest, MissingOwnerRowAllowsOnlyTheSnapshot) {
  set_up_owner();
  conn().execute("DELETE FROM owner");
  EXPECT_TRUE(op({{"op", "state"}}).contains("products"));
  EXPECT_EQ(op_refusal({{"op", "Entrée"}, {"request", "r1"}}), "Profil absent");
  EXPECT_EQ(op_refusal({{"op", "accounts"}}), "Profil absent");
}

TEST_F(ShopTest, StateMakesTheDayCopyOnlyWhenMissing) {
  set_up_owner();
  json first = op({{"op", "state"}});
  EXPECT_EQ(first["backup"], true);
  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(local_.store->folder)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("stock-", 0) == 0) copies.push_back(entry.path());
    EXPECT_FALSE(name.ends_with(".tmp")) << "temporary file left: " << name;
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(std::regex_match(copies[0].filename().string(),
                               std::regex(R"(stock-\d{4}-\d{2}-\d{2}\.sqlite3)")));
  fs::remove(copies[0]);
  // The stream is a temporary, closed at the end of this line, so the six bytes are in the file
  // before the next state looks for the copy.
  std::ofstream(copies[0]) << "marker";
  json second = op({{"op", "state"}});
  EXPECT_EQ(second["backup"], true);
  EXPECT_EQ(fs::file_size(copies[0]), 6u) << "a plain state must not rewrite the day's copy";
}

TEST_F(ShopTest, FailedCopyNeverFailsTheOp) {
  set_up_owner();
  // The folder disappears under the open database: the copy cannot be written.
  fs::remove_all(local_.store->folder);
  // On POSIX systems the open database stays readable after its files are unlinked, but a new file
  // has no folder to go into. The op reports this as backup false instead of throwing.
  json answer = op({{"op", "state"}});
  EXPECT_TRUE(answer.contains("products"));
  EXPECT_EQ(answer["backup"], false);
}

}  // namespace
}  // namespace kuv::testing
