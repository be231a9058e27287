/*
 * Drives the two halves of a device approval, the request and the poll, against a fake cloud, and
 * checks both what is sent and what the device holds afterwards. A test sets the answer for a path
 * on cloud_, then calls request() or poll(), which work through service_ and shared_. The request
 * reserves an id, a candidate token and the new password; the poll sends the first two and, on an
 * approved answer, binds a profile and opens a session. The service keeps that reservation between
 * calls, so a poll reaches the cloud only after a request.
 */
#include "unified/approval.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "stock/clock.hpp"
#include "stock/db.hpp"
#include "stock/password.hpp"
#include "stock/router.hpp"
#include "support/shop_fixture.hpp"
#include "unified/binding.hpp"
#include "unified/fake_cloud.hpp"
#include "unified/profiles.hpp"
#include "unified/requests.hpp"
#include "unified/service.hpp"
#include "unified/sync_db.hpp"

namespace kuv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kNewPassword = "nouveau-secret-1";
// The refusal of a poll when nothing is reserved. Tests pair it with an unchanged call count to
// show that the poll stopped on the device.
constexpr const char* kNoRequest = "Aucune demande d’approbation en cours.";

// The code and the delay are fixed, so tests vary just the two values that a later poll has to
// send back.
json request_answer(const std::string& id, const std::string& token) {
  return json{
      {"approvalId", id}, {"candidateToken", token}, {"verifyCode", "4821"}, {"expiresIn", 600}};
}

// A complete approval for the owner of shop-1. Tests change or erase single members of a copy, so
// a different outcome can be put down to that member. It holds no device token, because the one to
// bind was reserved at the request.
json approved_answer() {
  return json{{"status", "approved"}, {"shopId", "shop-1"},        {"role", "owner"},
              {"login", "owner"},     {"phone", "770000000"},      {"deviceId", "dev-2"},
              {"ownerName", "Awa"},   {"shopName", "Boutique Awa"}};
}

// Turns a thrown refusal into its text. A run that throws nothing gives "accepted", which is none
// of the expected refusals, so a missing refusal shows as a failed comparison.
std::string refusal_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "accepted";
}

// A device that has just started: the active profile of a fresh data root is open, with no
// session and no account.
class ApprovalTest : public ::testing::Test {
 protected:
  ApprovalTest() {
    // The members are built before this body runs, so service_ exists already when the manual
    // clock is put in; the store is opened after that.
    install_clock(&clock_);
    shared_.local = Local::open(unified::open_active_profile(root_.path()));
  }
  // A destructor's body runs before its members are destroyed, so the clock is taken out while
  // clock_ still exists.
  ~ApprovalTest() override { install_clock(nullptr); }

  json request(const json& payload) {
    return unified::request_approval(*service_, shared_, "", payload);
  }
  // A request with the new password that the service answers with this id and token.
  void request_with(const std::string& id, const std::string& token,
                    const std::string& password = kNewPassword) {
    // The answer has to be in place before the request goes out, since request() returns only once
    // the service has been asked.
    cloud_.answer("/approval/request", 200, request_answer(id, token));
    request({{"op", "requestApproval"}, {"phone", "770000000"}, {"newPassword", password}});
  }
  std::string request_refusal(const json& payload) {
    return refusal_of([&] { request(payload); });
  }

  json poll() { return unified::poll_approval(*service_, shared_, "", {{"op", "pollApproval"}}); }
  std::string poll_refusal() {
    return refusal_of([&] { poll(); });
  }

  // The body of the last poll the service received.
  json last_poll_body() {
    auto polls = cloud_.calls_to("/approval/poll");
    // With no poll received this is a null value, which equals none of the expected bodies, and
    // back() is not called on an empty list.
    return polls.empty() ? json() : polls.back().body_json();
  }

  // Looks up the active profile on each call, so after a binding it reads the newly selected
  // folder. "none" stands for a missing account row. The column is pasted into the SQL and can't
  // be bound as a parameter.
  std::string account_column(const char* column) {
    db::Connection sync = unified::open_sync_db(unified::open_active_profile(root_.path()));
    db::Statement st = sync.prepare(std::string("SELECT ") + column + " FROM account WHERE id=1");
    return st.step() ? st.text(0) : "none";
  }

  // Reads the store that shared_ holds now, so after a binding this is the new profile's owner. A
  // missing owner row gives kInvalidHash, which stays distinct from both a match and a mismatch.
  PasswordCheck check_owner_password(const std::string& password) {
    db::Statement st = shared_.local.store->db.prepare("SELECT hash FROM owner");
    if (!st.step()) return PasswordCheck::kInvalidHash;
    return verify_password(st.text(0), password);
  }

  // The order of these members matters: service_ is built from root_ and cloud_, which must stand
  // above it. Destruction runs the other way, so shared_ goes before the folder its store lies in.
  TempFolder root_;
  ManualClock clock_;
  FakeCloud cloud_;
  std::shared_ptr<unified::UnifiedService> service_ =
      unified::UnifiedService::create(root_.path(), cloud_.base_url());
  SharedLocal shared_;
};

TEST_F(ApprovalTest, APollBeforeAnyRequestIsRefusedWithoutAsking) {
  EXPECT_EQ(poll_refusal(), kNoRequest);
  EXPECT_TRUE(cloud_.calls().empty());
}

TEST_F(ApprovalTest, TheRequestGoesWithoutCredentialAndAnswersItsThreeMembers) {
  cloud_.answer("/approval/request", 200, request_answer("ap-1", "cand-1"));
  const json answer = request({{"op", "requestApproval"},
                               {"phone", "+221 77 000 00 00"},
                               {"newPassword", kNewPassword},
                               {"deviceLabel", "Caisse 2"}});

  // The candidate token stays on the device.
  EXPECT_EQ(answer, json({{"approvalId", "ap-1"}, {"verifyCode", "4821"}, {"expiresIn", 600}}));
  const auto calls = cloud_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].raw_path, "/v2/approval/request");
  // The device has no account row yet, so there is no token to send, unlike the sync call of the
  // cashier test further down.
  EXPECT_EQ(calls[0].authorization, std::nullopt);
  EXPECT_EQ(calls[0].content_type, "application/json");
  // Compared as raw text, so the order of members counts: nlohmann's json sorts its keys, which
  // puts deviceLabel first and phone last. The op member is not passed on, and the phone keeps its
  // plus sign and blanks.
  EXPECT_EQ(calls[0].body, R"({"deviceLabel":"Caisse 2","newPassword":"nouveau-secret-1",)"
                           R"("phone":"+221 77 000 00 00"})");
}

// Phone and label are passed on with the JSON type they came in and become null when absent. The
// password is treated otherwise: absent, null or numeric, it goes out as an empty text. So 12345
// is sent as "", while the phone 770000000 stays a number.
TEST_F(ApprovalTest, TheRequestBodyTakesThePayloadValuesAsTheyAre) {
  struct Case {
    const char* name;
    json payload;
    json body;
  };
  const Case cases[] = {
      {"nothing given",
       {{"op", "requestApproval"}},
       {{"phone", nullptr}, {"newPassword", ""}, {"deviceLabel", nullptr}}},
      {"a phone as a number, a password as a number",
       {{"phone", 770000000}, {"newPassword", 12345}, {"deviceLabel", "Caisse"}},
       {{"phone", 770000000}, {"newPassword", ""}, {"deviceLabel", "Caisse"}}},
      {"a label as an object, a null password",
       {{"phone", "770000000"}, {"newPassword", nullptr}, {"deviceLabel", {{"nom", "Caisse"}}}},
       {{"phone", "770000000"}, {"newPassword", ""}, {"deviceLabel", {{"nom", "Caisse"}}}}},
  };
  // One answer serves all the requests of the loop, since it stays set for its path.
  cloud_.answer("/approval/request", 200, request_answer("ap-1", "cand-1"));
  for (const auto& c : cases) {
    request(c.payload);
    EXPECT_EQ(cloud_.calls().back().body_json(), c.body) << c.name;
  }
}

// The members shown to the page keep the type the service gave, so 42 stays 42, and missing ones
// become null. The id and token kept for polling have to be texts: the same 42, or a token given
// as a list, is kept as "".
TEST_F(ApprovalTest, TheServiceAnswerIsReadWithoutTrust) {
  // One service answer is followed to two places: page_answer is what the caller of the request
  // gets, poll_body what the next poll sends.
  struct Case {
    const char* name;
    json service_answer;
    json page_answer;
    json poll_body;
  };
  const json nulls = {{"approvalId", nullptr}, {"verifyCode", nullptr}, {"expiresIn", nullptr}};
  // An unusable answer still leaves a reservation, with empty texts in it. The next poll therefore
  // goes out and is not refused on the device.
  const json empty_ids = {{"approvalId", ""}, {"candidateToken", ""}};
  const Case cases[] = {
      {"complete",
       request_answer("ap-1", "cand-1"),
       {{"approvalId", "ap-1"}, {"verifyCode", "4821"}, {"expiresIn", 600}},
       {{"approvalId", "ap-1"}, {"candidateToken", "cand-1"}}},
      {"an empty object", json::object(), nulls, empty_ids},
      {"members of other types",
       {{"approvalId", 42}, {"candidateToken", {"x"}}, {"verifyCode", 4821}, {"expiresIn", "10"}},
       {{"approvalId", 42}, {"verifyCode", 4821}, {"expiresIn", "10"}},
       empty_ids},
      {"an array", json::array({1, 2}), nulls, empty_ids},
      {"a bare text", "ap-1", nulls, empty_ids},
  };
  cloud_.answer("/approval/poll", 200, {{"status", "pending"}});
  for (const auto& c : cases) {
    cloud_.answer("/approval/request", 200, c.service_answer);
    EXPECT_EQ(request({{"op", "requestApproval"}}), c.page_answer) << c.name;
    EXPECT_EQ(poll(), json({{"status", "pending"}})) << c.name;
    EXPECT_EQ(last_poll_body(), c.poll_body) << c.name;
  }
}

// A request that is refused, unreadable or never sent must not touch the reservation; otherwise an
// approval already under way could no longer be collected.
TEST_F(ApprovalTest, AFailedRequestLeavesTheEarlierOneInPlace) {
  struct Case {
    const char* name;
    int status;
    std::string raw_body;
    bool offline;
    const char* expected;
  };
  // The service's error is shown when it is a text; 12, null, {} and [] lead to the fixed sentence
  // instead. A 200 whose body does not parse gets a text of its own, as does a missing network.
  const Case cases[] = {
      {"refusal with a text", 409, R"({"error":"Numéro inconnu."})", false, "Numéro inconnu."},
      {"refusal without error", 400, "{}", false, "Demande impossible."},
      {"error that is a number", 500, R"({"error":12})", false, "Demande impossible."},
      {"error that is null", 404, R"({"error":null})", false, "Demande impossible."},
      {"refusal that is an array", 403, "[]", false, "Demande impossible."},
      {"empty answer", 200, "", false, "Réponse serveur illisible."},
      {"answer that is not JSON", 200, "<html></html>", false, "Réponse serveur illisible."},
      {"no network", 200, "{}", true, "Connexion Internet indisponible."},
  };
  request_with("ap-1", "cand-1");
  cloud_.answer("/approval/poll", 200, {{"status", "pending"}});
  for (const auto& c : cases) {
    cloud_.answer_raw("/approval/request", c.status, c.raw_body);
    cloud_.set_offline(c.offline);
    EXPECT_EQ(request_refusal({{"op", "requestApproval"}, {"newPassword", "autre-secret-9"}}),
              c.expected)
        << c.name;
    // The network is restored before the poll, which has to reach the fake cloud to show which id
    // and token are still held.
    cloud_.set_offline(false);
    poll();
    EXPECT_EQ(last_poll_body(), json({{"approvalId", "ap-1"}, {"candidateToken", "cand-1"}}))
        << c.name;
  }
}

// The reservation is a single slot, not a queue: id, token and password are replaced together. The
// approval must therefore store cand-2 and the second password, and the first password must no
// longer match.
TEST_F(ApprovalTest, ASecondRequestReplacesTheFirst) {
  request_with("ap-1", "cand-1", "premier-secret-1");
  request_with("ap-2", "cand-2", "second-secret-2");

  cloud_.answer("/approval/poll", 200, {{"status", "pending"}});
  poll();
  EXPECT_EQ(last_poll_body(), json({{"approvalId", "ap-2"}, {"candidateToken", "cand-2"}}));

  // The pending answer before this left the reservation in place, so the same request can be
  // polled again and approved now.
  cloud_.answer("/approval/poll", 200, approved_answer());
  poll();
  EXPECT_EQ(unified::open_device_token(account_column("device_token")), "cand-2");
  EXPECT_EQ(check_owner_password("second-secret-2"), PasswordCheck::kMatch);
  EXPECT_EQ(check_owner_password("premier-secret-1"), PasswordCheck::kMismatch);
}

// Below 400 the exact text "approved" is what counts; every shape listed here is answered as plain
// pending, whatever else the service said. Status 399 with an error text marks the edge: one more
// and the request would end.
TEST_F(ApprovalTest, AnAnswerBelow400ThatIsNoApprovalKeepsPolling) {
  struct Case {
    const char* name;
    int status;
    json answer;
  };
  json approved_in_capitals = approved_answer();
  // The answer is complete apart from the capitals, so the comparison of the status is the one
  // thing that can hold back the binding.
  approved_in_capitals["status"] = "APPROVED";
  const Case cases[] = {
      {"pending", 200, {{"status", "pending"}}},
      {"refused, said with a success status", 200, {{"status", "refused"}}},
      {"approved in capitals", 200, approved_in_capitals},
      {"approved with a blank", 200, {{"status", "approved "}}},
      {"status that is not a text", 200, {{"status", true}}},
      {"no status", 200, json::object()},
      {"an array", 200, json::array({"approved"})},
      {"a bare text", 200, "approved"},
      {"another success status", 202, {{"status", "refused"}}},
      {"the last status below 400", 399, {{"error", "Demande refusée."}}},
  };
  // One request serves all the cases. If a case dropped the reservation, the next poll() would
  // throw and fail the test.
  request_with("ap-1", "cand-1");
  for (const auto& c : cases) {
    cloud_.answer("/approval/poll", c.status, c.answer);
    EXPECT_EQ(poll(), json({{"status", "pending"}})) << c.name;
    EXPECT_EQ(last_poll_body(), json({{"approvalId", "ap-1"}, {"candidateToken", "cand-1"}}))
        << c.name;
  }
  EXPECT_EQ(account_column("device_token"), "none");
  EXPECT_TRUE(shared_.local.session.key.empty());
}

// From 400 up the status decides and the body supplies just the text, so even a complete approval
// sent with 400 ends the request. That holds for a 500 too: after it a new request is needed.
TEST_F(ApprovalTest, AnAnswerAbove399EndsTheRequest) {
  struct Case {
    const char* name;
    int status;
    json answer;
    const char* expected;
  };
  const Case cases[] = {
      {"expired, with a text", 410, {{"error", "Demande expirée."}}, "Demande expirée."},
      {"refused, without error", 403, json::object(), "Demande refusée ou expirée."},
      {"error that is a number", 404, {{"error", 7}}, "Demande refusée ou expirée."},
      {"approved, but with a refusal status", 400, approved_answer(),
       "Demande refusée ou expirée."},
      {"server error", 500, {{"error", "Service en maintenance."}}, "Service en maintenance."},
  };
  for (const auto& c : cases) {
    // Each case needs its own request, because the case before has ended the last one.
    request_with("ap-1", "cand-1");
    cloud_.answer("/approval/poll", c.status, c.answer);
    EXPECT_EQ(poll_refusal(), c.expected) << c.name;
    // Counted after the refused poll, so an equal count further down proves that the second poll
    // sent nothing.
    const std::size_t sent = cloud_.calls().size();
    EXPECT_EQ(poll_refusal(), kNoRequest) << c.name;
    EXPECT_EQ(cloud_.calls().size(), sent) << c.name;
  }
  EXPECT_EQ(account_column("device_token"), "none");
}

// A lost connection or an unreadable body says nothing about the approval itself, so the
// reservation has to survive it. All failures run on one request, and the last poll still sends
// its id and token.
TEST_F(ApprovalTest, APollWithoutAnswerKeepsTheRequest) {
  struct Case {
    const char* name;
    bool offline;
    std::string raw_body;
    const char* expected;
  };
  const Case cases[] = {
      {"no network", true, "{}", "Connexion Internet indisponible."},
      {"empty answer", false, "", "Réponse serveur illisible."},
      {"answer that is not JSON", false, "approuvé", "Réponse serveur illisible."},
  };
  request_with("ap-1", "cand-1");
  for (const auto& c : cases) {
    cloud_.answer_raw("/approval/poll", 200, c.raw_body);
    cloud_.set_offline(c.offline);
    EXPECT_EQ(poll_refusal(), c.expected) << c.name;
    cloud_.set_offline(false);
  }
  cloud_.answer("/approval/poll", 200, {{"status", "pending"}});
  EXPECT_EQ(poll(), json({{"status", "pending"}}));
  EXPECT_EQ(last_poll_body(), json({{"approvalId", "ap-1"}, {"candidateToken", "cand-1"}}));
}

TEST_F(ApprovalTest, AnApprovalBindsWithTheReservedTokenAndOpensAnOwnerSession) {
  request_with("ap-1", "cand-1");
  json answer = approved_answer();
  // The answer offers a token of its own, which must have no effect: the account row is expected
  // to hold cand-1 from the request.
  answer["deviceToken"] = "jeton-de-la-reponse";
  cloud_.answer("/approval/poll", 200, answer);

  const json approved = poll();

  // Stops the test here if the key is missing, since reading an absent member of a const json is
  // undefined in nlohmann's library.
  ASSERT_TRUE(approved.contains("key"));
  // The key can't be known beforehand. Its length is checked, then it is put into the expected
  // object so that the comparison covers the whole answer.
  const std::string key = approved["key"];
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(approved, json({{"status", "approved"},
                            {"key", key},
                            {"role", "owner"},
                            {"login", "owner"},
                            {"name", "Awa"},
                            {"ownerName", "Awa"},
                            {"shopName", "Boutique Awa"},
                            {"phone", "770000000"}}));
  EXPECT_EQ(last_poll_body(), json({{"approvalId", "ap-1"}, {"candidateToken", "cand-1"}}));

  const fs::path active = unified::open_active_profile(root_.path());
  // The folder name follows from shop id, role and login, so this shows that the binding selected
  // the profile of that identity.
  EXPECT_EQ(active, root_.path() / "profiles" /
                        unified::profile_identity_digest("shop-1", "owner", "owner"));
  EXPECT_EQ(unified::open_device_token(account_column("device_token")), "cand-1");
  EXPECT_TRUE(unified::is_linked_online(active));
  // The open store has to move along with the selection, or the new session would go on working in
  // the start folder.
  EXPECT_EQ(shared_.local.store->folder, active);
  EXPECT_EQ(check_owner_password(kNewPassword), PasswordCheck::kMatch);
  // A real stock operation shows that the key opens a session on the store now held, not merely
  // that it looks right.
  EXPECT_TRUE(run_stock_op(shared_.local, {{"op", "state"}, {"key", key}}).contains("products"));

  // Success uses up the reservation as a refusal does.
  const std::size_t sent = cloud_.calls().size();
  EXPECT_EQ(poll_refusal(), kNoRequest);
  EXPECT_EQ(cloud_.calls().size(), sent);
}

// An approval moves a till from the cashier's profile to the owner's: the cashier's waiting
// sale is tried first, and the answer says it stays when the service did not take it.
TEST_F(ApprovalTest, AnApprovalLeavingWorkBehindSaysSo) {
  json cashier = cashier_session_answer("fatou");
  unified::bind_vault_to_profile(*service_, shared_, cashier, "cashier", "fatou", "caisse-secret-1",
                                 "tok-fatou");
  // The path is taken now, because the approval changes the active profile and the cashier's
  // outbox is read again at the end.
  const fs::path cashier_folder = unified::open_active_profile(root_.path());
  unified::open_sync_db(cashier_folder)
      .execute("INSERT INTO outbox(event_id,kind,payload) VALUES('pos:v1','checkout','{}')");
  // The attempt reaches the service and fails there, so the sale stays pending while the approval
  // itself goes through.
  cloud_.answer("/sync", 503, {{"error", "Service temporairement indisponible."}});
  request_with("appr-1", "cand-1");
  cloud_.answer("/approval/poll", 200, approved_answer());

  const json answer = poll();

  EXPECT_EQ(answer["status"], "approved");
  // The default turns a missing notice into a failed comparison instead of an exception.
  EXPECT_EQ(answer.value("notice", ""),
            "Des ventes de l’ancien profil attendent l’envoi : elles partiront à sa prochaine "
            "connexion.");
  // Guards front(), which is undefined on an empty list. The first sync call has to carry the
  // cashier's token, since the sale was made under that account.
  ASSERT_FALSE(cloud_.calls_to("/sync").empty());
  EXPECT_EQ(cloud_.calls_to("/sync").front().authorization, "Bearer tok-fatou");
  db::Connection sync = unified::open_sync_db(cashier_folder);
  EXPECT_EQ(unified::pending_count(sync), 1);
}

// The shop name falls back to the owner's name when it is absent or not a text. A single blank is
// a text and is kept, and the phone is answered with its blanks.
TEST_F(ApprovalTest, AnApprovedAnswerGivesTheNamesTheirDefaults) {
  struct Case {
    const char* name;
    json shop_name;  // null: the member is absent
    json phone;
    std::string expected_shop;
  };
  const Case cases[] = {
      {"no shop name", nullptr, "770000000", "Awa"},
      {"a shop name that is a number", 12, "770000000", "Awa"},
      {"a blank shop name, kept as given", " ", "770000000", " "},
      {"a phone with blanks, answered as given", "Chez Awa", "77 000 00 00", "Chez Awa"},
  };
  for (const auto& c : cases) {
    // Each approval uses up its request, hence a new one per case. The identity stays the same, so
    // from the second case on the profile being bound is already open.
    request_with("ap-1", "cand-1");
    json answer = approved_answer();
    // Erased first, so that a null in the table leaves the member out rather than sending it as
    // null.
    answer.erase("shopName");
    if (!c.shop_name.is_null()) answer["shopName"] = c.shop_name;
    answer["phone"] = c.phone;
    cloud_.answer("/approval/poll", 200, answer);
    const json approved = poll();
    EXPECT_EQ(approved["shopName"], c.expected_shop) << c.name;
    EXPECT_EQ(approved["name"], "Awa") << c.name;
    EXPECT_EQ(approved["phone"], c.phone) << c.name;
  }
}

// A binding refused by its own checks still uses up the approval, while the session, the open
// store and the active profile stay those of the start.
TEST_F(ApprovalTest, AnApprovalWhoseBindingFailsClearsTheRequestAndLeavesTheDevice) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string candidate_token;
    const char* expected;
  };
  const Case cases[] = {
      {"no device id", [](json& a) { a.erase("deviceId"); }, "cand-1",
       "Identité de connexion incohérente."},
      {"an empty phone", [](json& a) { a["phone"] = ""; }, "cand-1",
       "Identité de connexion incohérente."},
      {"a cashier's answer", [](json& a) { a["role"] = "cashier"; }, "cand-1",
       "Identité de connexion incohérente."},
      {"no token reserved at the request", [](json&) {}, "", "Identité de connexion incohérente."},
      {"no owner name", [](json& a) { a.erase("ownerName"); }, "cand-1", "Propriétaire manquante"},
      {"no shop id", [](json& a) { a.erase("shopId"); }, "cand-1", "Identité KUV POS incomplète."},
  };
  const fs::path start_folder = shared_.local.store->folder;
  for (const auto& c : cases) {
    // With an empty token here the poll answer itself is complete, and the binding fails on the
    // reserved token alone.
    request_with("ap-1", c.candidate_token);
    json answer = approved_answer();
    c.change(answer);
    cloud_.answer("/approval/poll", 200, answer);
    EXPECT_EQ(poll_refusal(), c.expected) << c.name;
    EXPECT_EQ(poll_refusal(), kNoRequest) << c.name;
    EXPECT_TRUE(shared_.local.session.key.empty()) << c.name;
    EXPECT_EQ(shared_.local.store->folder, start_folder) << c.name;
    EXPECT_EQ(unified::open_active_profile(root_.path()), root_.path()) << c.name;
  }
}

}  // namespace
}  // namespace kuv::testing
