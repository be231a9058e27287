/*
 * Drives the owner's operations on cashier accounts and checks the refusal sentence or the answer
 * against what the database then holds. A test sends JSON through op, which acts under the owner's
 * session, or through run when the request must carry its own key or none. Small SQL readers then
 * look at the stored hash, the revision and the audit rows behind the answers. Where a refusal
 * must change nothing, dump_tables is taken before and after and the two are compared. Some tests
 * call handle_accounts_op directly with a connection, an author and an owner hash, to reach cases
 * that a request by op would not give.
 */
#include <string>
#include <vector>

#include "accounts/accounts.hpp"
#include "stock/db.hpp"
#include "stock/password.hpp"
#include "support/shop_fixture.hpp"

namespace kuv::testing {
namespace {

using nlohmann::json;

// Compared in full with the refusal, so a change of wording or punctuation in the handler must be
// made here too.
const char* const kLoginRefusal =
    "Identifiant de 3 à 24 caractères : lettres sans accent, chiffres, point, tiret ou souligné. "
    "Identifiants administratifs réservés.";
const char* const kPasswordRefusal = "Choisissez un mot de passe de 10 à 64 caractères.";
// Fifteen characters, inside the range of 10 to 64, so tests that are about something else do not
// fail on the password.
const char* const kCashierPassword = "caisse-secret-1";

class AccountsTest : public ShopTest {
 protected:
  void SetUp() override { set_up_owner(); }

  // The password is a json value so that a test can also pass one that is not text. Returns the
  // answer unchecked.
  json create(const std::string& login, const std::string& name,
              const json& password = kCashierPassword) {
    return op({{"op", "createCashier"}, {"login", login}, {"name", name}, {"password", password}});
  }

  // An empty result means that no such row exists, which the tests also use to show that a refused
  // creation stored nothing. Pass the login in its stored lower-case spelling.
  std::string stored_hash(const std::string& login) {
    db::Statement st = conn().query("SELECT hash FROM cashiers WHERE login=?", login);
    return st.step() ? st.text(0) : "";
  }
  // Gives -1 for an unknown login, so a missing row cannot pass for one of the revisions expected
  // below.
  std::int64_t revision(const std::string& login) {
    db::Statement st = conn().query("SELECT revision FROM cashiers WHERE login=?", login);
    return st.step() ? st.int64(0) : -1;
  }
  // A count without GROUP BY yields exactly one row even on an empty table, so the result of
  // step() needs no check.
  std::int64_t audit_rows() {
    db::Statement st = conn().prepare("SELECT count(*) FROM account_events");
    st.step();
    return st.int64(0);
  }
  std::string owner_hash() {
    db::Statement st = conn().prepare("SELECT hash FROM owner");
    st.step();
    return st.text(0);
  }

  // The cashier's session key, or empty when the login was refused.
  std::string cashier_key(const std::string& login, const std::string& password) {
    // Sent by run without a key, since the login is what produces one. The new key is returned and
    // key_ is left alone, so op goes on acting as the owner.
    json answer =
        run({{"op", "login"}, {"role", "cashier"}, {"login", login}, {"password", password}});
    return answer.value("key", "");
  }
};

TEST_F(AccountsTest, LoginSyntax) {
  struct Case {
    const char* name;
    json login;
    const char* stored;  // nullptr: refused with the login sentence
  };
  // Accepted logins stay in the table from case to case, so their stored forms must differ from
  // each other. Letters are folded to lower case and outer blanks trimmed, as "Caisse.Un-2_X"
  // becomes "caisse.un-2_x"; a blank inside is refused. Reserved names are compared after folding,
  // which is why "Admin" and "OWNER" are refused as well.
  const std::vector<Case> cases = {
      {"three bytes", "abc", "abc"},
      {"two bytes", "ab", nullptr},
      {"twenty-four bytes", std::string(24, 'b'), "bbbbbbbbbbbbbbbbbbbbbbbb"},
      {"twenty-five bytes", std::string(25, 'c'), nullptr},
      {"capitals and punctuation", "Caisse.Un-2_X", "caisse.un-2_x"},
      {"trimmed", "  caisse3  ", "caisse3"},
      {"blank inside", "caisse 4", nullptr},
      {"accent", "caissé", nullptr},
      {"at sign", "caisse@5", nullptr},
      {"admin typed with a capital", "Admin", nullptr},
      {"owner", "OWNER", nullptr},
      {"proprietaire", "proprietaire", nullptr},
  };
  for (const Case& c : cases) {
    json payload{{"op", "createCashier"},
                 {"login", c.login},
                 {"name", "Caisse"},
                 {"password", kCashierPassword}};
    if (c.stored == nullptr) {
      EXPECT_EQ(op_refusal(payload), kLoginRefusal) << c.name;
      continue;
    }
    json answer = op(payload);
    bool found = false;
    // Looks through the whole list because its order depends on names and states, not on which
    // account was just created.
    for (const json& account : answer["accounts"]) found = found || account["login"] == c.stored;
    EXPECT_TRUE(found) << c.name << ": " << answer.dump();
  }
  // An absent login gets the missing-field sentence, not the one about syntax.
  EXPECT_EQ(op_refusal({{"op", "createCashier"}, {"name", "Caisse"}}),
            "Champ obligatoire manquant (login).");
}

TEST_F(AccountsTest, DuplicateLoginIsRefusedWithoutAuditRow) {
  create("caisse1", "Caisse 1");
  const std::string before = dump_tables();
  // "CAISSE1" folds to the "caisse1" already stored. Name and password are valid and different, so
  // the login alone can cause the refusal.
  EXPECT_EQ(op_refusal({{"op", "createCashier"},
                        {"login", "CAISSE1"},
                        {"name", "Autre"},
                        {"password", "autre-secret-1"}}),
            "Identifiant déjà utilisé.");
  EXPECT_EQ(dump_tables(), before);
  // The one row is from the first creation; the refused attempt adds none.
  EXPECT_EQ(audit_rows(), 1);
}

TEST_F(AccountsTest, PasswordRules) {
  struct Case {
    const char* name;
    json password;
    const char* refusal;  // nullptr: accepted
  };
  const std::string accented_ten = "éééééééééé";  // 20 bytes, 10 characters
  // Two measures apply. The characters are counted without the outer blanks: three blanks, nine
  // digits and three blanks make 15 bytes but count as nine. The bytes are counted with them: ten
  // digits and 246 blanks make 256 and pass, while one more blank makes 257 and is refused.
  const std::vector<Case> cases = {
      {"nine characters", "123456789", kPasswordRefusal},
      {"nine characters inside blanks", "   123456789   ", kPasswordRefusal},
      {"ten characters", "1234567890", nullptr},
      {"ten accented characters", accented_ten, nullptr},
      {"sixty-four characters", std::string(64, 'x'), nullptr},
      {"sixty-five characters", std::string(65, 'x'), kPasswordRefusal},
      {"ten characters in 257 bytes", "1234567890" + std::string(247, ' '), kPasswordRefusal},
      {"ten characters in 256 bytes", "1234567890" + std::string(246, ' '), nullptr},
      {"owner's password", kOwnerPassword,
       "Choisissez un mot de passe distinct de celui de la propriétaire."},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh login for each case keeps a duplicate from being the reason for a refusal.
    const std::string login = "caisse" + std::to_string(++n);
    json payload{
        {"op", "createCashier"}, {"login", login}, {"name", "Caisse"}, {"password", c.password}};
    if (c.refusal) {
      EXPECT_EQ(op_refusal(payload), c.refusal) << c.name;
      EXPECT_EQ(stored_hash(login), "") << c.name;
    } else {
      op(payload);
      // Checks the password as it was sent, blanks included, so the case of 256 bytes also shows
      // that nothing was trimmed before hashing.
      EXPECT_EQ(verify_password(stored_hash(login), c.password.get<std::string>()),
                PasswordCheck::kMatch)
          << c.name;
    }
  }
}

TEST_F(AccountsTest, ResetFollowsTheSameRulesButNeedsAPassword) {
  create("caisse1", "Caisse 1");
  const std::string before = stored_hash("caisse1");
  // At creation such values give a random password; a reset refuses them. The number has ten
  // digits but is not text, so it is not converted.
  for (const json& password : {json(""), json("   "), json(1234567890), json(nullptr)}) {
    EXPECT_EQ(op_refusal({{"op", "resetCashier"}, {"login", "caisse1"}, {"password", password}}),
              kPasswordRefusal)
        << password.dump();
  }
  EXPECT_EQ(
      op_refusal({{"op", "resetCashier"}, {"login", "caisse1"}, {"password", kOwnerPassword}}),
      "Choisissez un mot de passe distinct de celui de la propriétaire.");
  EXPECT_EQ(stored_hash("caisse1"), before);

  op({{"op", "resetCashier"}, {"login", "caisse1"}, {"password", "nouveau-secret"}});
  EXPECT_EQ(verify_password(stored_hash("caisse1"), "nouveau-secret"), PasswordCheck::kMatch);
  // The creation and the one accepted reset make 2; the five refused resets before it do not
  // count.
  EXPECT_EQ(revision("caisse1"), 2);
}

TEST_F(AccountsTest, BlanksAroundThePasswordArePartOfIt) {
  // The trimmed text has ten characters and would be valid by itself, so the refusal below comes
  // from the comparison and not from a length rule.
  create("caisse1", "Caisse 1", "  motdepasse  ");
  EXPECT_EQ(
      refusal(
          {{"op", "login"}, {"role", "cashier"}, {"login", "caisse1"}, {"password", "motdepasse"}}),
      "Identifiant ou mot de passe incorrect, ou compte désactivé.");
  EXPECT_NE(cashier_key("caisse1", "  motdepasse  "), "");
}

TEST_F(AccountsTest, EmptyPasswordAtCreationGivesAnUnknownRandomOne) {
  for (const json& password : {json(""), json("    "), json(nullptr), json(42)}) {
    json payload{{"op", "createCashier"}, {"login", "invite"}, {"name", "Invitée"}};
    // A null stands for leaving the member out, so this round tests a missing password and not a
    // null one.
    if (!password.is_null()) payload["password"] = password;
    op(payload);
    const std::string hash = stored_hash("invite");
    // The prefix shows that a real Argon2id hash was stored, even though no usable password was
    // sent.
    EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << password.dump();
    // The two mismatches prove that the blank text itself was not hashed, which would have let
    // anyone in with an empty password.
    EXPECT_EQ(verify_password(hash, ""), PasswordCheck::kMismatch) << password.dump();
    EXPECT_EQ(verify_password(hash, "    "), PasswordCheck::kMismatch) << password.dump();
    // The next round creates "invite" again and would otherwise be refused as a duplicate.
    conn().execute("DELETE FROM cashiers");
  }
}

TEST_F(AccountsTest, NameRules) {
  struct Case {
    const char* name;
    json value;
    const char* refusal;  // nullptr: accepted
  };
  // 45 letters of two bytes make 90 bytes. Accepting them while 46 plain letters are refused shows
  // that the limit counts characters, not bytes.
  std::string accented_45;
  for (int i = 0; i < 45; ++i) accented_45 += "é";
  const std::vector<Case> cases = {
      {"missing", nullptr, "Champ obligatoire manquant (name)."},
      {"blank", "   ", "Champ obligatoire manquant (name)."},
      {"45 accented characters", accented_45, nullptr},
      {"46 characters", std::string(46, 'n'), "Nom de caissier invalide."},
      {"control character", "Caisse\t1", "Texte trop long ou caractère interdit."},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string login = "caisse" + std::to_string(++n);
    json payload{{"op", "createCashier"}, {"login", login}, {"password", kCashierPassword}};
    // A null value leaves the name out of the request; the blank name below it gets the same
    // sentence, so blank counts as missing.
    if (!c.value.is_null()) payload["name"] = c.value;
    if (c.refusal) {
      EXPECT_EQ(op_refusal(payload), c.refusal) << c.name;
    } else {
      op(payload);
      EXPECT_NE(stored_hash(login), "") << c.name;
    }
  }
}

// A shop whose owner is called like a cashier's label.
class OwnerNamedLikeALabelTest : public ShopTest {
 protected:
  void SetUp() override {
    // The owner's name is the exact text that a cashier named "Caisse 1" with login "caisse1"
    // would get as a label.
    key_ = run({{"op", "setup"}, {"name", "Caisse 1 (@caisse1)"}, {"password", kOwnerPassword}})
               .value("key", "");
  }
};

TEST_F(OwnerNamedLikeALabelTest, CashierLabelledLikeTheOwnerIsRefused) {
  // The label is built from the name and the folded login: "Caisse 1" and "CAISSE1" give "Caisse 1
  // (@caisse1)", the owner's name. Records name their author by this text, so owner and cashier
  // could not be told apart.
  EXPECT_EQ(op_refusal({{"op", "createCashier"},
                        {"login", "CAISSE1"},
                        {"name", "Caisse 1"},
                        {"password", kCashierPassword}}),
            "Nom de caissier invalide.");
  json answer = op({{"op", "createCashier"},
                    {"login", "caisse2"},
                    {"name", "Caisse 1"},
                    {"password", kCashierPassword}});
  // The same name passes with another login, since only the whole label must differ. Index 0 is
  // right because the refused account was not stored.
  EXPECT_EQ(answer["accounts"][0]["author"], "Caisse 1 (@caisse2)");
}

// Creation order differs from the expected list order on purpose, so a list in order of insertion
// would fail.
TEST_F(AccountsTest, ListAndAuditOfEveryChange) {
  create("zoe", "Zoé");
  create("caisse2", "Binta");
  create("caisse1", "Binta");
  op({{"op", "disableCashier"}, {"login", "zoe"}});
  op({{"op", "enableCashier"}, {"login", "Zoe"}});
  op({{"op", "disableCashier"}, {"login", "caisse2"}});
  json answer = op({{"op", "resetCashier"}, {"login", "caisse1"}, {"password", "autre-secret"}});

  // Enabled accounts come first, then names in order: Binta and Zoé, followed by the disabled
  // Binta although that name sorts before Zoé.
  const json expected = json::array({
      {{"login", "caisse1"}, {"name", "Binta"}, {"enabled", true}, {"author", "Binta (@caisse1)"}},
      {{"login", "zoe"}, {"name", "Zoé"}, {"enabled", true}, {"author", "Zoé (@zoe)"}},
      {{"login", "caisse2"}, {"name", "Binta"}, {"enabled", false}, {"author", "Binta (@caisse2)"}},
  });
  EXPECT_EQ(answer["accounts"], expected);
  EXPECT_EQ(answer["backup"], true);
  EXPECT_EQ(op({{"op", "accounts"}})["accounts"], expected);

  std::vector<std::string> audit;
  db::Statement st = conn().prepare("SELECT login,action,author FROM account_events ORDER BY id");
  while (st.step()) audit.push_back(st.text(0) + " " + st.text(1) + " " + st.text(2));
  // Seven accepted changes give seven rows in order, with the stored login "zoe" even where "Zoe"
  // was typed. The accounts request just above only reads and adds none.
  EXPECT_EQ(audit, (std::vector<std::string>{"zoe createCashier Awa", "caisse2 createCashier Awa",
                                             "caisse1 createCashier Awa", "zoe disableCashier Awa",
                                             "zoe enableCashier Awa", "caisse2 disableCashier Awa",
                                             "caisse1 resetCashier Awa"}));
  // Creation, disabling and enabling make 3; for caisse1, creation and reset make 2.
  EXPECT_EQ(revision("zoe"), 3);
  EXPECT_EQ(revision("caisse1"), 2);
}

TEST_F(AccountsTest, RefusedChangesLeaveNoTrace) {
  create("caisse1", "Caisse 1");
  struct Case {
    const char* name;
    json payload;
    const char* refusal;
  };
  // The last case has two faults, a login of one character and an unknown action. Its sentence
  // shows which check comes first.
  const std::vector<Case> cases = {
      {"enable unknown", {{"op", "enableCashier"}, {"login", "inconnu"}}, "Compte introuvable."},
      {"disable unknown", {{"op", "disableCashier"}, {"login", "inconnu"}}, "Compte introuvable."},
      {"reset unknown",
       {{"op", "resetCashier"}, {"login", "inconnu"}, {"password", "nouveau-secret"}},
       "Compte introuvable."},
      {"unknown action", {{"op", "renameCashier"}, {"login", "caisse1"}}, "Action inconnue."},
      {"login checked before the action", {{"op", "renameCashier"}, {"login", "x"}}, kLoginRefusal},
  };
  // Straight to the handler: the router sends it only the five account ops, so an unknown
  // action can reach it only from another caller.
  const std::string hash = owner_hash();
  // Taken after the creation, so the comparison covers the refused calls alone.
  const std::string before = dump_tables();
  for (const Case& c : cases) {
    try {
      handle_accounts_op(conn(), c.payload, kOwnerName, hash);
      // Reached only if the handler did not throw. Without it an accepted change would pass the
      // catch block unnoticed.
      ADD_FAILURE() << c.name << " accepted";
    } catch (const Refusal& e) {
      EXPECT_STREQ(e.what(), c.refusal) << c.name;
    }
    EXPECT_EQ(dump_tables(), before) << c.name;
  }
}

TEST_F(AccountsTest, DamagedOwnerHashRefusesPasswordChanges) {
  create("caisse1", "Caisse 1");
  try {
    // A new password must differ from the owner's, which is tested against the owner's hash. With
    // a hash that cannot be read the question has no answer, so the change is refused instead of
    // let through.
    handle_accounts_op(
        conn(), {{"op", "resetCashier"}, {"login", "caisse1"}, {"password", "nouveau-secret"}},
        kOwnerName, "pas-un-hachage");
    ADD_FAILURE() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Profil invalide");
  }
}

// One session serves the device: a disabling that reaches it (from the owner's device, say)
// is what ends a cashier at work, so the change goes straight to the handler here.
TEST_F(AccountsTest, DisablingEndsTheSessionAndEnablingDoesNotReviveIt) {
  create("caisse1", "Caisse 1");
  const std::string hash = owner_hash();
  const std::string key = cashier_key("caisse1", kCashierPassword);
  ASSERT_NE(key, "");
  // Shows that the key works first, so the locked answer below can be put down to the disabling.
  EXPECT_TRUE(run({{"op", "state"}, {"key", key}}).contains("products"));

  handle_accounts_op(conn(), {{"op", "disableCashier"}, {"login", "caisse1"}}, kOwnerName, hash);
  EXPECT_EQ(run({{"op", "state"}, {"key", key}}), (json{{"locked", true}}));
  handle_accounts_op(conn(), {{"op", "enableCashier"}, {"login", "caisse1"}}, kOwnerName, hash);
  // The old key stays dead once the account is enabled again; the cashier has to log in anew.
  EXPECT_EQ(run({{"op", "state"}, {"key", key}}), (json{{"locked", true}}));

  // A second, live session is needed to show that a reset ends one too.
  const std::string again = cashier_key("caisse1", kCashierPassword);
  ASSERT_NE(again, "");
  handle_accounts_op(conn(),
                     {{"op", "resetCashier"}, {"login", "caisse1"}, {"password", "nouveau-secret"}},
                     kOwnerName, hash);
  EXPECT_EQ(run({{"op", "state"}, {"key", again}}), (json{{"locked", true}}));
}

}  // namespace
}  // namespace kuv::testing
