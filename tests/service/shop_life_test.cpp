// The life of one shop through real HTTPS requests: registration, logins on other devices,
// a cashier pushed, invited and joined, device approvals, recovery and rotation of the code.

#include <algorithm>
#include <functional>
#include <regex>
#include <set>

#include "https_harness.hpp"
#include "stock/db.hpp"
#include "stock/password.hpp"

namespace kuv::cloud::testing {
namespace {

// Tests type these digits with spaces, without them and with dashes, so the spaces here matter:
// they let a login typed without spaces show which form the server gives back.
const char* const kPhone = "+221 77 000 11 22";
// Tests that call register_shop with the phone alone log in with this password afterwards, so it
// must stay equal to the one register_shop sends by default.
const char* const kPassword = "mot-de-passe-1";

// The pattern must cover the whole text, so 63 hex digits fail "[0-9a-f]{64}". A missing field or
// a number gives false instead of an exception from get.
bool matches(const json& value, const char* pattern) {
  return value.is_string() && std::regex_match(value.get<std::string>(), std::regex(pattern));
}

// Every text the service's file holds, to look for secrets that should be stored only hashed.
std::string every_stored_text(const std::filesystem::path& file) {
  // Read only, so that the scan cannot change what it inspects. If another connection holds a
  // lock, SQLite waits up to 5000 ms before reporting the file busy.
  db::Connection conn(file, db::OpenOptions{.read_only = true, .busy_timeout_ms = 5000});
  std::string all;
  std::vector<std::string> tables;
  {
    // The names come from the schema itself, so a table added later is scanned without a change
    // here. They are collected first, and the block ends this statement before the tables are
    // read.
    auto st = conn.query("SELECT name FROM sqlite_master WHERE type='table'");
    while (st.step()) tables.push_back(st.text(0));
  }
  for (const std::string& table : tables) {
    // SQL cannot bind a table name as a parameter, so it is written into the text; the double
    // quotes make SQLite read it as an identifier even if it is a keyword.
    auto st = conn.prepare("SELECT * FROM \"" + table + "\"");
    while (st.step()) {
      // The newline keeps values apart: without it, the end of one column and the start of the
      // next could together look like a secret.
      for (int c = 0; c < st.column_count(); ++c) all += st.text(c) + "\n";
    }
  }
  return all;
}

// Adds nothing to the fixture but gives the suite its name. Each test registers its own shop,
// nearly all under kPhone, so they rely on starting without the shop of an earlier test: a
// leftover would turn registration into a 409.
class ShopLifeTest : public ServiceTest {};

TEST_F(ShopLifeTest, RegistrationAnswersTheOwnerSessionAndARecoveryCode) {
  json owner = register_shop(kPhone);
  EXPECT_EQ(owner["role"], "owner");
  EXPECT_EQ(owner["login"], "owner");
  EXPECT_EQ(owner["phone"], kPhone);
  EXPECT_EQ(owner["ownerName"], "Awa");
  EXPECT_EQ(owner["userName"], "Awa");
  EXPECT_EQ(owner["shopName"], "Chez Awa");
  EXPECT_TRUE(matches(owner["shopId"], "[0-9a-f]{32}")) << owner;
  EXPECT_TRUE(matches(owner["deviceId"], "[0-9a-f]+")) << owner;
  EXPECT_TRUE(matches(owner["deviceToken"], "[0-9a-f]{64}")) << owner;
  // "KUVR" and four groups of a dash and four characters make 24 characters, with dashes at
  // indexes 4, 9, 14 and 19. The test of typed codes further down cuts the code by these
  // positions.
  EXPECT_TRUE(
      matches(owner["recoveryCode"], "KUVR-[A-Z0-9]{4}-[A-Z0-9]{4}-[A-Z0-9]{4}-[A-Z0-9]{4}"))
      << owner;

  // The same digits written another way name the same shop.
  Reply again = post("/register-shop", {{"phone", "+221770001122"},
                                        {"shopName", "Autre"},
                                        {"ownerName", "Binta"},
                                        {"password", kPassword},
                                        {"deviceLabel", "PC"}});
  // The shop name and the owner differ from the first registration, so the phone alone causes the
  // conflict. The right password does not turn the request into a login either.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["error"], "Ce numéro a déjà une boutique. Connectez-vous.");
}

// The order carries the proof: the same cashier login is refused before the invitation is joined
// and accepted after it, so joining is what gives the cashier a password.
TEST_F(ShopLifeTest, OwnerAndCashierReachTheShopFromOtherDevices) {
  json owner = register_shop(kPhone);

  json second = login_owner("+221770001122", kPassword, "Portable");
  EXPECT_EQ(second["shopId"], owner["shopId"]);
  EXPECT_EQ(second["phone"], kPhone) << "the phone as registered, not as typed";
  EXPECT_NE(second["deviceId"], owner["deviceId"]);
  EXPECT_NE(second["deviceToken"], owner["deviceToken"]);

  // The owner's device pushes a cashier without a password: known, but no login yet.
  Reply pushed =
      sync(owner, 0, json::array(), json::array({staff_update("caisse1", "Caisse 1", true)}));
  ASSERT_EQ(pushed.status, 200) << pushed.text;
  // The whole array is compared, so an extra field in a staff entry would fail here as well as a
  // wrong value.
  EXPECT_EQ(pushed.body["staff"],
            json::parse(R"([{"enabled":true,"login":"caisse1","name":"Caisse 1"}])"));
  json cashier_login{{"role", "cashier"},
                     {"phone", kPhone},
                     {"login", "caisse1"},
                     {"password", "caisse-pass-1"},
                     {"deviceLabel", "Téléphone"}};
  // A cashier without a password gets the same status as one who types a wrong password at the end
  // of this test.
  EXPECT_EQ(post("/login", cashier_login).status, 401);

  // The invitation is asked for with the second device's token, although the first device pushed
  // the cashier: staff belongs to the shop, not to the device that added it.
  Reply invite = post("/staff/invite", {{"login", "caisse1"}}, token(second));
  ASSERT_EQ(invite.status, 200) << invite.text;
  // A reference into invite.body, so invite must stay alive and unchanged while qr is in use.
  const json& qr = invite.body["qrPayload"];
  EXPECT_EQ(qr["kuv"], 1);
  EXPECT_EQ(qr["login"], "caisse1");
  EXPECT_EQ(qr["shop"], "Chez Awa");
  EXPECT_EQ(qr["phone"], kPhone);
  EXPECT_TRUE(matches(qr["code"], "[0-9a-f]{32}")) << qr;
  EXPECT_EQ(invite.body["expiresIn"], 600);

  // The body names neither shop, phone nor login. The code alone leads the server to them, which
  // the login and shopId in the answer confirm.
  json join{{"code", qr["code"]}, {"password", "caisse-pass-1"}, {"deviceLabel", "Téléphone"}};
  Reply joined = post("/staff/join", join);
  ASSERT_EQ(joined.status, 200) << joined.text;
  EXPECT_EQ(joined.body["role"], "cashier");
  EXPECT_EQ(joined.body["login"], "caisse1");
  EXPECT_EQ(joined.body["userName"], "Caisse 1");
  EXPECT_EQ(joined.body["ownerName"], "Awa");
  EXPECT_EQ(joined.body["shopId"], owner["shopId"]);

  // The very same body is sent again, so nothing but the spent code can explain the change from
  // 200 to 410.
  Reply reused = post("/staff/join", join);
  EXPECT_EQ(reused.status, 410);
  EXPECT_EQ(reused.body["error"], "Invitation expirée ou déjà utilisée.");

  Reply cashier = post("/login", cashier_login);
  ASSERT_EQ(cashier.status, 200) << cashier.text;
  EXPECT_EQ(cashier.body["login"], "caisse1");
  EXPECT_EQ(cashier.body["userName"], "Caisse 1");
  // A cashier's password is not the owner's, and the owner's is not the cashier's.
  cashier_login["password"] = kPassword;
  // This body differs from the one just accepted by its password alone, so the 401 comes from the
  // password and not from the phone or the login.
  EXPECT_EQ(post("/login", cashier_login).status, 401);
}

// Follows one request through its states: pending, decided by the owner, then collected by a poll.
// The new device has no session yet, so it proves itself with approvalId and candidateToken.
TEST_F(ShopLifeTest, AnApprovedDeviceBecomesAnOwnerDeviceWithTheNewPassword) {
  json owner = register_shop(kPhone);
  Reply request = post("/approval/request", {{"phone", "+221770001122"},
                                             {"newPassword", "nouveau-pass-1"},
                                             {"deviceLabel", "Nouvelle tablette"}});
  ASSERT_EQ(request.status, 200) << request.text;
  EXPECT_TRUE(matches(request.body["verifyCode"], "[0-9]{6}")) << request.text;
  EXPECT_TRUE(matches(request.body["candidateToken"], "[0-9a-f]{64}")) << request.text;
  EXPECT_EQ(request.body["expiresIn"], 600);
  json poll{{"approvalId", request.body["approvalId"]},
            {"candidateToken", request.body["candidateToken"]}};

  Reply pending = post("/approval/poll", poll);
  EXPECT_EQ(pending.status, 200);
  // Comparing the whole body shows that a waiting device learns its status and nothing else, such
  // as a shopId or a role.
  EXPECT_EQ(pending.body, json({{"status", "pending"}}));

  // The owner sees the request with its code, in the list and in the sync answer.
  Reply devices = get("/devices", token(owner));
  ASSERT_EQ(devices.status, 200) << devices.text;
  // An exact comparison again: the owner receives the id, the label and the code to compare with
  // the new device's screen, but not the candidateToken.
  EXPECT_EQ(devices.body["approvals"], json::array({{{"id", request.body["approvalId"]},
                                                     {"label", "Nouvelle tablette"},
                                                     {"verifyCode", request.body["verifyCode"]}}}));
  EXPECT_EQ(sync(owner, 0).body["pendingApprovals"], 1);

  Reply decided =
      post("/approval/decide",
           {{"approvalId", request.body["approvalId"]}, {"approve", true}, {"password", kPassword}},
           token(owner));
  ASSERT_EQ(decided.status, 200) << decided.text;
  EXPECT_EQ(decided.body, json::object());
  // The owner's token still gets a normal sync answer after the decision. The sign-out is checked
  // after the poll that collects the approval, so the two steps must not be swapped here.
  EXPECT_EQ(sync(owner, 0).body["pendingApprovals"], 0);

  Reply approved = post("/approval/poll", poll);
  ASSERT_EQ(approved.status, 200) << approved.text;
  EXPECT_EQ(approved.body["status"], "approved");
  EXPECT_EQ(approved.body["role"], "owner");
  EXPECT_EQ(approved.body["login"], "owner");
  // The device already holds its future token from the request, so the same poll can be answered
  // again without issuing another one.
  EXPECT_EQ(approved.body["deviceToken"], request.body["candidateToken"]);
  EXPECT_EQ(approved.body["shopId"], owner["shopId"]);
  EXPECT_EQ(sync(approved.body, 0).status, 200) << "the candidate token is a device token now";

  // An answer lost on its way is asked for again: the same device, nothing made twice.
  Reply repeated = post("/approval/poll", poll);
  EXPECT_EQ(repeated.status, 200);
  EXPECT_EQ(repeated.body["deviceId"], approved.body["deviceId"]);
  // The password changed: the owner's other devices, the approving one too, sign in again.
  EXPECT_EQ(sync(owner, 0).body["revoked"], true);
  // One device is left, the approved one. A count of 2 would mean that the repeated poll made a
  // second row or that the owner's first device was still listed.
  EXPECT_EQ(get("/devices", token(approved.body)).body["devices"].size(), 1u);

  Reply old_password =
      post("/login",
           {{"role", "owner"}, {"phone", kPhone}, {"password", kPassword}, {"deviceLabel", "PC"}});
  EXPECT_EQ(old_password.status, 401);
  login_owner(kPhone, "nouveau-pass-1");
}

// After a refusal the same request is seen from three sides: the device's poll, the owner's list
// and a second decision.
TEST_F(ShopLifeTest, ARefusedApprovalIsGoneForTheRequestingDevice) {
  json owner = register_shop(kPhone);
  Reply request =
      post("/approval/request",
           {{"phone", kPhone}, {"newPassword", "nouveau-pass-1"}, {"deviceLabel", "X"}});
  ASSERT_EQ(request.status, 200);
  Reply refused =
      post("/approval/decide", {{"approvalId", request.body["approvalId"]}, {"approve", false}},
           token(owner));
  EXPECT_EQ(refused.status, 200);

  json poll{{"approvalId", request.body["approvalId"]},
            {"candidateToken", request.body["candidateToken"]}};
  Reply gone = post("/approval/poll", poll);
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.body["error"], "Demande refusée ou expirée.");
  EXPECT_TRUE(get("/devices", token(owner)).body["approvals"].empty());
  // The refused request changed nothing: the old password still opens the shop.
  login_owner(kPhone, kPassword);

  // A decision can be taken once.
  Reply again =
      post("/approval/decide",
           {{"approvalId", request.body["approvalId"]}, {"approve", true}, {"password", kPassword}},
           token(owner));
  // The decision carries the right password, so the 404 can only concern the request, which no
  // longer accepts a decision.
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body["error"], "Demande introuvable ou expirée.");
}

// Three codes follow one another. The first is retired by being used and the second by rotation,
// so each refusal has a single cause.
TEST_F(ShopLifeTest, RecoveryReplacesThePasswordAndTheCodeAndRotationReplacesTheCodeAgain) {
  json owner = register_shop(kPhone);
  std::string first_code = owner["recoveryCode"];
  json recover{{"phone", "+221-77-000-11-22"},
               {"recoveryCode", first_code},
               {"newPassword", "recupere-pass-1"},
               {"deviceLabel", "PC"}};
  Reply recovered = post("/recover-password", recover);
  ASSERT_EQ(recovered.status, 200) << recovered.text;
  EXPECT_EQ(recovered.body["role"], "owner");
  EXPECT_EQ(recovered.body["shopId"], owner["shopId"]);
  std::string second_code = recovered.body["recoveryCode"];
  EXPECT_NE(second_code, first_code);
  login_owner(kPhone, "recupere-pass-1");

  // The phone and the new password are unchanged, so the refusal comes from the code. A spent
  // recovery code gives 401, where a spent invitation gives 410.
  Reply reused = post("/recover-password", recover);
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(reused.body["error"], "Code de récupération incorrect.");

  // Rotation takes the token and the password that the recovery has just set; the password used at
  // registration is no longer valid.
  Reply rotated =
      post("/recovery/rotate", {{"password", "recupere-pass-1"}}, token(recovered.body));
  ASSERT_EQ(rotated.status, 200) << rotated.text;
  std::string third_code = rotated.body["recoveryCode"];
  EXPECT_NE(third_code, second_code);
  // The second code was never used to recover, so its refusal can come from nothing but the
  // rotation.
  recover["recoveryCode"] = second_code;
  EXPECT_EQ(post("/recover-password", recover).status, 401) << "rotation retires the code";
  recover["recoveryCode"] = third_code;
  EXPECT_EQ(post("/recover-password", recover).status, 200);
}

// Four threads send the same code together. If checking a code and marking it used were separate
// steps without protection, two requests could both pass the check.
TEST_F(ShopLifeTest, AOneTimeCodeSentFromSeveralDevicesAtOnceWorksOnce) {
  json owner = register_shop(kPhone);
  ASSERT_EQ(sync(owner, 0, json::array(), json::array({staff_update("caisse1", "Caisse 1", true)}))
                .status,
            200);
  Reply invite = post("/staff/invite", {{"login", "caisse1"}}, token(owner));
  ASSERT_EQ(invite.status, 200);
  struct Case {
    const char* name;
    const char* path;
    json body;
    // Status expected by the devices that come too late; it differs between the two kinds of code.
    long refused;
  };
  // Both bodies are built before any request is sent. The recovery case runs first and changes the
  // owner's password, yet the invitation issued earlier must still let one cashier join.
  const Case cases[] = {
      {"recovery code",
       "/recover-password",
       {{"phone", kPhone},
        {"recoveryCode", owner["recoveryCode"]},
        {"newPassword", "recupere-pass-1"},
        {"deviceLabel", "PC"}},
       401},
      {"invitation code",
       "/staff/join",
       {{"code", invite.body["qrPayload"]["code"]},
        {"password", "caisse-pass-1"},
        {"deviceLabel", "Téléphone"}},
       410},
  };
  for (const Case& c : cases) {
    constexpr int kDevices = 4;
    // Sized in advance and never resized, so each thread can write its own element without a lock.
    std::vector<long> statuses(kDevices);
    std::vector<std::thread> devices;
    for (int i = 0; i < kDevices; ++i) {
      // i is captured by value because the loop goes on changing it while threads run; c and
      // statuses can be references because they outlive the joins below.
      devices.emplace_back([&, i] { statuses[i] = post(c.path, c.body).status; });
    }
    // The joins must come before the counts, which read what the threads write. A std::thread
    // destroyed while still joinable would also end the whole program.
    for (std::thread& device : devices) device.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1) << c.name;
    // One success and three refusals account for all four answers, so a server error or any other
    // status makes one of the two counts fail.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), c.refused), kDevices - 1) << c.name;
  }
}

TEST_F(ShopLifeTest, LogoutRevokesOnlyTheCallingDevice) {
  json owner = register_shop(kPhone);
  json other = login_owner(kPhone, kPassword);
  Reply out = post("/logout", json::object(), token(other));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, json::object());
  Reply after = sync(other, 0);
  EXPECT_EQ(after.status, 401);
  // The logged-out token is still recognised as a revoked one. A token replaced by a newer one is
  // answered differently, as the test of a linked device approved with a new password shows.
  EXPECT_EQ(after.body["revoked"], true);
  EXPECT_EQ(sync(owner, 0).status, 200);
}

TEST_F(ShopLifeTest, TheDeviceListShowsLiveDevicesWithTheCallerMarked) {
  json owner = register_shop(kPhone);
  // The clock moves between steps so that each time can be traced: the owner's device is last seen
  // at 1'700'000'000, the tablet logs in at +100 and asks for the list at +150.
  clock_.advance(100);
  json tablet = login_owner(kPhone, kPassword, "Tablette");
  json gone = login_owner(kPhone, kPassword, "Ancien");
  ASSERT_EQ(post("/logout", json::object(), token(gone)).status, 200);
  clock_.advance(50);

  Reply list = get("/devices", token(tablet));
  ASSERT_EQ(list.status, 200) << list.text;
  // Keyed by label, so the checks do not depend on the order of the answer. The size is asserted
  // first because by_label[...] would silently insert an empty entry for a missing device;
  // "Ancien", logged out, would make it 3.
  std::map<std::string, json> by_label;
  for (const json& device : list.body["devices"]) by_label[device["label"]] = device;
  ASSERT_EQ(by_label.size(), 2u) << list.text;
  EXPECT_EQ(by_label["PC Windows"]["current"], false);
  EXPECT_EQ(by_label["PC Windows"]["id"], owner["deviceId"]);
  EXPECT_EQ(by_label["PC Windows"]["role"], "owner");
  EXPECT_EQ(by_label["PC Windows"]["userName"], "Awa");
  EXPECT_EQ(by_label["PC Windows"]["lastSeen"], 1'700'000'000);
  EXPECT_EQ(by_label["Tablette"]["current"], true);
  EXPECT_EQ(by_label["Tablette"]["lastSeen"], 1'700'000'150) << "this request counts as seen";
}

TEST_F(ShopLifeTest, SecretsAreNeitherStoredInClearNorLogged) {
  json owner = register_shop(kPhone);
  json cashier = join_cashier(owner, "caisse1", "Caisse 1", "caisse-secret-1");
  // The invitation and the approval request are left open, so the file is read while both are
  // still waiting to be used.
  Reply invite = post("/staff/invite", {{"login", "caisse1"}}, token(owner));
  Reply request =
      post("/approval/request",
           {{"phone", kPhone}, {"newPassword", "approuve-secret-1"}, {"deviceLabel", "X"}});
  ASSERT_EQ(sync(owner, 0, json::array(),
                 json::array({staff_update("caisse2", "Caisse 2", true, "pousse-secret-1")}))
                .status,
            200);
  // Covers each way a secret enters the service: registration, joining, an approval request and a
  // staff push, plus the codes and tokens the server issues itself.
  std::vector<std::string> secrets = {kPassword,
                                      "caisse-secret-1",
                                      "approuve-secret-1",
                                      "pousse-secret-1",
                                      owner["recoveryCode"],
                                      token(owner),
                                      token(cashier),
                                      invite.body["qrPayload"]["code"],
                                      request.body["candidateToken"]};

  std::string stored = every_stored_text(folder_.path() / "cloud.sqlite3");
  for (const std::string& secret : secrets) {
    // A search inside the joined text also finds a secret embedded in a longer value, such as a
    // stored JSON body.
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret << " is stored in clear";
  }
  std::vector<std::string> lines = log_lines();
  // Without this check an empty log would pass the loop below without testing anything.
  EXPECT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    // The whole line must be method, path and status, as in "POST /v2/login 200". The path allows
    // no digits, capitals or question mark, so a phone number, an id or a query string would fail.
    EXPECT_TRUE(std::regex_match(line, std::regex("(GET|POST) /v2/[a-z/-]+ [0-9]{3}"))) << line;
    for (const std::string& secret : secrets) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

// The password begins and ends with a space, so trimming it anywhere between the request and the
// hash would change the result of a case.
TEST_F(ShopLifeTest, RotationAsksForTheOwnersPasswordAsTyped) {
  json owner = register_shop(kPhone, " mot de passe ");
  struct Case {
    const char* name;
    json body;
    int status;
  };
  // The accepted case comes last, so it also shows that three refusals leave the owner's session
  // and the right password usable.
  const Case cases[] = {
      {"no password", json::object(), 401},
      {"a wrong password", {{"password", "pas-le-bon-1"}}, 401},
      {"the password trimmed", {{"password", "mot de passe"}}, 401},
      {"the password as typed", {{"password", " mot de passe "}}, 200},
  };
  for (const Case& c : cases) {
    Reply r = post("/recovery/rotate", c.body, token(owner));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.text;
    if (c.status == 401) {
      // The body is the same whether the password is missing, wrong or trimmed, so the answer does
      // not tell which it was.
      EXPECT_EQ(r.body, json({{"error", "Mot de passe incorrect."}})) << c.name;
    } else {
      EXPECT_TRUE(matches(r.body["recoveryCode"], "KUVR(-[A-Z0-9]{4}){4}")) << c.name;
    }
  }
}

TEST_F(ShopLifeTest, ARecoveryCodeIsReadWithoutRegardToCaseDashesOrSpaces) {
  json owner = register_shop(kPhone);
  std::string code = owner["recoveryCode"];
  // Each recovery hands out the next code, typed the next way.
  const std::function<std::string(std::string)> typings[] = {
      [](std::string c) {
        // The lambda takes unsigned char because std::tolower is undefined for negative values,
        // which a plain char can hold.
        std::transform(c.begin(), c.end(), c.begin(),
                       [](unsigned char ch) { return std::tolower(ch); });
        return c;
      },
      [](std::string c) {
        c.erase(std::remove(c.begin(), c.end(), '-'), c.end());
        return c;
      },
      [](std::string c) {
        std::replace(c.begin(), c.end(), '-', ' ');
        return "  " + c + " ";
      },
      [](std::string c) { return c.substr(0, 9) + " - " + c.substr(10); },
  };
  // The last typing takes 9 characters, skips the dash at index 9 and puts " - " there:
  // KUVR-AB12-CD34-EF56-GH78 becomes KUVR-AB12 - CD34-EF56-GH78.
  for (const auto& typed : typings) {
    Reply r = post("/recover-password", {{"phone", kPhone},
                                         {"recoveryCode", typed(code)},
                                         {"newPassword", "recupere-pass-1"},
                                         {"deviceLabel", "PC"}});
    // Stops at the first failure, because the next round needs the code from this answer; the one
    // just typed is spent.
    ASSERT_EQ(r.status, 200) << typed(code) << ": " << r.text;
    code = r.body["recoveryCode"];
  }
}

// A device that sends its current token when it signs in keeps its deviceId and gets a new token.
// The cases below set the limits: the token must belong to the same shop and the same identity.
TEST_F(ShopLifeTest, ALinkedDeviceThatLogsInAgainKeepsOneRowAndOneToken) {
  json owner = register_shop(kPhone);
  json cashier = join_cashier(owner, "caisse1", "Caisse 1");
  json other_shop = register_shop("+223 66 55 44 33", "autre-pass-12");
  json login{
      {"role", "owner"}, {"phone", kPhone}, {"password", kPassword}, {"deviceLabel", "PC 2"}};

  json again = login;
  again["deviceToken"] = token(owner);
  Reply relogged = post("/login", again);
  ASSERT_EQ(relogged.status, 200) << relogged.text;
  EXPECT_EQ(relogged.body["deviceId"], owner["deviceId"]);
  EXPECT_NE(token(relogged.body), token(owner));
  EXPECT_EQ(sync(owner, 0).status, 401) << "the token it replaced is gone";
  Reply list = get("/devices", token(relogged.body));
  ASSERT_EQ(list.body["devices"].size(), 2u) << list.text << " (the owner's device and the till)";

  // A token of another identity or another shop, or no token at all, replaces nothing.
  struct Case {
    const char* name;
    // Held as json rather than a string so that one case can send a number.
    json token;
  };
  const Case cases[] = {
      {"the cashier's token", cashier["deviceToken"]},
      {"another shop's token", other_shop["deviceToken"]},
      {"an unknown token", std::string(64, 'a')},
      {"a token of the wrong type", 12},
  };
  for (const Case& c : cases) {
    json body = login;
    body["deviceToken"] = c.token;
    // An unusable deviceToken is ignored, not rejected: phone and password are right, so the login
    // succeeds as a new device.
    Reply r = post("/login", body);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.text;
    EXPECT_NE(r.body["deviceId"], owner["deviceId"]) << c.name;
  }
  // Both tokens were sent in the logins above. That they still sync shows that those logins did
  // not take over the devices they belong to.
  EXPECT_EQ(sync(cashier, 0).status, 200);
  EXPECT_EQ(sync(other_shop, 0).status, 200);

  // A cashier joining again on the same till keeps that till's row too.
  ASSERT_EQ(sync(relogged.body, 0, json::array(),
                 json::array({staff_update("caisse1", "Caisse 1", true)}))
                .status,
            200);
  // Made with the new token, since the owner's first one stopped working at the second login.
  Reply invite = post("/staff/invite", {{"login", "caisse1"}}, token(relogged.body));
  Reply rejoined = post("/staff/join", {{"code", invite.body["qrPayload"]["code"]},
                                        {"password", "caisse-pass-2"},
                                        {"deviceLabel", "Téléphone"},
                                        {"deviceToken", cashier["deviceToken"]}});
  ASSERT_EQ(rejoined.status, 200) << rejoined.text;
  // The till keeps its row although this join sets another password, and its former token stops
  // working.
  EXPECT_EQ(rejoined.body["deviceId"], cashier["deviceId"]);
  EXPECT_EQ(sync(cashier, 0).status, 401);

  // Logging out ends the device: neither its current token nor the one it replaced syncs.
  ASSERT_EQ(post("/logout", json::object(), token(relogged.body)).status, 200);
  EXPECT_EQ(sync(relogged.body, 0).status, 401);
  EXPECT_EQ(sync(owner, 0).status, 401);
}

TEST_F(ShopLifeTest, ApprovingARequestAsksForTheOwnersPasswordAsTyped) {
  // What a copied owner token alone could do: ask with a password of one's choosing, then
  // approve the request oneself.
  json owner = register_shop(kPhone, " mot de passe ");
  Reply request =
      post("/approval/request",
           {{"phone", kPhone}, {"newPassword", "choisi-par-moi"}, {"deviceLabel", "Intrus"}});
  ASSERT_EQ(request.status, 200) << request.text;
  json poll{{"approvalId", request.body["approvalId"]},
            {"candidateToken", request.body["candidateToken"]}};
  struct Case {
    const char* name;
    json password;
  };
  // The last case matters most: whoever sent the request knows the password it chose, so accepting
  // that one would let them approve themselves. The null case sends the field with no value
  // instead of leaving it out.
  const Case wrong[] = {
      {"no password", nullptr},
      {"a password that is not a text", 12},
      {"a wrong password", "pas-le-bon-1"},
      {"the password trimmed", "mot de passe"},
      {"the password the request chose", "choisi-par-moi"},
  };
  for (const Case& c : wrong) {
    Reply r = post(
        "/approval/decide",
        {{"approvalId", request.body["approvalId"]}, {"approve", true}, {"password", c.password}},
        token(owner));
    EXPECT_EQ(r.status, 401) << c.name << ": " << r.text;
    EXPECT_EQ(r.body, json({{"error", "Mot de passe incorrect."}})) << c.name;
    // Polling after each attempt shows that a failed approval neither grants the request nor ends
    // it, so it is still open for the right password below.
    EXPECT_EQ(post("/approval/poll", poll).body, json({{"status", "pending"}})) << c.name;
  }
  login_owner(kPhone, " mot de passe ");

  Reply approved = post("/approval/decide",
                        {{"approvalId", request.body["approvalId"]},
                         {"approve", true},
                         {"password", " mot de passe "}},
                        token(owner));
  EXPECT_EQ(approved.status, 200) << approved.text;
  EXPECT_EQ(post("/approval/poll", poll).body["status"], "approved");
}

TEST_F(ShopLifeTest, RefusingARequestNeedsNoPassword) {
  json owner = register_shop(kPhone);
  Reply request =
      post("/approval/request",
           {{"phone", kPhone}, {"newPassword", "nouveau-pass-1"}, {"deviceLabel", "X"}});
  ASSERT_EQ(request.status, 200) << request.text;
  // Read after the registration and the request, so that password checks made by those steps are
  // not counted against the refusal.
  const std::uint64_t checks = password_checks_run();
  Reply refused =
      post("/approval/decide", {{"approvalId", request.body["approvalId"]}, {"approve", false}},
           token(owner));
  EXPECT_EQ(refused.status, 200) << refused.text;
  // An unchanged count proves that no password was checked at all, which the 200 alone could not
  // show.
  EXPECT_EQ(password_checks_run(), checks);
}

// The laptop and the first PC are both owner devices. What sets them apart is the deviceToken sent
// with the recovery: the laptop keeps its row, while the PC is signed out.
TEST_F(ShopLifeTest, ARecoverySignsOutTheOwnersOtherDevicesButNotTheTills) {
  json owner = register_shop(kPhone);
  json laptop = login_owner(kPhone, kPassword, "Portable");
  json cashier = join_cashier(owner, "caisse1", "Caisse 1");
  Reply recovered = post("/recover-password", {{"phone", kPhone},
                                               {"recoveryCode", owner["recoveryCode"]},
                                               {"newPassword", "recupere-pass-1"},
                                               {"deviceLabel", "Portable"},
                                               {"deviceToken", laptop["deviceToken"]}});
  ASSERT_EQ(recovered.status, 200) << recovered.text;
  EXPECT_EQ(recovered.body["deviceId"], laptop["deviceId"])
      << "the device that recovers keeps its row";
  EXPECT_EQ(sync(recovered.body, 0).status, 200);
  EXPECT_EQ(sync(owner, 0).body["revoked"], true);
  EXPECT_EQ(sync(cashier, 0).status, 200);
}

TEST_F(ShopLifeTest, ALinkedDeviceApprovedWithANewPasswordKeepsItsRow) {
  json owner = register_shop(kPhone);
  json laptop = login_owner(kPhone, kPassword, "Portable");
  json cashier = join_cashier(owner, "caisse1", "Caisse 1");
  // The laptop's token goes with the request and not with the later poll, so the server has to
  // remember which row the approval will renew.
  Reply request = post("/approval/request", {{"phone", kPhone},
                                             {"newPassword", "nouveau-pass-1"},
                                             {"deviceLabel", "Portable"},
                                             {"deviceToken", laptop["deviceToken"]}});
  ASSERT_EQ(request.status, 200) << request.text;
  ASSERT_EQ(
      post("/approval/decide",
           {{"approvalId", request.body["approvalId"]}, {"approve", true}, {"password", kPassword}},
           token(owner))
          .status,
      200);
  Reply approved = post("/approval/poll", {{"approvalId", request.body["approvalId"]},
                                           {"candidateToken", request.body["candidateToken"]}});
  ASSERT_EQ(approved.status, 200) << approved.text;
  EXPECT_EQ(approved.body["deviceId"], laptop["deviceId"]);
  EXPECT_EQ(sync(approved.body, 0).status, 200);
  // The exact body has no "revoked" field: a replaced token is simply unknown, while the owner's
  // other device below is told that it was revoked.
  EXPECT_EQ(sync(laptop, 0).body, json({{"error", "Appareil non reconnu."}}))
      << "the token it held was replaced";
  EXPECT_EQ(sync(owner, 0).body["revoked"], true);
  EXPECT_EQ(sync(cashier, 0).status, 200);
}

TEST_F(ShopLifeTest, ARecoveryEndsEveryApprovalNotYetCollected) {
  json owner = register_shop(kPhone);
  json asked{{"phone", kPhone}, {"newPassword", "nouveau-pass-1"}, {"deviceLabel", "Tablette"}};
  // Two requests for the same shop, sent from two loopback addresses, are open together. One will
  // be approved but not collected and the other left undecided, the two states a recovery has to
  // end.
  Reply approved = post_from("127.0.0.2", "/approval/request", asked);
  Reply pending = post_from("127.0.0.3", "/approval/request", asked);
  ASSERT_EQ(approved.status, 200) << approved.text;
  ASSERT_EQ(pending.status, 200) << pending.text;
  ASSERT_EQ(
      post(
          "/approval/decide",
          {{"approvalId", approved.body["approvalId"]}, {"approve", true}, {"password", kPassword}},
          token(owner))
          .status,
      200);

  Reply recovered = post("/recover-password", {{"phone", kPhone},
                                               {"recoveryCode", owner["recoveryCode"]},
                                               {"newPassword", "recupere-pass-1"},
                                               {"deviceLabel", "PC"}});
  ASSERT_EQ(recovered.status, 200) << recovered.text;
  EXPECT_TRUE(get("/devices", token(recovered.body)).body["approvals"].empty());
  // Both requests must get the answer a refused one gets. If the approved one could still be
  // collected, its poll would set nouveau-pass-1 and sign out the device that has just recovered.
  for (const Reply* request : {&approved, &pending}) {
    Reply poll = post("/approval/poll", {{"approvalId", request->body["approvalId"]},
                                         {"candidateToken", request->body["candidateToken"]}});
    EXPECT_EQ(poll.status, 410) << poll.text;
    EXPECT_EQ(poll.body["error"], "Demande refusée ou expirée.");
  }
  // Nothing came through to sign the recovered device out or to change its password.
  EXPECT_EQ(sync(recovered.body, 0).status, 200);
  login_owner(kPhone, "recupere-pass-1");
}

}  // namespace
}  // namespace kuv::cloud::testing
