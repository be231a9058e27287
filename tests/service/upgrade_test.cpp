// A service file written before events kept their sender's role and the form a till receives,
// before they were unique per sender, and before the shop's stored bytes were counted: opened
// again, it serves its old events as new ones are served.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "service/api.hpp"
#include "service/clock.hpp"
#include "service/store.hpp"
#include "stock/db.hpp"
#include "support/shop_fixture.hpp"

namespace kuv::cloud {
namespace {

using nlohmann::json;

const char* const kPhone = "+221 77 000 11 22";

json call(const ApiReply& reply) {
  EXPECT_EQ(reply.status, 200) << reply.body;
  return json::parse(reply.body);
}

json sync_body(const json& session, json events = json::array(), json staff = json::array()) {
  return {{"shopId", session["shopId"]}, {"role", session["role"]},
          {"login", session["login"]},   {"after", 0},
          {"events", std::move(events)}, {"staffUpdates", std::move(staff)}};
}

std::string token(const json& session) {
  return session["deviceToken"].get<std::string>();
}

// The devices of a shop written in `file`: the owner's first device, which pushed `events` and
// the cashier "caisse1", the owner's second device, and the cashier's joined device.
struct Devices {
  json owner;
  json reader;
  json cashier;
};

Devices make_shop(const std::filesystem::path& file, ManualUnixClock& clock, const json& events) {
  auto store = open_sqlite_store(file);
  ApiContext ctx{*store, clock};
  Devices d;
  d.owner = call(register_shop(ctx,
                               {{"phone", kPhone},
                                {"ownerName", "Awa"},
                                {"password", "mot-de-passe-1"},
                                {"deviceLabel", "PC"}},
                               "192.0.2.1"));
  d.reader = call(login(ctx, {{"role", "owner"}, {"phone", kPhone}, {"password", "mot-de-passe-1"}},
                        "192.0.2.1"));
  call(sync(
      ctx, token(d.owner),
      sync_body(d.owner, events, json::array({{{"login", "caisse1"}, {"name", "Caisse 1"}}}))));
  json invite = call(invite_cashier(ctx, token(d.owner), {{"login", "caisse1"}}));
  d.cashier = call(staff_join(ctx,
                              {{"code", invite["qrPayload"]["code"]},
                               {"password", "caisse-pass-1"},
                               {"deviceLabel", "Téléphone"}},
                              "192.0.2.1"));
  return d;
}

TEST(UpgradeTest, OldEventsGainTheirRoleAndCashierFormAndCountTowardsTheQuota) {
  kuv::testing::TempFolder folder;
  const auto file = folder.path() / "cloud.sqlite3";
  ManualUnixClock clock;
  const json product_state =
      json::parse(R"({"journal":{"cost":650,"qty_delta":2},"product":{"cost":650,"sku":"RIZ"}})");
  const auto [owner, reader, cashier] = make_shop(
      file, clock,
      json::array({{{"eventId", "p:1"}, {"kind", "product_state"}, {"payload", product_state}}}));
  {
    // What the older schema lacked, and the payload bytes alone that it counted.
    db::Connection conn(file, db::OpenOptions{});
    conn.exec_batch(
        "ALTER TABLE events DROP COLUMN role; ALTER TABLE events DROP COLUMN cashier_payload; "
        "ALTER TABLE approvals DROP COLUMN replaces_hash; DROP TABLE shop_storage; "
        "CREATE TABLE shop_usage(shop TEXT PRIMARY KEY, payload_bytes INTEGER NOT NULL); "
        "INSERT INTO shop_usage SELECT shop, sum(length(payload)) FROM events GROUP BY shop;");
  }
  auto store = open_sqlite_store(file);
  // Room for two events' row overheads: the old event's texts count again once reopened.
  ApiContext ctx{*store, clock, ServiceLimits{.shop_storage_bytes = 2 * kEventRowOverheadBytes}};

  json for_cashier = call(sync(ctx, token(cashier), sync_body(cashier)));
  ASSERT_EQ(for_cashier["events"].size(), 1u);
  EXPECT_EQ(for_cashier["events"][0]["role"], "owner");
  EXPECT_EQ(for_cashier["events"][0]["payload"],
            json::parse(R"({"journal":{},"product":{"sku":"RIZ"}})"));
  json for_owner = call(sync(ctx, token(reader), sync_body(reader)));
  ASSERT_EQ(for_owner["events"].size(), 1u);
  EXPECT_EQ(for_owner["events"][0]["payload"], product_state);

  ApiReply full = sync(ctx, token(owner),
                       sync_body(owner, json::array({{{"eventId", "p:2"},
                                                      {"kind", "park"},
                                                      {"payload", {{"note", "vingt octets"}}}}})));
  EXPECT_EQ(full.status, 507) << full.body;
}

TEST(UpgradeTest, EventsOnceUniqueByIdBecomeUniqueBySenderAndId) {
  kuv::testing::TempFolder folder;
  const auto file = folder.path() / "cloud.sqlite3";
  ManualUnixClock clock;
  const json sale = {
      {"eventId", "sale:1"},
      {"kind", "checkout"},
      {"payload", {{"n", 1}, {"detail", {{"customerName", "Binta"}, {"total", 900}}}}}};
  const auto [owner, reader, cashier] = make_shop(file, clock, json::array({sale}));
  {
    // The older table: one event per id in a shop, whoever sent it.
    db::Connection conn(file, db::OpenOptions{});
    conn.exec_batch(
        "ALTER TABLE events RENAME TO newer_events;"
        "CREATE TABLE events(shop TEXT NOT NULL REFERENCES shops(id), seq INTEGER NOT NULL, "
        "event_id TEXT NOT NULL, kind TEXT NOT NULL, ts INTEGER, payload TEXT NOT NULL, "
        "author TEXT NOT NULL, login TEXT NOT NULL, device TEXT NOT NULL REFERENCES devices(id), "
        "role TEXT, cashier_payload TEXT, UNIQUE(shop, seq), UNIQUE(shop, event_id));"
        "INSERT INTO events SELECT * FROM newer_events; DROP TABLE newer_events;"
        // Its form for tills was the payload less its costs.
        "UPDATE events SET cashier_payload=payload;");
  }
  for (int opening = 0; opening < 2; ++opening) {
    auto store = open_sqlite_store(file);
    ApiContext ctx{*store, clock};
    json again = sync_body(owner, json::array({sale}));
    call(sync(ctx, token(owner), again));
    json forged = sync_body(cashier, json::array({sale}));
    call(sync(ctx, token(cashier), forged));
  }
  auto store = open_sqlite_store(file);
  ApiContext ctx{*store, clock};
  json pulled = call(sync(ctx, token(reader), sync_body(reader)));
  std::vector<std::string> seen;
  for (const json& e : pulled["events"]) {
    seen.push_back(e["login"].get<std::string>() + " " + e["eventId"].get<std::string>() + " " +
                   std::to_string(e["payload"]["n"].get<int>()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"owner sale:1 1", "caisse1 sale:1 1"}));
  json for_till = call(sync(ctx, token(cashier), sync_body(cashier)));
  ASSERT_EQ(for_till["events"].size(), 1u);
  EXPECT_EQ(for_till["events"][0]["payload"], json::parse(R"({"detail":{"total":900}})"));
}

}  // namespace
}  // namespace kuv::cloud
