// What a device may reach: its own shop only, the owner's endpoints only from an owner device,
// logins that tell nothing about what was wrong, and a limit on guessing.

#include <algorithm>
#include <chrono>
#include <future>

#include "https_harness.hpp"
#include "service/credentials.hpp"
#include "stock/password.hpp"

namespace kuv::cloud::testing {
namespace {

const char* const kPhone = "+221 77 000 11 22";
const char* const kOtherPhone = "+223 66 55 44 33";
const char* const kPassword = "mot-de-passe-1";

// Two shops on one service: owner_ and cashier_ are devices of the first, stranger_ is the owner's
// device of the second. The cashier joins through the owner's session, so the owner has to be
// registered before.
class IsolationTest : public ServiceTest {
 protected:
  void SetUp() override {
    owner_ = register_shop(kPhone);
    cashier_ = join_cashier(owner_, "caisse1", "Caisse 1");
    stranger_ = register_shop(kOtherPhone, "autre-pass-12", "Binta", "Chez Binta");
  }

  json owner_;
  json cashier_;
  json stranger_;
};

TEST_F(IsolationTest, ADeviceOfAnotherShopCannotReadRevokeOrPushIntoIt) {
  Reply request =
      post("/approval/request",
           {{"phone", kPhone}, {"newPassword", "nouveau-pass-1"}, {"deviceLabel", "X"}});
  ASSERT_EQ(request.status, 200);
  // The approval and the event exist so that there is something to find: without them the empty
  // lists below would prove nothing.
  ASSERT_EQ(sync(owner_, 0, json::array({event("sale:mine")})).status, 200);

  // Speaking for the other shop in the body is refused.
  json body = sync_body(stranger_, 0, json::array({event("sale:intrus")}));
  // Only the shop id is swapped; the token, role and login stay the stranger's. The shop in the
  // body has to match the shop of the token, otherwise the answer is 403.
  body["shopId"] = owner_["shopId"];
  Reply pushed = post("/sync", body, token(stranger_));
  EXPECT_EQ(pushed.status, 403);

  // Its own stream holds none of the other shop's events, nor its staff or approvals.
  Reply own = sync(stranger_, 0, json::array({event("sale:theirs")}));
  ASSERT_EQ(own.status, 200);
  // A sync does not hand a device the event it pushes in the same call, so even sale:theirs is
  // absent from the answer.
  EXPECT_TRUE(own.body["events"].empty()) << own.text;
  EXPECT_TRUE(own.body["staff"].empty()) << own.text;
  EXPECT_EQ(own.body["pendingApprovals"], 0);
  Reply list = get("/devices", token(stranger_));
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["devices"].size(), 1u);
  EXPECT_TRUE(list.body["approvals"].empty());

  Reply revoke = post("/devices/revoke", {{"deviceId", owner_["deviceId"]}}, token(stranger_));
  // A device of another shop is answered as not found instead of forbidden, so the reply does not
  // reveal that the id is real.
  EXPECT_EQ(revoke.status, 404);
  EXPECT_EQ(revoke.body["error"], "Appareil introuvable.");
  // The password is the stranger's own correct one, so the 404 comes from the approval's shop and
  // not from a failed password check.
  Reply decide = post("/approval/decide",
                      {{"approvalId", request.body["approvalId"]},
                       {"approve", true},
                       {"password", "autre-pass-12"}},
                      token(stranger_));
  EXPECT_EQ(decide.status, 404);
  Reply invite = post("/staff/invite", {{"login", "caisse1"}}, token(stranger_));
  EXPECT_EQ(invite.status, 404);

  // The shop itself is untouched: its device works, its approval waits, its stream is its own.
  Reply mine = sync(cashier_, 0);
  ASSERT_EQ(mine.status, 200);
  // The cashier reads from 0 and sees one event: sale:intrus was refused and sale:theirs went to
  // the other shop's stream.
  ASSERT_EQ(mine.body["events"].size(), 1u);
  EXPECT_EQ(mine.body["events"][0]["eventId"], "sale:mine");
  EXPECT_EQ(sync(owner_, 0).body["pendingApprovals"], 1);
  EXPECT_EQ(post("/approval/poll", {{"approvalId", request.body["approvalId"]},
                                    {"candidateToken", request.body["candidateToken"]}})
                .body["status"],
            "pending");
}

TEST_F(IsolationTest, ACashierDeviceCannotCallTheOwnerEndpoints) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    json body;
  };
  // The decision names an id that does not exist and carries no password, yet 403 is expected: the
  // role is settled before the content of the body counts. The GET row has no body to send.
  const Case cases[] = {
      {"device list", "GET", "/devices", nullptr},
      {"revocation", "POST", "/devices/revoke", {{"allOthers", true}}},
      {"invitation", "POST", "/staff/invite", {{"login", "caisse1"}}},
      {"approval decision", "POST", "/approval/decide", {{"approvalId", "x"}, {"approve", true}}},
      {"recovery rotation", "POST", "/recovery/rotate", json::object()},
  };
  for (const Case& c : cases) {
    Reply r = std::string(c.method) == "GET" ? get(c.path, token(cashier_))
                                             : post(c.path, c.body, token(cashier_));
    EXPECT_EQ(r.status, 403) << c.name << ": " << r.text;
    EXPECT_EQ(r.body["error"], "Accès réservé à la propriétaire.") << c.name;
  }
  EXPECT_EQ(sync(owner_, 0).status, 200) << "the allOthers call revoked nothing";
}

TEST_F(IsolationTest, EveryWrongLoginGetsTheSameSentenceAndCostsOneHashCheck) {
  // staff_update leaves the password out when it is empty, so sansmdp exists with none, while
  // parti is given one.
  ASSERT_EQ(sync(owner_, 0, json::array(),
                 json::array({staff_update("sansmdp", "Sans", true),
                              staff_update("parti", "Parti", true, "parti-pass-1")}))
                .status,
            200);
  // parti is disabled after it got a password, so its login below offers the password it was given
  // and is refused because the account is disabled.
  ASSERT_EQ(
      sync(owner_, 0, json::array(), json::array({staff_update("parti", "Parti", false)})).status,
      200);
  struct Case {
    const char* name;
    const char* role;
    const char* phone;
    const char* login;
    const char* password;
  };
  const Case cases[] = {
      {"wrong owner password", "owner", kPhone, "owner", "pas-le-bon-1"},
      {"unknown phone", "owner", "+1 555 000 0000", "owner", kPassword},
      {"unknown cashier", "cashier", kPhone, "inconnu", "caisse-pass-1"},
      {"wrong cashier password", "cashier", kPhone, "caisse1", "pas-le-bon-1"},
      {"cashier without a password", "cashier", kPhone, "sansmdp", ""},
      {"disabled cashier", "cashier", kPhone, "parti", "parti-pass-1"},
      {"the owner's password for a cashier", "cashier", kPhone, "caisse1", kPassword},
  };
  for (const Case& c : cases) {
    // The service runs inside the test process, so its count of password checks can be read before
    // and after the request. Rows with no stored password to compare, such as the unknown phone,
    // must still cost one check.
    const std::uint64_t checks = password_checks_run();
    Reply r = post("/login", {{"role", c.role},
                              {"phone", c.phone},
                              {"login", c.login},
                              {"password", c.password},
                              {"deviceLabel", "X"}});
    EXPECT_EQ(r.status, 401) << c.name << ": " << r.text;
    EXPECT_EQ(r.body, json({{"error", "Identifiants incorrects."}})) << c.name;
    // The time of an answer must not tell an existing account from a missing one.
    EXPECT_EQ(password_checks_run() - checks, 1u) << c.name;
  }
}

TEST_F(IsolationTest, TheEleventhFailureWithinFifteenMinutesIsThrottled) {
  json wrong{
      {"role", "owner"}, {"phone", kPhone}, {"password", "pas-le-bon-1"}, {"deviceLabel", "X"}};
  json right = wrong;
  right["password"] = kPassword;
  // The failures fall at 0, 60 and so on up to 540 s, and the clock stands at 600 s when the loop
  // ends. Both spellings of the phone have to land in one count, otherwise each would reach just
  // five.
  for (int attempt = 1; attempt <= 10; ++attempt) {
    // Failures counted per phone, whichever way it is written.
    wrong["phone"] = attempt % 2 ? kPhone : "+221770001122";
    EXPECT_EQ(post("/login", wrong).status, 401) << "attempt " << attempt;
    clock_.advance(60);
  }
  // 600 s after the first failure: all ten still count, and the right password is not checked.
  Reply throttled = post("/login", right);
  EXPECT_EQ(throttled.status, 429);
  EXPECT_EQ(throttled.body["error"], "Trop d’essais. Réessayez dans quelques minutes.");
  EXPECT_EQ(post("/login", wrong).status, 429) << "a throttled attempt is not counted as checked";

  // Another phone and the recovery of this one have their own count.
  EXPECT_EQ(post("/login", {{"role", "owner"},
                            {"phone", kOtherPhone},
                            {"password", "autre-pass-12"},
                            {"deviceLabel", "X"}})
                .status,
            200);
  // The new password equals the old one, so the later logins with it stay valid. The recovery does
  // not clear the failed logins either: the next login is still refused.
  Reply recovery = post("/recover-password", {{"phone", kPhone},
                                              {"recoveryCode", owner_["recoveryCode"]},
                                              {"newPassword", kPassword},
                                              {"deviceLabel", "X"}});
  EXPECT_EQ(recovery.status, 200) << recovery.text;

  // The first failure leaves the 15-minute window at 900 s: one more try is allowed.
  clock_.advance(900 - 600 - 1);
  EXPECT_EQ(post("/login", right).status, 429);
  clock_.advance(1);
  // At 900 s nine failures remain, those from 60 to 540 s. The three refused tries since then were
  // not counted; with them the total would be twelve and this login would be refused.
  EXPECT_EQ(post("/login", right).status, 200);
}

TEST_F(IsolationTest, WrongRecoveryCodesAreThrottledLikeLogins) {
  json wrong{{"phone", kPhone},
             {"recoveryCode", "KUVR-AAAA-AAAA-AAAA-AAAA"},
             {"newPassword", "nouveau-pass-1"},
             {"deviceLabel", "X"}};
  for (int attempt = 1; attempt <= 10; ++attempt) {
    Reply r = post("/recover-password", wrong);
    EXPECT_EQ(r.status, 401) << "attempt " << attempt;
    EXPECT_EQ(r.body["error"], "Code de récupération incorrect.");
  }
  json right = wrong;
  right["recoveryCode"] = owner_["recoveryCode"];
  // The correct code is refused as well: the limit is applied before the code is checked.
  EXPECT_EQ(post("/recover-password", right).status, 429);
  // The unknown phone has a count of its own, so it is checked and answered 401 although the same
  // address has used up its tries for kPhone.
  const std::uint64_t checks = password_checks_run();
  Reply unknown = post("/recover-password", {{"phone", "+1 555 000 0000"},
                                             {"recoveryCode", owner_["recoveryCode"]},
                                             {"newPassword", "nouveau-pass-1"},
                                             {"deviceLabel", "X"}});
  EXPECT_EQ(unknown.status, 401) << "an unknown phone gets the same sentence as a wrong code";
  EXPECT_EQ(unknown.body["error"], "Code de récupération incorrect.");
  EXPECT_EQ(password_checks_run() - checks, 1u) << "and the same work";
}

TEST_F(IsolationTest, MissingAndUnknownTokensAreNotRecognised) {
  struct Case {
    const char* name;
    std::string token;
  };
  // An empty token makes the harness send no Authorization header. The last row offers the SHA-256
  // of a real token: a service that compared the text it receives directly with its stored digests
  // would accept it.
  const Case cases[] = {
      {"no token", ""},
      {"unknown token", std::string(64, 'a')},
      {"a text that is no token", "pas un jeton"},
      {"the digest the service keeps", sha256_hex(token(owner_))},
  };
  for (const Case& c : cases) {
    Reply r = post("/sync", sync_body(owner_, 0), c.token);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.body, json({{"error", "Appareil non reconnu."}})) << c.name;
  }
  // get() sends its token as a bearer header, so the exchange is made directly, with an empty
  // token and the full path including /v2. The token in the header is valid; the scheme alone is
  // wrong.
  Reply scheme = https_exchange(server_->port(), "GET", "/v2/devices", nullptr, "",
                                {"Authorization: Basic " + token(owner_)});
  EXPECT_EQ(scheme.status, 401) << "only a bearer token counts";
}

TEST_F(IsolationTest, ConcurrentWrongLoginsGetNoMoreChecksThanTheLimit) {
  // Three times the limit at once, and still under the connections one address may hold.
  constexpr int kAttempts = 30;
  // Sized before the threads start, so that each writes an element of its own and no lock is
  // needed.
  std::vector<long> statuses(kAttempts);
  std::vector<std::thread> attackers;
  for (int i = 0; i < kAttempts; ++i) {
    attackers.emplace_back([&, i] {
      statuses[i] = post("/login", {{"role", "owner"},
                                    {"phone", kPhone},
                                    {"password", "pas-le-bon-" + std::to_string(i)},
                                    {"deviceLabel", "X"}})
                        .status;
    });
  }
  for (std::thread& attacker : attackers) attacker.join();
  // Exactly ten, not at least ten. The service has eight threads, and if a try were counted after
  // its check, requests running side by side could read the same count and get past the limit.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 10) << "passwords checked";
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kAttempts - 10);
}

TEST_F(IsolationTest, AStrangerElsewhereSlowsTheShopsLoginsButCannotBlockThem) {
  json wrong{
      {"role", "owner"}, {"phone", kPhone}, {"password", "pas-le-bon-1"}, {"deviceLabel", "X"}};
  json right = wrong;
  right["password"] = kPassword;
  json cashier{{"role", "cashier"},
               {"phone", kPhone},
               {"login", "caisse1"},
               {"password", "caisse-pass-1"},
               {"deviceLabel", "X"}};
  // Ten failures from one address block that address only.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(post_from("127.0.0.2", "/login", wrong).status, 401);
  EXPECT_EQ(post_from("127.0.0.2", "/login", right).status, 429);
  EXPECT_EQ(post("/login", right).status, 200) << "the shop's own address is not blocked";
  EXPECT_EQ(post("/login", cashier).status, 200);
  EXPECT_EQ(clock_.paused_ms(), 0) << "ten failures slow nobody down";

  // Typos at one cashier's lock screen keep that login out, never the rest of the shop, which
  // shares the address.
  json typo = cashier;
  typo["password"] = "caisse-pass-2";
  for (int i = 0; i < 10; ++i) EXPECT_EQ(post("/login", typo).status, 401);
  // The address and the phone are the same as for the owner's login in the next line, which
  // passes: the count depends on the login as well.
  EXPECT_EQ(post("/login", cashier).status, 429);
  EXPECT_EQ(post("/login", right).status, 200);

  // Many addresses together slow every login of the phone, more with every failure.
  for (int source = 3; source <= 4; ++source) {
    for (int i = 0; i < 10; ++i) {
      post_from("127.0.0." + std::to_string(source), "/login", wrong);
    }
  }
  // paused_ms() is a running total, so the pause of one login is the difference between the
  // readings before and after it.
  const std::int64_t before = clock_.paused_ms();
  EXPECT_GT(before, 0);
  Reply slowed = post("/login", right);
  EXPECT_EQ(slowed.status, 200) << slowed.text;
  const std::int64_t first_pause = clock_.paused_ms() - before;
  EXPECT_GT(first_pause, 0);
  EXPECT_EQ(post_from("127.0.0.6", "/login", wrong).status, 401);
  const std::int64_t mark = clock_.paused_ms();
  EXPECT_EQ(post("/login", right).status, 200);
  EXPECT_GT(clock_.paused_ms() - mark, first_pause) << "the pause grows with the failures";
  // The recovery of the phone counts on its own.
  const std::int64_t recovery_mark = clock_.paused_ms();
  EXPECT_EQ(post("/recover-password", {{"phone", kPhone},
                                       {"recoveryCode", owner_["recoveryCode"]},
                                       {"newPassword", kPassword},
                                       {"deviceLabel", "X"}})
                .status,
            200);
  EXPECT_EQ(clock_.paused_ms(), recovery_mark);
}

TEST_F(IsolationTest, WrongRecoveryCodesFromOneAddressDoNotBlockAnother) {
  json wrong{{"phone", kPhone},
             {"recoveryCode", "KUVR-AAAA-AAAA-AAAA-AAAA"},
             {"newPassword", "nouveau-pass-1"},
             {"deviceLabel", "X"}};
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(post_from("127.0.0.2", "/recover-password", wrong).status, 401);
  json right = wrong;
  right["recoveryCode"] = owner_["recoveryCode"];
  // The refused try does not use up the code: it still works from the other address.
  EXPECT_EQ(post_from("127.0.0.2", "/recover-password", right).status, 429);
  EXPECT_EQ(post("/recover-password", right).status, 200);
}

TEST_F(IsolationTest, AStrangerAskingApprovalsCannotKeepTheOwnersOwnRequestOut) {
  const json request{{"phone", kPhone}, {"newPassword", "nouveau-pass-1"}, {"deviceLabel", "X"}};
  auto poll = [&](const Reply& asked) {
    return post("/approval/poll", {{"approvalId", asked.body["approvalId"]},
                                   {"candidateToken", asked.body["candidateToken"]}});
  };
  // One address asking again and again holds one line of the owner's list: each of its requests
  // replaces its last.
  Reply first = post_from("127.0.0.2", "/approval/request", request);
  ASSERT_EQ(first.status, 200) << first.text;
  Reply last = first;
  for (int i = 0; i < 8; ++i) {
    last = post_from("127.0.0.2", "/approval/request", request);
    ASSERT_EQ(last.status, 200) << i << ": " << last.text;
  }
  EXPECT_EQ(poll(first).status, 410) << "a replaced request is gone";
  EXPECT_EQ(poll(last).body, json({{"status", "pending"}}));
  // A few addresses together still leave the owner room.
  for (int source = 3; source <= 5; ++source) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(post_from("127.0.0." + std::to_string(source), "/approval/request", request).status,
                200);
    }
  }
  Reply own = post("/approval/request", request);
  ASSERT_EQ(own.status, 200) << own.text;
  json listed = get("/devices", token(owner_)).body["approvals"];
  // The eighteen earlier requests from four addresses leave four lines, and the owner's own
  // request makes five.
  EXPECT_EQ(listed.size(), 5u) << listed;
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                          [&](const json& a) { return a["id"] == own.body["approvalId"]; }));

  // The list stays short: one more address waits until a line is decided or expires.
  Reply sixth = post_from("127.0.0.6", "/approval/request", request);
  // Two kinds of refusal share 429 and are told apart by their sentence: here the list of five is
  // full, further down one address has asked too often.
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.body,
            json({{"error", "Trop de demandes d’approbation en attente. Réessayez plus tard."}}));
  // An address already listed may still ask again, only so often.
  EXPECT_EQ(post_from("127.0.0.2", "/approval/request", request).status, 200) << "its tenth";
  // Nine requests came before the list was full. The tenth replaced its address's own line and so
  // passed despite the full list; the eleventh goes over the limit on repeats.
  Reply eleventh = post_from("127.0.0.2", "/approval/request", request);
  EXPECT_EQ(eleventh.status, 429);
  EXPECT_EQ(eleventh.body["error"], "Trop d’essais. Réessayez dans quelques minutes.");
}

// A service with a single turn: a slowed login must give it back while it waits.
class OneTurnTest : public ServiceTest {
 protected:
  OneTurnTest() : ServiceTest([](ServerOptions& options) { options.threads = 1; }) {}
};

TEST_F(OneTurnTest, ASlowedLoginHoldsNoTurnWhileItWaits) {
  json owner = register_shop(kPhone);
  register_shop(kOtherPhone, "autre-pass-12", "Binta", "Chez Binta");
  json wrong{
      {"role", "owner"}, {"phone", kPhone}, {"password", "pas-le-bon-1"}, {"deviceLabel", "X"}};
  for (int source = 2; source <= 5; ++source) {
    for (int i = 0; i < 10; ++i) post_from("127.0.0." + std::to_string(source), "/login", wrong);
  }
  // While the next login of the phone waits, another shop's owner logs in.
  std::future<Reply> other;
  std::future_status during = std::future_status::deferred;
  // Set after the failures, because some of those logins may pause as well and would start the
  // other login too early.
  clock_.during_pause = [&] {
    if (other.valid()) return;
    other = std::async(std::launch::async, [&] {
      return post("/login", {{"role", "owner"},
                             {"phone", kOtherPhone},
                             {"password", "autre-pass-12"},
                             {"deviceLabel", "Y"}});
    });
    // If the paused login kept the only turn, the other login could not finish before this hook
    // returns. The wait is bounded so that such a standstill ends as a failed check after five
    // seconds instead of a hang.
    during = other.wait_for(std::chrono::seconds(5));
  };
  json right = wrong;
  right["password"] = kPassword;
  EXPECT_EQ(post("/login", right).status, 200);
  ASSERT_TRUE(other.valid()) << "the login was not slowed";
  EXPECT_EQ(during, std::future_status::ready) << "the other shop waited for the slowed login";
  EXPECT_EQ(other.get().status, 200);
  // The hook refers to local variables of this test, while clock_ belongs to the fixture and
  // outlives the test body.
  clock_.during_pause = nullptr;
}

}  // namespace
}  // namespace kuv::cloud::testing
