// /sync through real HTTPS requests: what one device pushes the others pull, once, in order,
// page by page, with the cursor only ever moving forward.

#include <set>

#include "https_harness.hpp"

namespace kuv::cloud::testing {
namespace {

// Drives the sync endpoint with several linked devices of a shop and checks what each one gets
// back. One call both pushes events and pulls those written by others, so most tests push from one
// session and then read through a different one, since a device is not sent its own events. The
// caller carries a cursor from reply to reply, and that number alone decides where its next pull
// resumes. Later fixtures start the service with small limits on stored bytes or on events per
// minute, to check that a refused push leaves nothing behind and that other shops go on.
const char* const kPhone = "+221 77 000 11 22";
const char* const kPassword = "mot-de-passe-1";

class SyncTest : public ServiceTest {
 protected:
  // The shop has to exist before the other two sessions can be made: the second owner device logs
  // in to it by phone, and the cashier joins through the owner's session. The result is two
  // devices sharing the login owner and one device with the login caisse1.
  void SetUp() override {
    owner_ = register_shop(kPhone);
    other_owner_ = login_owner(kPhone, kPassword, "Portable");
    cashier_ = join_cashier(owner_, "caisse1", "Caisse 1");
  }

  // Pushes `count` events named prefix-0.. in batches of 50; answers the last reply.
  Reply push_many(const json& session, const std::string& prefix, int count, std::int64_t& cursor) {
    // Every batch is sent with the cursor of the reply before it, and the caller's variable ends
    // on the last one. A count of 120 makes batches of 50, 50 and 20, with the numbering running
    // on from 0 to 119. A count of 0 sends nothing, leaves the cursor alone and returns a default
    // Reply.
    Reply last;
    for (int start = 0; start < count; start += 50) {
      json batch = json::array();
      for (int i = start; i < std::min(count, start + 50); ++i) {
        batch.push_back(event(prefix + "-" + std::to_string(i), {{"n", i}}));
      }
      last = sync(session, cursor, batch);
      EXPECT_EQ(last.status, 200) << last.text;
      cursor = last.body["cursor"].get<std::int64_t>();
    }
    return last;
  }

  // Pulls until `more` is false; answers every event id in the order received.
  std::vector<std::string> pull_all(const json& session, std::int64_t& cursor,
                                    std::vector<std::size_t>* pages = nullptr) {
    // Reading stops at the first reply that is not 200, or after 20 rounds, so a service that kept
    // answering more could not hang the test. The cursor is left at the last page read, so a later
    // call resumes from there. When pages is given, it receives the number of events of each page,
    // empty ones included.
    std::vector<std::string> ids;
    for (int round = 0; round < 20; ++round) {
      Reply r = sync(session, cursor);
      EXPECT_EQ(r.status, 200) << r.text;
      if (r.status != 200) break;
      std::int64_t next = r.body["cursor"].get<std::int64_t>();
      // An equal cursor is accepted, because a pull that finds nothing new has nowhere to move.
      EXPECT_GE(next, cursor) << "the cursor went back";
      cursor = next;
      for (const json& e : r.body["events"]) ids.push_back(e["eventId"]);
      if (pages) pages->push_back(r.body["events"].size());
      if (!r.body["more"].get<bool>()) break;
    }
    return ids;
  }

  json owner_;
  json other_owner_;
  json cashier_;
};

// Checks the push and the pull halves of one call together: the reply to a push carries what
// others wrote, leaves out the event just sent, and names each author from the pushing session.
TEST_F(SyncTest, EventsReachTheOtherDevicesWithTheirAuthorButNeverTheirOwn) {
  json payload = json::parse(R"({"lines":[{"qty":2,"sku":"RIZ"}],"total":5000,"note":"é ’"})");
  Reply pushed = sync(owner_, 0, json::array({event("sale:1", payload, 1234)}));
  ASSERT_EQ(pushed.status, 200) << pushed.text;
  EXPECT_TRUE(pushed.body["events"].empty()) << "its own event does not come back";
  // This push starts from cursor 0, so its own reply already brings the owner's sale. Its
  // timestamp, 99, is lower than the 1234 of the first sale, yet it is expected second below: the
  // stream follows the order of acceptance, not the devices' clocks.
  Reply cashier_push = sync(cashier_, 0, json::array({event("sale:2", {{"total", 10}}, 99)}));
  ASSERT_EQ(cashier_push.status, 200) << cashier_push.text;
  ASSERT_EQ(cashier_push.body["events"].size(), 1u);
  EXPECT_EQ(cashier_push.body["events"][0]["eventId"], "sale:1");

  Reply pulled = sync(other_owner_, 0);
  ASSERT_EQ(pulled.status, 200) << pulled.text;
  json expected = json::parse(R"json([
    {"eventId":"sale:1","kind":"checkout","ts":1234,"author":"Awa","login":"owner","role":"owner"},
    {"eventId":"sale:2","kind":"checkout","ts":99,"author":"Caisse 1 (@caisse1)","login":"caisse1",
     "role":"cashier"}
  ])json");
  // The payloads are compared with the very values that were pushed, so the nested lines and the
  // non-ASCII note must come back unchanged.
  expected[0]["payload"] = payload;
  expected[1]["payload"] = {{"total", 10}};
  EXPECT_EQ(pulled.body["events"], expected);
  EXPECT_EQ(pulled.body["more"], false);
  EXPECT_EQ(pulled.body["shopId"], owner_["shopId"]);
  EXPECT_EQ(pulled.body["role"], "owner");
  EXPECT_EQ(pulled.body["login"], "owner");
  EXPECT_EQ(pulled.body["shopName"], "Chez Awa");

  // Resuming from the cursor of its first push, the owner's device gets the cashier's later sale
  // and nothing else.
  Reply first_owner = sync(owner_, pushed.body["cursor"]);
  ASSERT_EQ(first_owner.body["events"].size(), 1u);
  EXPECT_EQ(first_owner.body["events"][0]["eventId"], "sale:2");
}

TEST_F(SyncTest, ARepeatedPushDoublesNothing) {
  json batch = json::array({event("sale:1"), event("sale:2")});
  Reply first = sync(owner_, 0, batch);
  ASSERT_EQ(first.status, 200);
  // The answer was lost: the same ids go again, from the same cursor, and once more later.
  Reply again = sync(owner_, 0, batch);
  ASSERT_EQ(again.status, 200);
  // An equal cursor shows that the repeated batch took no new place in the stream. The push that
  // follows mixes a stored id with a new one, and only sale:3 may be added.
  EXPECT_EQ(again.body["cursor"], first.body["cursor"]);
  ASSERT_EQ(
      sync(owner_, again.body["cursor"], json::array({event("sale:2"), event("sale:3")})).status,
      200);

  std::int64_t cursor = 0;
  EXPECT_EQ(pull_all(other_owner_, cursor),
            (std::vector<std::string>{"sale:1", "sale:2", "sale:3"}));
}

TEST_F(SyncTest, AnIdTakenFirstByAnotherLoginHidesNothing) {
  // The cashier guesses the id the owner's sale will take and pushes a harmless discard under it
  // first; each login's retry is still stored once.
  json forged = event("sale:panier-1", {{"request", "panier-1"}}, 1000, "discard");
  // Both events share one id but differ in login, kind and timestamp. Each is then pushed a second
  // time, so four accepted pushes must leave exactly two events.
  json real = event("sale:panier-1", {{"request", "panier-1"}}, 1001, "checkout");
  ASSERT_EQ(sync(cashier_, 0, json::array({forged})).status, 200);
  ASSERT_EQ(sync(owner_, 0, json::array({real})).status, 200);
  ASSERT_EQ(sync(cashier_, 0, json::array({forged})).status, 200);
  ASSERT_EQ(sync(owner_, 0, json::array({real})).status, 200);

  Reply pulled = sync(other_owner_, 0);
  ASSERT_EQ(pulled.status, 200) << pulled.text;
  std::vector<std::string> seen;
  for (const json& e : pulled.body["events"]) {
    // The id cannot tell the two events apart, so login and kind are recorded instead. A stream
    // that kept only the first taker of the id would show the discard and lose the owner's sale.
    seen.push_back(e["login"].get<std::string>() + " " + e["kind"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"caisse1 discard", "owner checkout"}));
}

TEST_F(SyncTest, ManyEventsArePulledInPagesWithMore) {
  std::int64_t owner_cursor = 0;
  push_many(owner_, "a", 120, owner_cursor);
  std::int64_t other_cursor = 0;
  push_many(other_owner_, "b", 100, other_cursor);

  // A newcomer gets all 220 in the order they were accepted, 200 at most at a time.
  json newcomer = login_owner(kPhone, kPassword, "Nouveau");
  std::int64_t cursor = 0;
  std::vector<std::size_t> pages;
  std::vector<std::string> ids = pull_all(newcomer, cursor, &pages);
  EXPECT_EQ(pages, (std::vector<std::size_t>{200, 20}));
  std::vector<std::string> expected;
  for (int i = 0; i < 120; ++i) expected.push_back("a-" + std::to_string(i));
  for (int i = 0; i < 100; ++i) expected.push_back("b-" + std::to_string(i));
  EXPECT_EQ(ids, expected);

  // The first owner device sees only the other's 100, and never its own 120.
  std::vector<std::string> seen_by_owner = pull_all(owner_, owner_cursor);
  // The owner's cursor already stands past its own 120 events after the pushes, so the expected
  // ids are the tail of the list from index 120, the b series.
  EXPECT_EQ(seen_by_owner, std::vector<std::string>(expected.begin() + 120, expected.end()));
  // Both devices end on the same cursor although one received 220 events and the other 100: the
  // cursor marks a place in the shop's stream, not a count of events delivered.
  EXPECT_EQ(owner_cursor, cursor);
}

TEST_F(SyncTest, OwnEventsArePassedOverForGoodAndTheCursorNeverGoesBack) {
  std::int64_t pushed_cursor = 0;
  // 230 is chosen above the page size of 200, so passing over them cannot be mistaken for skipping
  // a single page.
  push_many(owner_, "own", 230, pushed_cursor);
  std::int64_t cursor = 0;
  ASSERT_EQ(pull_all(cashier_, cursor).size(), 230u);
  EXPECT_EQ(pushed_cursor, cursor);
  // On the pushing device every event above `after` is its own: none comes, more is false and
  // the cursor lands past them all, even beyond one page.
  struct Case {
    const char* name;
    std::int64_t after;
    std::int64_t cursor;
  };
  // Each row gives the cursor sent and the one expected back. With an end of 230, the middle is
  // 115 and must still land on 230 in one reply. A cursor beyond the end comes back as it was
  // sent, since pulling it down to 230 would move it backwards.
  const Case cases[] = {
      {"from zero", 0, cursor},
      {"from the middle", cursor / 2, cursor},
      {"at the end", cursor, cursor},
      {"beyond the end", cursor + 1'000'000, cursor + 1'000'000},
  };
  for (const Case& c : cases) {
    Reply r = sync(owner_, c.after);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.text;
    EXPECT_TRUE(r.body["events"].empty()) << c.name;
    EXPECT_EQ(r.body["more"], false) << c.name;
    EXPECT_EQ(r.body["cursor"], c.cursor) << c.name;
  }
}

// Covers both forms of revocation, one named device and then all but the caller, and checks that a
// revoked session is refused on sync and on the device list alike.
TEST_F(SyncTest, ARevokedDeviceIsToldSoAndRevokingAllOthersKeepsTheCaller) {
  Reply revoked =
      post("/devices/revoke", {{"deviceId", other_owner_["deviceId"]}, {"allOthers", nullptr}},
           token(owner_));
  ASSERT_EQ(revoked.status, 200) << revoked.text;
  EXPECT_EQ(revoked.body, json({{"revoked", 1}}));
  Reply refused = sync(other_owner_, 0, json::array({event("late:1")}));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, json({{"revoked", true}, {"error", "Cet appareil a été déconnecté."}}));
  EXPECT_EQ(get("/devices", token(other_owner_)).body["revoked"], true);

  json third = login_owner(kPhone, kPassword, "Troisième");
  Reply all = post("/devices/revoke", {{"deviceId", nullptr}, {"allOthers", true}}, token(third));
  ASSERT_EQ(all.status, 200) << all.text;
  // Four devices have been linked by now, but the portable one was revoked above and is not
  // counted again. With the caller spared, two remain.
  EXPECT_EQ(all.body, json({{"revoked", 2}})) << "the first owner device and the cashier's";
  EXPECT_EQ(sync(third, 0).status, 200);
  EXPECT_EQ(sync(owner_, 0).status, 401);
  EXPECT_EQ(sync(cashier_, 0).status, 401);
  // The revoked device's push never reached the stream.
  std::int64_t cursor = 0;
  // The third device did not write late:1, so it would receive that event had the refused push
  // been stored.
  EXPECT_TRUE(pull_all(third, cursor).empty());
}

// The cashier tries two things in one push: to create an account and to rename and disable its
// own. The call still answers 200, so the proof lies in the owner's staff list, which must be
// unchanged.
TEST_F(SyncTest, StaffUpdatesCountOnlyFromOwnerDevices) {
  Reply from_cashier = sync(cashier_, 0, json::array(),
                            json::array({staff_update("pirate", "Pirate", true, "pirate-pass-1"),
                                         staff_update("caisse1", "Renommé", false)}));
  ASSERT_EQ(from_cashier.status, 200) << from_cashier.text;
  EXPECT_FALSE(from_cashier.body.contains("staff"));
  EXPECT_EQ(from_cashier.body["pendingApprovals"], 0);

  Reply owner_view = sync(owner_, 0);
  EXPECT_EQ(owner_view.body["staff"],
            json::parse(R"([{"enabled":true,"login":"caisse1","name":"Caisse 1"}])"));
  // The refused login confirms by a second route that no account was created, beyond its absence
  // from the staff list.
  Reply pirate = post("/login", {{"role", "cashier"},
                                 {"phone", kPhone},
                                 {"login", "pirate"},
                                 {"password", "pirate-pass-1"},
                                 {"deviceLabel", "X"}});
  EXPECT_EQ(pirate.status, 401);
}

TEST_F(SyncTest, TheOwnerSetsACashierPasswordAndDisablesTheAccount) {
  // The same login body is sent three times and only the account changes between them: accepted
  // once the password is set, accepted after the rename, refused once the account is disabled.
  json login{{"role", "cashier"},
             {"phone", kPhone},
             {"login", "caisse2"},
             {"password", "choisi-par-awa"},
             {"deviceLabel", "X"}};
  ASSERT_EQ(sync(owner_, 0, json::array(),
                 json::array({staff_update("caisse2", "Caisse 2", true, "choisi-par-awa")}))
                .status,
            200);
  EXPECT_EQ(post("/login", login).status, 200);

  // An update without a password keeps the one set before.
  ASSERT_EQ(
      sync(owner_, 0, json::array(), json::array({staff_update("caisse2", "Deux", true)})).status,
      200);
  Reply renamed = post("/login", login);
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.body["userName"], "Deux");

  // Disabled: no new login, no invitation, but the linked device still pushes.
  Reply invite_before = post("/staff/invite", {{"login", "caisse1"}}, token(owner_));
  ASSERT_EQ(invite_before.status, 200);
  ASSERT_EQ(sync(owner_, 0, json::array(),
                 json::array({staff_update("caisse1", "Caisse 1", false),
                              staff_update("caisse2", "Deux", false)}))
                .status,
            200);
  EXPECT_EQ(post("/login", login).status, 401);
  Reply invite = post("/staff/invite", {{"login", "caisse1"}}, token(owner_));
  EXPECT_EQ(invite.status, 404);
  EXPECT_EQ(invite.body["error"], "Caissier inconnu du cloud. Synchronisez puis réessayez.");
  Reply join = post("/staff/join", {{"code", invite_before.body["qrPayload"]["code"]},
                                    {"password", "caisse-pass-2"},
                                    {"deviceLabel", "X"}});
  EXPECT_EQ(join.status, 403);
  EXPECT_EQ(join.body["error"], "Compte caissier désactivé.");

  // The disabled cashier's linked device is disconnected, and its late push goes nowhere.
  Reply late = sync(cashier_, 0, json::array({event("sale:late")}));
  EXPECT_EQ(late.status, 401);
  EXPECT_EQ(late.body["revoked"], true);
  // The owner reads from cursor 0 and would be sent a cashier's event, so an empty list means
  // sale:late was not stored.
  EXPECT_TRUE(sync(owner_, 0).body["events"].empty());
}

TEST_F(SyncTest, ABodyThatSpeaksForAnotherProfileIsRefused) {
  struct Case {
    const char* name;
    const char* member;
    json value;
  };
  // Each row changes one member of a body that otherwise matches the cashier's session, so the
  // refusal can come from that member alone. The value is held as json so that a null and a number
  // can be sent where text is expected.
  const Case cases[] = {
      {"another shop", "shopId", "0123456789abcdef0123456789abcdef"},
      {"the owner role on a cashier device", "role", "owner"},
      {"another login", "login", "caisse2"},
      {"no shop id", "shopId", nullptr},
      {"a login of the wrong type", "login", 7},
  };
  for (const Case& c : cases) {
    json body = sync_body(cashier_, 0, json::array({event(std::string("x:") + c.name)}));
    body[c.member] = c.value;
    Reply r = post("/sync", body, token(cashier_));
    EXPECT_EQ(r.status, 403) << c.name << ": " << r.text;
    EXPECT_EQ(r.body["error"], "Profil ne correspondant pas à cet appareil.") << c.name;
  }
  std::int64_t cursor = 0;
  // The owner's session reads the stream because the cashier's own device would not be sent these
  // events even if they had been stored.
  EXPECT_TRUE(pull_all(owner_, cursor).empty()) << "no refused push reached the stream";
}

// The entry naming owner is dropped without failing the push: the call answers 200 and the entry
// for caisse3 beside it still takes effect, as the logins below show.
TEST_F(SyncTest, AStaffUpdateCannotNameACashierOwnerNorTrimTheirPassword) {
  ASSERT_EQ(sync(owner_, 0, json::array(),
                 json::array({staff_update("owner", "Faux", true, "faux-proprio-1"),
                              staff_update("caisse3", "Trois", true, "  espaces compris  ")}))
                .status,
            200);
  Reply owner_view = sync(owner_, 0);
  for (const json& cashier : owner_view.body["staff"]) EXPECT_NE(cashier["login"], "owner");
  json login{{"role", "cashier"}, {"phone", kPhone}, {"login", "caisse3"}, {"deviceLabel", "X"}};
  struct Case {
    const char* password;
    int status;
  };
  // The password was set with two spaces on each side. It must work exactly as typed and fail once
  // trimmed, which shows that neither setting it nor logging in strips the spaces.
  const Case cases[] = {{"  espaces compris  ", 200}, {"espaces compris", 401}};
  for (const Case& c : cases) {
    login["password"] = c.password;
    EXPECT_EQ(post("/login", login).status, c.status) << "'" << c.password << "'";
  }
}

// Refusal here is per event, not per push: of the eleven kinds sent, five are stored and six are
// listed by id in the order they were sent, all under a 200 reply.
TEST_F(SyncTest, ACashierDeviceStoresOnlyWhatATillWrites) {
  json batch = json::array();
  for (const char* kind : {"checkout", "park", "discard", "openTill", "closeTill", "product_state",
                           "expense", "refund", "repay", "addContact", "unknownKind"}) {
    batch.push_back(event(std::string("c:") + kind, {{"n", 1}}, 1000, kind));
  }
  Reply pushed = sync(cashier_, 0, batch);
  ASSERT_EQ(pushed.status, 200) << pushed.text;
  EXPECT_EQ(pushed.body["refusedEvents"],
            json::parse(R"(["c:product_state","c:expense","c:refund","c:repay","c:addContact",
                            "c:unknownKind"])"));
  std::int64_t cursor = 0;
  EXPECT_EQ(pull_all(owner_, cursor), (std::vector<std::string>{"c:checkout", "c:park", "c:discard",
                                                                "c:openTill", "c:closeTill"}));
  // An owner device has nothing refused, and the member is there all the same.
  Reply owner_push = sync(owner_, cursor, json::array({event("o:1", {}, 1, "expense")}));
  // Comparing with an empty array also catches a missing member, which would read as null.
  EXPECT_EQ(owner_push.body["refusedEvents"], json::array());
}

// What the service hands a till is what a till uses: the catalogue as a till shows it, the stock
// changes of every sale and move, and the baskets and till sessions of its own login; never a
// customer, a cost or the owner's history texts.
TEST_F(SyncTest, ATillReceivesOnlyWhatATillUses) {
  // Cost appears both in the product and in the journal entry. The form expected for a till keeps
  // the product without its cost and reduces the journal to kind, delta and ts.
  const json product_state = json::parse(R"({
    "product": {"sku": "RIZ", "old_sku": null, "name": "Riz", "category": "Épicerie",
      "unit": "kg", "cost": 650, "price": 900, "threshold": 2, "qty": 12, "reserved": 1,
      "archived": 0, "label_code": "KUV000004", "codes": "326", "op": "Réception",
      "qty_delta": 5, "held_delta": 0, "former_skus": ["RIZ-25"]},
    "journal": {"request": "rec-1", "ts": 100, "kind": "Réception", "delta": 5, "balance": 12,
      "held": 1, "reason": "Fournisseur Diallo", "doc": "BL-77", "author": "Awa", "cost": 650}})");
  const json line = json::parse(
      R"({"id": 4, "sku": "RIZ", "name": "Riz", "unit": "kg", "qty": 1, "price": 900,
          "cost": 650, "discount": 0})");
  // The members of extra are merged over the default detail, replacing those of the same name. The
  // credit sale below thus turns cash 1000 and change 100 into 500 and 0, and the 500 paid plus
  // the debt of 400 make the total of 900.
  const auto sale = [&](const char* request, json shift_req, json extra) {
    json detail{{"request", request}, {"lines", {line}}, {"discount", 0},
                {"subtotal", 900},    {"author", "Awa"}, {"cash", 1000},
                {"total", 900},       {"change", 100},   {"method", "Espèces"}};
    detail.update(extra);
    return json{{"request", request},
                {"ts", 100},
                {"shift_req", std::move(shift_req)},
                {"lines", {line}},
                {"detail", std::move(detail)},
                {"stock", {{{"sku", "RIZ"}, {"qty_delta", -1}, {"held_delta", 0}, {"cost", 650}}}}};
  };
  const json credit = sale("v1", nullptr,
                           {{"customer", 3},
                            {"customerName", "Binta"},
                            {"customerPhone", "77 100 00 00"},
                            {"dueDate", "2027-02-01"},
                            {"debt", 400},
                            {"cash", 500},
                            {"change", 0},
                            {"method", "Crédit"}});
  const json park{{"request", "b1"},
                  {"detail",
                   {{"request", "b1"},
                    {"lines", {line}},
                    {"discount", 0},
                    {"subtotal", 900},
                    {"author", "Awa"}}}};
  const json open{{"shift_req", "t1"}, {"login", "caisse1"}, {"ts", 5}, {"float", 0}};
  // Of these eight owner events, the till is expected to receive three: the product state, the
  // sale and the stock change. The basket belongs to another login, and the expense, refund,
  // repayment and contact are withheld whole.
  ASSERT_EQ(
      sync(owner_, 0,
           json::array({event("p:1", product_state, 1, "product_state"), event("s:1", credit, 2),
                        event("b:1", park, 3, "park"),
                        event("e:1", {{"amount", 75000}}, 4, "expense"),
                        event("r:1", {{"amount", 900}, {"reason", "abîmé"}}, 5, "refund"),
                        event("y:1", {{"amount", 600}}, 6, "repay"),
                        event("k:1", {{"name", "Binta"}}, 7, "addContact"),
                        event("q:1", {{"lines", {{{"sku", "RIZ"}, {"delta", -2}, {"why", "x"}}}}},
                              8, "peer_stock")}))
          .status,
      200);
  json other_till = join_cashier(owner_, "caisse2", "Caisse 2");
  json open2 = open;
  open2["login"] = "caisse2";
  // From another cashier's till, the sale and the discard come through, while the basket and the
  // till opening do not, because they belong to the login caisse2.
  ASSERT_EQ(sync(other_till, 0,
                 json::array({event("s:2", sale("v2", "t2", {{"shift", 7}}), 9),
                              event("b:2", park, 10, "park"), event("o:2", open2, 11, "openTill"),
                              event("d:2", {{"request", "b1"}}, 12, "discard")}))
                .status,
            200);
  // Events of the cashier's own login have to come from a second device, since the device that
  // pulls below would not be sent what it wrote itself.
  Reply second = post("/login", {{"role", "cashier"},
                                 {"phone", kPhone},
                                 {"login", "caisse1"},
                                 {"password", "caisse-pass-1"},
                                 {"deviceLabel", "Tablette"}});
  ASSERT_EQ(second.status, 200) << second.text;
  ASSERT_EQ(sync(second.body, 0,
                 json::array({event("s:3", sale("v3", "t1", {{"shift", 2}}), 13),
                              event("b:3", park, 14, "park"), event("o:3", open, 15, "openTill")}))
                .status,
            200);

  Reply pulled = sync(cashier_, 0);
  ASSERT_EQ(pulled.status, 200) << pulled.text;
  // Keying by event id makes the comparison below independent of order, and a withheld event shows
  // up as a missing key.
  json payloads = json::object();
  for (const json& e : pulled.body["events"]) {
    payloads[e["eventId"].get<std::string>()] = e["payload"];
  }
  const json till_line =
      json::parse(R"({"id": 4, "sku": "RIZ", "name": "Riz", "unit": "kg", "qty": 1,
                      "price": 900, "discount": 0})");
  // This is the till's view of the same sale: no cost in the lines or the stock entry, no
  // shift_req, and no customer, due date, debt or shift in the detail.
  const auto till_sale = [&](const char* request, json extra) {
    json detail{{"request", request}, {"lines", {till_line}}, {"discount", 0},
                {"subtotal", 900},    {"author", "Awa"},      {"cash", 1000},
                {"total", 900},       {"change", 100},        {"method", "Espèces"}};
    detail.update(extra);
    return json{{"request", request},
                {"ts", 100},
                {"lines", {till_line}},
                {"detail", std::move(detail)},
                {"stock", {{{"sku", "RIZ"}, {"qty_delta", -1}, {"held_delta", 0}}}}};
  };
  json own_sale = till_sale("v3", json::object());
  // A sale of the till's own login keeps shift_req, here t1, but still loses the shift number in
  // its detail. The sale from caisse2 loses both.
  own_sale["shift_req"] = "t1";
  json own_park = park;
  own_park["detail"]["lines"][0].erase("cost");
  json till_state = product_state;
  till_state["product"].erase("cost");
  till_state["journal"] = {{"kind", "Réception"}, {"delta", 5}, {"ts", 100}};
  EXPECT_EQ(payloads,
            json({{"p:1", till_state},
                  {"s:1", till_sale("v1", {{"cash", 500}, {"change", 0}, {"method", "Crédit"}})},
                  {"q:1", {{"lines", {{{"sku", "RIZ"}, {"delta", -2}}}}}},
                  {"s:2", till_sale("v2", json::object())},
                  {"d:2", {{"request", "b1"}}},
                  {"s:3", own_sale},
                  {"b:3", own_park},
                  {"o:3", open}}));
  // Seven of the fifteen events were withheld, and the reply still has to say that nothing is left
  // to pull.
  EXPECT_EQ(pulled.body["more"], false);

  // The owner's other device receives every event in full.
  std::int64_t cursor = 0;
  // Eight, four and three events were pushed, and all fifteen must reach an owner device. The two
  // payloads checked next still hold the costs and customer details removed for the till, so the
  // reduction applies to what is delivered and not to what is kept.
  EXPECT_EQ(pull_all(other_owner_, cursor).size(), 15u);
  Reply owner_pull = sync(other_owner_, 0);
  EXPECT_EQ(owner_pull.body["events"][0]["payload"], product_state);
  EXPECT_EQ(owner_pull.body["events"][1]["payload"], credit);
}

// A payload of exactly `bytes` bytes of compact JSON text.
json payload_of_size(std::size_t bytes) {
  // The empty frame {"t":""} is 8 bytes, so a size of 262144 is filled with 262136 letters, none
  // of which needs escaping. The size asked for must be at least that of the frame, as the
  // subtraction is unsigned.
  const std::size_t frame = json{{"t", ""}}.dump().size();
  return json{{"t", std::string(bytes - frame, 'x')}};
}

TEST_F(SyncTest, AnEventPayloadIsAtMostTwoHundredFiftySixKibibytes) {
  constexpr std::size_t kCap = 256 * 1024;
  ASSERT_EQ(payload_of_size(kCap).dump().size(), kCap);
  Reply on_limit = sync(owner_, 0, json::array({event("big:1", payload_of_size(kCap))}));
  EXPECT_EQ(on_limit.status, 200) << on_limit.text.substr(0, 200);

  // One byte over the cap refuses the whole push, including the small event placed before the
  // large one. This differs from a kind a cashier may not write, which is left out on its own.
  Reply over =
      sync(owner_, 0, json::array({event("small:1"), event("big:2", payload_of_size(kCap + 1))}));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, json({{"error", "Événement trop volumineux (256 Kio au plus)."}}));
  std::int64_t cursor = 0;
  EXPECT_EQ(pull_all(other_owner_, cursor), std::vector<std::string>{"big:1"})
      << "nothing of the refused push was stored";
}

// Thirty payloads of 250 KiB make about 7.3 MiB, so the byte limit has to cut the pages long
// before the limit of 200 events. At most twelve fit in 3 MiB: 12 make 3000 KiB of the 3072, and
// 13 would make 3250.
TEST_F(SyncTest, PagesAreCutByBytesUnderTheClientsLimit) {
  constexpr std::size_t kPageBytes = 3 * 1024 * 1024;
  constexpr int kEvents = 30;
  std::int64_t owner_cursor = 0;
  for (int start = 0; start < kEvents; start += 10) {
    json batch = json::array();
    for (int i = start; i < start + 10; ++i) {
      batch.push_back(event("big-" + std::to_string(i), payload_of_size(250 * 1024)));
    }
    Reply r = sync(owner_, owner_cursor, batch);
    ASSERT_EQ(r.status, 200) << r.text.substr(0, 200);
    owner_cursor = r.body["cursor"];
  }
  std::int64_t cursor = 0;
  std::vector<std::string> ids;
  // One round per event is enough even if each page held a single one. An empty page fails at
  // once, because it would bring the reader no further.
  for (int page = 0; page < kEvents; ++page) {
    Reply r = sync(other_owner_, cursor);
    ASSERT_EQ(r.status, 200);
    // The whole reply text is measured, so the JSON around the payloads counts towards the limit
    // too.
    EXPECT_LE(r.text.size(), kPageBytes) << "page " << page;
    ASSERT_FALSE(r.body["events"].empty()) << "page " << page;
    for (const json& e : r.body["events"]) ids.push_back(e["eventId"]);
    cursor = r.body["cursor"];
    if (!r.body["more"].get<bool>()) break;
  }
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(ids[i], "big-" + std::to_string(i));
  EXPECT_EQ(cursor, owner_cursor);
}

// A shop's stored payloads are capped; the quota is made small here to be reached quickly.
class QuotaTest : public ServiceTest {
 protected:
  QuotaTest() : ServiceTest(ServiceLimits{.shop_storage_bytes = 1000}) {}
};

TEST_F(QuotaTest, AFullShopIsRefusedWithNothingStoredAndOtherShopsGoOn) {
  json owner = register_shop(kPhone);
  json other_shop = register_shop("+221 76 111 22 33");
  json reader = login_owner(kPhone, kPassword, "Portable");
  ASSERT_EQ(sync(owner, 0, json::array({event("a", payload_of_size(600))})).status, 200);
  // Already stored: a repeated push adds nothing and still goes through.
  ASSERT_EQ(sync(owner, 0, json::array({event("a", payload_of_size(600))})).status, 200);

  // The payloads alone come to 600 + 100 + 400 = 1100 bytes, past the 1000 allowed. The reader
  // must then find only a, so b is not kept although it comes before the event that passes the
  // limit.
  Reply full = sync(
      owner, 0, json::array({event("b", payload_of_size(100)), event("c", payload_of_size(400))}));
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.body["error"],
            "Espace de la boutique plein sur le cloud. Contactez l’assistance.");
  Reply pulled = sync(reader, 0);
  ASSERT_EQ(pulled.body["events"].size(), 1u) << pulled.text;
  EXPECT_EQ(pulled.body["events"][0]["eventId"], "a");
  // The same id and size are accepted in another shop, so both the quota and the ids are separate
  // for each shop.
  EXPECT_EQ(sync(other_shop, 0, json::array({event("a", payload_of_size(600))})).status, 200);
}

// Every byte an event keeps counts towards the quota, not its payload alone: its id, kind,
// author, login, payload and cashier form, and a fixed overhead for its row.
class StoredBytesTest : public ServiceTest {
 protected:
  // Spread over the 40 events of a batch, 20 000 bytes leave 500 for each. One batch of short
  // events fits and two do not, so a short event counts for more than 250 bytes and at most 500,
  // and some 300 more on each is enough to overflow.
  StoredBytesTest() : ServiceTest(ServiceLimits{.shop_storage_bytes = 20'000}) {}
};

TEST_F(StoredBytesTest, EveryStoredByteOfAnEventCountsTowardsTheQuota) {
  // The cost is what makes the cashier form differ from the payload. The sku of 150 characters is
  // then kept in both, adding about 300 bytes per event.
  const json costed_sale = {
      {"lines", json::array({{{"cost", 650}, {"sku", std::string(150, 'R')}}})}};
  struct Case {
    const char* name;
    std::string owner_name;
    std::string cashier_login;  // empty: the owner's device pushes
    std::size_t id_bytes;
    std::string kind;
    json payload;
    int batches;  // of 40 events; the last one answers `expected`, those before it 200
    long expected;
  };
  // With 20 000 bytes, 40 events whose fields are all short fit, and twice as many do not.
  const Case cases[] = {
      {"short fields", "Awa", "", 4, "checkout", json::object(), 1, 200},
      {"many short events", "Awa", "", 4, "checkout", json::object(), 2, 507},
      {"long ids", "Awa", "", 500, "checkout", json::object(), 1, 507},
      {"long kinds", "Awa", "", 4, std::string(300, 'k'), json::object(), 1, 507},
      {"a long author", std::string(300, 'A'), "", 4, "checkout", json::object(), 1, 507},
      {"a long cashier login", "Awa", std::string(150, 'c'), 4, "checkout", json::object(), 1, 507},
      {"a cashier form beside the payload", "Awa", "", 4, "checkout", costed_sale, 1, 507},
  };
  int shop = 0;
  for (const Case& c : cases) {
    json session =
        register_shop("+221 77 100 00 " + std::to_string(10 + shop++), kPassword, c.owner_name);
    if (!c.cashier_login.empty()) session = join_cashier(session, c.cashier_login, "C");
    long status = 0;
    for (int batch = 0; batch < c.batches; ++batch) {
      json events = json::array();
      for (int i = 0; i < 40; ++i) {
        std::string id = std::to_string(batch * 40 + i);
        // Numbers run on across batches and are padded with dashes, 1 becoming 1--- and 10
        // becoming 10--, so no two ids of a case are equal. A repeated id would count as already
        // stored and add nothing to the total.
        id.resize(c.id_bytes, '-');
        events.push_back(event(id, c.payload, 1000, c.kind));
      }
      Reply r = sync(session, 0, events);
      status = r.status;
      if (batch + 1 < c.batches) {
        EXPECT_EQ(status, 200) << c.name << ": " << r.text;
      }
    }
    EXPECT_EQ(status, c.expected) << c.name;
  }
}

// Events a shop may store within one minute; made small here to be reached quickly.
class EventRateTest : public ServiceTest {
 protected:
  EventRateTest() : ServiceTest(ServiceLimits{.shop_events_per_minute = 100}) {}

  // Ids depend only on the prefix and the index, so calling this twice with the same arguments
  // gives a true repeat of a push.
  static json batch(const std::string& prefix, int count) {
    json events = json::array();
    for (int i = 0; i < count; ++i) events.push_back(event(prefix + std::to_string(i)));
    return events;
  }
};

// Two batches of 50 reach the limit of 100 exactly and are both accepted. Repeating the second
// must still pass with the minute used up, while one new event, the 101st, is refused.
TEST_F(EventRateTest, AShopStoresABoundedNumberOfEventsPerMinute) {
  json owner = register_shop(kPhone);
  json reader = login_owner(kPhone, kPassword, "Portable");
  json other_shop = register_shop("+221 76 111 22 33");
  ASSERT_EQ(sync(owner, 0, batch("a", 50)).status, 200);
  ASSERT_EQ(sync(owner, 0, batch("b", 50)).status, 200);
  // Already stored: repeating a push stores nothing more and still goes through.
  ASSERT_EQ(sync(owner, 0, batch("b", 50)).status, 200);

  Reply refused = sync(owner, 0, batch("c", 1));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body["error"],
            "Trop d’événements envoyés en une minute. La synchronisation reprendra d’elle-même.");
  EXPECT_EQ(sync(other_shop, 0, batch("a", 50)).status, 200);
  std::int64_t cursor = 0;
  std::size_t pulled = 0;
  for (int page = 0; page < 5; ++page) {
    Reply r = sync(reader, cursor);
    ASSERT_EQ(r.status, 200) << r.text;
    pulled += r.body["events"].size();
    cursor = r.body["cursor"];
    if (!r.body["more"].get<bool>()) break;
  }
  // Exactly 100 shows both that the repeated batch was not stored twice and that the refused event
  // was not stored.
  EXPECT_EQ(pulled, 100u);

  // The test moves the service's clock rather than waiting. After 60 seconds the event refused
  // before is accepted under the same id.
  clock_.advance(60);
  EXPECT_EQ(sync(owner, cursor, batch("c", 1)).status, 200);
}

}  // namespace
}  // namespace kuv::cloud::testing
