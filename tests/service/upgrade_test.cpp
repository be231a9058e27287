// A service file written before events kept their sender's role and cashier form, and before the
// shop's stored bytes were counted: opened again, it serves its old events as new ones are served.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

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

TEST(UpgradeTest, OldEventsGainTheirRoleAndCashierFormAndCountTowardsTheQuota) {
  kuv::testing::TempFolder folder;
  const auto file = folder.path() / "cloud.sqlite3";
  ManualUnixClock clock;
  const json product_state =
      json::parse(R"({"journal":{"cost":650,"qty_delta":2},"product":{"cost":650,"sku":"RIZ"}})");
  json owner, reader, cashier;
  {
    auto store = open_sqlite_store(file);
    ApiContext ctx{*store, clock};
    owner = call(register_shop(ctx,
                               {{"phone", kPhone},
                                {"ownerName", "Awa"},
                                {"password", "mot-de-passe-1"},
                                {"deviceLabel", "PC"}},
                               "192.0.2.1"));
    reader = call(login(ctx, {{"role", "owner"}, {"phone", kPhone}, {"password", "mot-de-passe-1"}},
                        "192.0.2.1"));
    call(sync(ctx, token(owner),
              sync_body(owner,
                        json::array({{{"eventId", "p:1"},
                                      {"kind", "product_state"},
                                      {"payload", product_state}}}),
                        json::array({{{"login", "caisse1"}, {"name", "Caisse 1"}}}))));
    json invite = call(invite_cashier(ctx, token(owner), {{"login", "caisse1"}}));
    cashier = call(staff_join(ctx,
                              {{"code", invite["qrPayload"]["code"]},
                               {"password", "caisse-pass-1"},
                               {"deviceLabel", "Téléphone"}},
                              "192.0.2.1"));
  }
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
            json::parse(R"({"journal":{"qty_delta":2},"product":{"sku":"RIZ"}})"));
  json for_owner = call(sync(ctx, token(reader), sync_body(reader)));
  ASSERT_EQ(for_owner["events"].size(), 1u);
  EXPECT_EQ(for_owner["events"][0]["payload"], product_state);

  ApiReply full = sync(ctx, token(owner),
                       sync_body(owner, json::array({{{"eventId", "p:2"},
                                                      {"kind", "park"},
                                                      {"payload", {{"note", "vingt octets"}}}}})));
  EXPECT_EQ(full.status, 507) << full.body;
}

}  // namespace
}  // namespace kuv::cloud
