// The endpoints called as functions, with a manual clock: invitations and approvals live
// exactly 600 seconds.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/api.hpp"
#include "service/clock.hpp"
#include "service/store.hpp"
#include "support/shop_fixture.hpp"

namespace kuv::cloud {
namespace {

using nlohmann::json;

const char* const kPhone = "+221 77 000 11 22";

struct Answer {
  int status;
  json body;
};

// An answer that is not JSON makes json::parse throw, which fails the test at once, so the tests
// can index the body directly.
Answer parsed(const ApiReply& reply) {
  return Answer{reply.status, json::parse(reply.body)};
}

class ExpiryTest : public ::testing::Test {
 protected:
  // The shop is registered first because call_sync reads the token and the shop id from owner_.
  // The staff update then creates caisse1, the login that invite() names. EXPECT is used since
  // gtest's ASSERT macros cannot return from a constructor.
  ExpiryTest()
      : store_(open_sqlite_store(folder_.path() / "cloud.sqlite3")), ctx_{*store_, clock_} {
    Answer owner = parsed(register_shop(ctx_,
                                        {{"phone", kPhone},
                                         {"shopName", "Chez Awa"},
                                         {"ownerName", "Awa"},
                                         {"password", "mot-de-passe-1"},
                                         {"deviceLabel", "PC"}},
                                        "192.0.2.9"));
    EXPECT_EQ(owner.status, 200);
    owner_ = owner.body;
    Answer pushed = call_sync(
        0, json::array({{{"login", "caisse1"}, {"name", "Caisse 1"}, {"enabled", true}}}));
    EXPECT_EQ(pushed.status, 200);
  }

  std::string token() const { return owner_["deviceToken"].get<std::string>(); }

  // It pushes no events, so the tests use it to send staff changes or to read pendingApprovals.
  Answer call_sync(std::int64_t after, json staff = json::array()) {
    return parsed(sync(ctx_, token(),
                       {{"shopId", owner_["shopId"]},
                        {"role", "owner"},
                        {"login", "owner"},
                        {"after", after},
                        {"events", json::array()},
                        {"staffUpdates", std::move(staff)}}));
  }

  // The owner's decision to approve, with the password the owner holds at the time.
  Answer approve(const json& approval_id) {
    return parsed(decide_approval(
        ctx_, token(), {{"approvalId", approval_id}, {"approve", true}, {"password", password_}}));
  }

  Answer invite() { return parsed(invite_cashier(ctx_, token(), {{"login", "caisse1"}})); }

  Answer request(std::string_view source = "192.0.2.1") {
    return parsed(request_approval(
        ctx_, {{"phone", kPhone}, {"newPassword", "nouveau-pass-1"}, {"deviceLabel", "Tablette"}},
        source));
  }

  // The members stand in the order they depend on each other: store_ opens a file in folder_, and
  // ctx_ is built from store_ and clock_. Destruction runs backwards, so the store goes before the
  // folder that holds its file.
  kuv::testing::TempFolder folder_;
  ManualUnixClock clock_;
  std::unique_ptr<CloudStore> store_;
  ApiContext ctx_;
  json owner_;
  std::string password_ = "mot-de-passe-1";
};

TEST_F(ExpiryTest, AnInvitationIsUsableForSixHundredSeconds) {
  struct Case {
    const char* name;
    std::int64_t age;
    int status;
  };
  const Case cases[] = {
      {"at once", 0, 200},
      {"one second before its end", 599, 200},
      {"at its end", 600, 410},
      {"long after", 86'400, 410},
  };
  // Each round makes a new invitation, so its age is counted from that moment and earlier advances
  // do not add to it: 599 s is still accepted, 600 s is already too late.
  for (const Case& c : cases) {
    Answer invitation = invite();
    ASSERT_EQ(invitation.status, 200) << c.name;
    EXPECT_EQ(invitation.body["expiresIn"], 600) << c.name;
    clock_.advance(c.age);
    Answer joined = parsed(staff_join(ctx_,
                                      {{"code", invitation.body["qrPayload"]["code"]},
                                       {"password", "caisse-pass-1"},
                                       {"deviceLabel", "Téléphone"}},
                                      "192.0.2.3"));
    EXPECT_EQ(joined.status, c.status) << c.name << ": " << joined.body;
    if (c.status != 200) {
      EXPECT_EQ(joined.body["error"], "Invitation expirée ou déjà utilisée.") << c.name;
    }
  }
}

TEST_F(ExpiryTest, AnApprovalRequestLivesSixHundredSecondsUndecided) {
  Answer req = request();
  ASSERT_EQ(req.status, 200);
  // The id names the request and the candidate token shows who made it; the same pair is polled at
  // 599 and at 600 s.
  json poll{{"approvalId", req.body["approvalId"]}, {"candidateToken", req.body["candidateToken"]}};

  clock_.advance(599);
  EXPECT_EQ(parsed(poll_approval(ctx_, poll)).body, json({{"status", "pending"}}));
  EXPECT_EQ(call_sync(0).body["pendingApprovals"], 1);
  EXPECT_EQ(parsed(list_devices(ctx_, token())).body["approvals"].size(), 1u);

  // One more second makes the age 600. The poll, the count in a sync and the device list must all
  // drop the request at that same second.
  clock_.advance(1);
  Answer expired = parsed(poll_approval(ctx_, poll));
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(expired.body["error"], "Demande refusée ou expirée.");
  EXPECT_EQ(call_sync(0).body["pendingApprovals"], 0);
  EXPECT_TRUE(parsed(list_devices(ctx_, token())).body["approvals"].empty());
  // An expired request cannot be approved any more. The owner gets 404 where the waiting device
  // got 410.
  Answer late = approve(req.body["approvalId"]);
  EXPECT_EQ(late.status, 404);
  EXPECT_EQ(late.body["error"], "Demande introuvable ou expirée.");
}

TEST_F(ExpiryTest, AnApprovedRequestMustBeCollectedBeforeItsEnd) {
  struct Case {
    const char* name;
    std::int64_t poll_at;
    int status;
  };
  const Case cases[] = {
      {"collected in time", 599, 200},
      {"collected too late", 600, 410},
  };
  for (const Case& c : cases) {
    // 1000 s is longer than a request lives, so nothing from the round before is still waiting.
    clock_.advance(1000);
    Answer req = request();
    // The approval comes in the middle of the request's life and must not restart it. Counted from
    // the approval, 600 s would run to 900 s after the request and the late poll would succeed.
    clock_.advance(300);
    ASSERT_EQ(approve(req.body["approvalId"]).status, 200) << c.name;
    // poll_at counts from the request, of which 300 s have passed: 599 leaves 299 to advance, 600
    // leaves 300.
    clock_.advance(c.poll_at - 300);
    Answer polled = parsed(poll_approval(ctx_, {{"approvalId", req.body["approvalId"]},
                                                {"candidateToken", req.body["candidateToken"]}}));
    EXPECT_EQ(polled.status, c.status) << c.name << ": " << polled.body;
    // The approved device is the owner's one device now: it decides the next request.
    if (polled.status == 200) {
      owner_ = polled.body;
      password_ = "nouveau-pass-1";
    }
  }
}

TEST_F(ExpiryTest, APollMustCarryTheCandidateTokenOfItsRequest) {
  // The two requests come from different addresses because a second one from the same address
  // would replace the first.
  Answer first = request("192.0.2.1");
  Answer second = request("192.0.2.2");
  // Once approved, the request would hand a session to a correct poll, so each 410 below is due to
  // the wrong pair and not to a missing decision.
  ASSERT_EQ(approve(first.body["approvalId"]).status, 200);
  struct Case {
    const char* name;
    json id;
    json candidate;
  };
  const Case cases[] = {
      {"the other request's token", first.body["approvalId"], second.body["candidateToken"]},
      {"no token", first.body["approvalId"], ""},
      {"the owner's device token", first.body["approvalId"], owner_["deviceToken"]},
      {"an unknown id", "0123456789abcdef0123456789abcdef", first.body["candidateToken"]},
  };
  for (const Case& c : cases) {
    Answer polled =
        parsed(poll_approval(ctx_, {{"approvalId", c.id}, {"candidateToken", c.candidate}}));
    EXPECT_EQ(polled.status, 410) << c.name;
  }
  // The request itself is still there for the device that holds its token.
  EXPECT_EQ(parsed(poll_approval(ctx_, {{"approvalId", first.body["approvalId"]},
                                        {"candidateToken", first.body["candidateToken"]}}))
                .body["status"],
            "approved");
}

TEST_F(ExpiryTest, TheHttpEntryRoutesAndParsesLikeTheServer) {
  std::string body = json{
      {"phone", kPhone},
      {"role", "owner"},
      {"password", "mot-de-passe-1"},
      {"deviceLabel",
       "PC"}}.dump();
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string authorization;
    std::string body;
    int status;
  };
  // The login row and the row without a version send the same valid body, so the 404 is due to the
  // path alone. The scheme word is accepted in lower case too, but a bare token without it is
  // refused.
  const Case cases[] = {
      {"login", "POST", "/v2/login", "", body, 200},
      {"device list with a bearer token", "GET", "/v2/devices", "Bearer " + token(), "", 200},
      {"lower-case scheme", "GET", "/v2/devices", "bearer " + token(), "", 200},
      {"no scheme", "GET", "/v2/devices", token(), "", 401},
      {"path without its version", "POST", "/login", "", body, 404},
      {"not JSON", "POST", "/v2/login", "", "phone=1", 400},
  };
  for (const Case& c : cases) {
    ApiReply reply = handle_request(ctx_, c.method, c.path, c.authorization, c.body, "192.0.2.1");
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    // Errors must be JSON objects too, the 404 and the 400 included.
    EXPECT_TRUE(json::parse(reply.body).is_object()) << c.name;
  }
}

}  // namespace
}  // namespace kuv::cloud
