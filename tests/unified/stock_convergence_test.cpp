// Devices of one shop that change the same products at the same time end with the same stock,
// whatever order each one receives the others' events in, and on each of them the stock is the
// sum of its journal.
//
// Each device is a shop database of its own driven through the real stock, sale and refund
// handlers; their captured events are handed to the others' receivers in every order.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commerce/commerce.hpp"
#include "dashboard/report.hpp"
#include "stock/catalogue.hpp"
#include "stock/db.hpp"
#include "stock/store.hpp"
#include "stock_pos/pos.hpp"
#include "support/shop_fixture.hpp"
#include "unified/capture.hpp"
#include "unified/receive.hpp"
#include "unified/sync_db.hpp"

namespace kuv::testing {
namespace {

using nlohmann::json;

constexpr std::int64_t kEventTs = 1'700'000'000;
constexpr std::int64_t kPrice = 500;

class ShopDevice {
 public:
  ShopDevice(std::string label, std::string role, std::string author, std::string login)
      : label_(std::move(label)),
        role_(std::move(role)),
        author_(std::move(author)),
        login_(std::move(login)) {
    local_ = Local::open(folder_.path() / "shop");
    sync_ = std::make_unique<db::Connection>(unified::open_sync_db(folder_.path() / "sync"));
  }

  db::Connection& shop() { return local_.store->db; }
  const std::string& role() const { return role_; }

  std::int64_t product_id(const std::string& sku) {
    db::Statement st = shop().query("SELECT id FROM products WHERE sku=?", sku);
    return st.step() ? st.int64(0) : 0;
  }
  std::int64_t rev(std::int64_t id) {
    db::Statement st = shop().query("SELECT rev FROM products WHERE id=?", id);
    return st.step() ? st.int64(0) : 0;
  }

  void create(const std::string& sku, std::int64_t qty) {
    stock({{"op", "Création"},
           {"sku", sku},
           {"name", "Article " + sku},
           {"unit", "pièce"},
           {"cost", 300},
           {"price", kPrice},
           {"threshold", 0},
           {"qty", qty}});
  }
  // A new sku and price for the product, its other fields as they were.
  void rename(const std::string& sku, const std::string& new_sku, std::int64_t price) {
    const std::int64_t id = product_id(sku);
    stock({{"op", "Modification"},
           {"id", id},
           {"rev", rev(id)},
           {"sku", new_sku},
           {"name", "Article " + sku},
           {"category", ""},
           {"unit", "pièce"},
           {"cost", 300},
           {"price", price},
           {"threshold", 0},
           {"codes", ""}});
  }
  // A move, a count or a reservation of the product.
  void move(const std::string& sku, const std::string& op, std::int64_t qty) {
    const std::int64_t id = product_id(sku);
    stock({{"op", op},
           {"id", id},
           {"rev", rev(id)},
           {"qty", qty},
           {"reason", "Motif"},
           {"doc", "BL-" + label_ + std::to_string(requests_)}});
  }
  void sell(const std::string& request, const std::string& sku, std::int64_t qty) {
    json sale{{"op", "checkout"},
              {"request", request},
              {"lines", {{{"id", product_id(sku)}, {"qty", qty}, {"price", kPrice}}}},
              {"discount", 0},
              {"cash", qty * kPrice}};
    // A cashier sells into the session of her open till.
    if (role_ != "owner") sale["shift"] = open_till();
    handle_pos_op(shop(), sale, author_, std::nullopt);
  }
  // A restocking refund of units of the sale, and the two events it travels as: the owner's
  // money record and the stock change every device applies.
  void refund_restocking(const std::string& request, const std::string& sale,
                         const std::string& sku, std::int64_t qty) {
    const std::int64_t id = product_id(sku);
    std::int64_t ticket = 0;
    {
      db::Statement st = shop().query("SELECT id FROM tickets WHERE request=?", sale);
      if (st.step()) ticket = st.int64(0);
    }
    handle_commerce_op(shop(),
                       {{"op", "refund"},
                        {"request", request},
                        {"ticket", ticket},
                        {"product", id},
                        {"qty", qty},
                        {"restock", true},
                        {"reason", "Défaut"},
                        {"amount", qty * kPrice},
                        {"reduction", 0}},
                       author_);
    std::vector<json> pending = take_pending();
    const std::string stock_event = "prod:" + std::to_string(id) + ":refund:" + request;
    if (std::none_of(pending.begin(), pending.end(),
                     [&](const json& e) { return e["eventId"] == stock_event; })) {
      json product = *unified::product_snapshot(shop(), id, std::nullopt);
      product["op"] = "Retour sur ticket";
      product["qty_delta"] = qty;
      product["held_delta"] = 0;
      json journal;
      db::Statement st = shop().query(
          "SELECT request, ts, kind, delta, balance, held, reason, doc, author, cost FROM journal "
          "WHERE request=?",
          "refund:" + request);
      if (st.step()) journal = unified::journal_row_object(st);
      pending.push_back(
          pulled(stock_event, "product_state", {{"product", product}, {"journal", journal}}));
      pending.push_back(pulled("refund:" + request, "refund",
                               {{"request", request},
                                {"ticket_req", sale},
                                {"sku", sku},
                                {"qty", qty},
                                {"restock", true},
                                {"amount", qty * kPrice},
                                {"reduction", 0},
                                {"reason", "Défaut"}}));
    }
    produced_.insert(produced_.end(), pending.begin(), pending.end());
  }

  // The events this device's ops captured since the last call, in pull form.
  std::vector<json> take_events() {
    std::vector<json> pending = take_pending();
    produced_.insert(produced_.end(), pending.begin(), pending.end());
    std::vector<json> events = std::move(produced_);
    produced_.clear();
    return events;
  }

  void receive(const json& event) {
    unified::receive_remote_events(shop(), *sync_, role_, json::array({event}), json());
  }
  void retry_deferred() {
    unified::receive_remote_events(shop(), *sync_, role_, json::array(), json());
  }

 private:
  void stock(json payload) {
    payload["request"] = label_ + "-" + std::to_string(++requests_);
    apply_stock_op(shop(), payload, author_);
  }

  // The cashier's till session, opened here once; the sales bring it to the other devices.
  std::int64_t open_till() {
    shop().execute("INSERT OR IGNORE INTO cashiers(login,name,hash,enabled) VALUES(?,?,'-',1)",
                   login_, author_);
    shop().execute(
        "INSERT INTO till_open(login,author,float,request) SELECT ?,?,0,? WHERE NOT EXISTS "
        "(SELECT 1 FROM till_open WHERE request=?)",
        login_, author_, "till-" + label_, "till-" + label_);
    db::Statement st = shop().query("SELECT id FROM till_open WHERE request=?", "till-" + label_);
    return st.step() ? st.int64(0) : 0;
  }

  json pulled(const std::string& id, const std::string& kind, json payload) const {
    return {{"eventId", id},
            {"kind", kind},
            {"author", author_},
            {"login", login_},
            {"role", role_},
            {"ts", kEventTs},
            {"payload", std::move(payload)}};
  }

  std::vector<json> take_pending() {
    std::vector<json> events;
    {
      db::Statement st =
          shop().query("SELECT event_id, kind, payload FROM sync_pending ORDER BY rowid");
      while (st.step()) events.push_back(pulled(st.text(0), st.text(1), json::parse(st.text(2))));
    }
    shop().execute("DELETE FROM sync_pending");
    return events;
  }

  TempFolder folder_;
  Local local_;
  std::unique_ptr<db::Connection> sync_;
  std::string label_;
  std::string role_;
  std::string author_;
  std::string login_;
  int requests_ = 0;
  std::vector<json> produced_;
};

// Two owner devices and a cashier's till.
struct Shop {
  ShopDevice a{"a", "owner", "Awa", "owner"};
  ShopDevice b{"b", "owner", "Awa", "owner"};
  ShopDevice till{"till", "cashier", "Fatou (@fatou)", "fatou"};

  ShopDevice& device(int index) { return index == 0 ? a : index == 1 ? b : till; }

  // Hands the device's events to the two others, in its order.
  void spread(int from) {
    for (const json& event : device(from).take_events()) {
      for (int to = 0; to < 3; ++to) {
        if (to != from) device(to).receive(event);
      }
    }
  }
  void spread_all() {
    for (int from = 0; from < 3; ++from) spread(from);
  }
};

struct Step {
  int device;
  std::function<void(ShopDevice&)> op;
};

struct Scenario {
  const char* name;
  std::vector<Step> before;      // each spread to everyone before the next
  std::vector<Step> concurrent;  // all done before anyone hears of the others
  std::vector<Step> after;       // once everything is delivered
  std::int64_t qty;              // of the one sku, at the end
  std::int64_t reserved;
  const char* sku = "RIZ";  // the one product's sku at the end
};

// What the owner's report makes of the sales and their costs.
std::string sales_figures(ShopDevice& device) {
  const json report = period_report(device.shop(), {{"from", 0}, {"to", INT64_MAX}});
  return report["sales"].get<std::string>() + " sold, " + report["soldCost"].get<std::string>() +
         " at cost, gross " + report["gross"].get<std::string>();
}

void run_before(Shop& shop, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    step.op(shop.device(step.device));
    shop.spread_all();
  }
}

std::vector<std::string> stock_of(ShopDevice& device) {
  std::vector<std::string> rows;
  db::Statement st = device.shop().query("SELECT sku, qty, reserved FROM products ORDER BY sku");
  while (st.step()) {
    rows.push_back(st.text(0) + "|" + std::to_string(st.int64(1)) + "|" +
                   std::to_string(st.int64(2)));
  }
  return rows;
}

// Products whose quantity is not the sum of their journal's deltas.
std::vector<std::string> journal_gaps(ShopDevice& device) {
  std::vector<std::string> gaps;
  db::Statement st = device.shop().query(
      "SELECT p.sku, p.qty, coalesce((SELECT sum(delta) FROM journal WHERE product=p.id),0) FROM "
      "products p WHERE p.qty <> coalesce((SELECT sum(delta) FROM journal WHERE product=p.id),0)");
  while (st.step()) {
    gaps.push_back(st.text(0) + " shows " + std::to_string(st.int64(1)) + ", journal sums to " +
                   std::to_string(st.int64(2)));
  }
  return gaps;
}

TEST(StockConvergenceTest, EveryDeviceEndsWithTheSameStockWhateverTheOrder) {
  const auto on = [](int device, std::function<void(ShopDevice&)> op) {
    return Step{device, std::move(op)};
  };
  const std::vector<Scenario> scenarios = {
      {"a count on one owner device while the other sells",
       {on(0, [](ShopDevice& d) { d.create("RIZ", 100); })},
       {on(0, [](ShopDevice& d) { d.move("RIZ", "Inventaire", 50); }),
        on(1, [](ShopDevice& d) { d.sell("v-1", "RIZ", 5); })},
       {},
       45,
       0},
      {"the same sku created on two devices",
       {},
       {on(0, [](ShopDevice& d) { d.create("RIZ", 10); }),
        on(1, [](ShopDevice& d) { d.create("RIZ", 30); })},
       {},
       40,
       0},
      {"a loss while the till sells the last units, then a delivery",
       {on(0, [](ShopDevice& d) { d.create("RIZ", 5); })},
       {on(1, [](ShopDevice& d) { d.move("RIZ", "Perte", 5); }),
        on(2, [](ShopDevice& d) { d.sell("v-1", "RIZ", 5); })},
       {on(1, [](ShopDevice& d) { d.move("RIZ", "Entrée", 10); })},
       10,
       0},
      {"a reservation while another device sells the units",
       {on(0, [](ShopDevice& d) { d.create("RIZ", 3); })},
       {on(0, [](ShopDevice& d) { d.move("RIZ", "Réservation", 3); }),
        on(1, [](ShopDevice& d) { d.sell("v-1", "RIZ", 3); })},
       {},
       0,
       0},
      {"a reservation and a release beside a reception",
       {on(0, [](ShopDevice& d) { d.create("RIZ", 10); }),
        on(1, [](ShopDevice& d) { d.move("RIZ", "Réservation", 4); })},
       {on(0, [](ShopDevice& d) { d.move("RIZ", "Libération", 4); }),
        on(1, [](ShopDevice& d) { d.move("RIZ", "Réception", 6); }),
        on(1, [](ShopDevice& d) { d.move("RIZ", "Réservation", 2); })},
       {},
       16,
       2},
      {"a restocking refund, reaching the cashier's till too",
       {on(0, [](ShopDevice& d) { d.create("RIZ", 20); }),
        on(0, [](ShopDevice& d) { d.sell("v-1", "RIZ", 2); })},
       {on(0, [](ShopDevice& d) { d.refund_restocking("r-1", "v-1", "RIZ", 1); }),
        on(2, [](ShopDevice& d) { d.sell("v-2", "RIZ", 1); })},
       {},
       18,
       0},
      // Every change of a product arrives at it, under whichever sku its sender knew, and the
      // till's sale at the price it last heard of counts.
      {"a rename and a restock while the till and the other owner work under the old sku",
       {on(0, [](ShopDevice& d) { d.create("RIZ", 50); }),
        on(1, [](ShopDevice& d) { d.sell("v-1", "RIZ", 3); })},
       {on(2, [](ShopDevice& d) { d.sell("v-2", "RIZ", 2); }),
        on(0, [](ShopDevice& d) { d.rename("RIZ", "RIZB", 600); }),
        on(0, [](ShopDevice& d) { d.move("RIZB", "Entrée", 10); }),
        on(1, [](ShopDevice& d) { d.refund_restocking("r-1", "v-1", "RIZ", 1); })},
       {on(1, [](ShopDevice& d) { d.move("RIZB", "Perte", 1); })},
       55,
       0,
       "RIZB"},
      // Two additions that together pass the highest stock shown: the seller's totals, and so
      // everyone's, lose what the sale took from what is shown.
      {"two additions past the maximum, then a sale",
       {on(0, [](ShopDevice& d) { d.create("RIZ", 500'000'000); })},
       {on(0, [](ShopDevice& d) { d.move("RIZ", "Entrée", 400'000'000); }),
        on(1, [](ShopDevice& d) { d.move("RIZ", "Entrée", 400'000'000); })},
       {on(1, [](ShopDevice& d) { d.sell("v-1", "RIZ", 1); })},
       999'999'998,
       0},
      // A reservation made while the stock it held was sold elsewhere is owed still: the next
      // delivery, wherever it is booked, shows it again.
      {"a delivery after a reservation that the stock could not hold",
       {on(0, [](ShopDevice& d) { d.create("RIZ", 2); })},
       {on(0, [](ShopDevice& d) { d.move("RIZ", "Réservation", 2); }),
        on(1, [](ShopDevice& d) { d.sell("v-1", "RIZ", 2); })},
       {on(1, [](ShopDevice& d) { d.move("RIZ", "Entrée", 5); })},
       5,
       2},
  };

  for (const Scenario& scenario : scenarios) {
    // Which device made each concurrent event; the permutations run over their positions.
    std::size_t count = 0;
    {
      Shop probe;
      run_before(probe, scenario.before);
      for (const Step& step : scenario.concurrent) step.op(probe.device(step.device));
      for (int d = 0; d < 3; ++d) count += probe.device(d).take_events().size();
    }
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    do {
      std::string label = std::string(scenario.name) + ", order";
      for (std::size_t i : order) label += " " + std::to_string(i);
      Shop shop;
      run_before(shop, scenario.before);
      for (const Step& step : scenario.concurrent) step.op(shop.device(step.device));
      std::vector<std::pair<int, json>> events;
      for (int d = 0; d < 3; ++d) {
        for (json& event : shop.device(d).take_events()) events.emplace_back(d, std::move(event));
      }
      ASSERT_EQ(events.size(), count) << label;
      for (std::size_t i : order) {
        for (int to = 0; to < 3; ++to) {
          if (to != events[i].first) shop.device(to).receive(events[i].second);
        }
      }
      for (int d = 0; d < 3; ++d) shop.device(d).retry_deferred();
      for (const Step& step : scenario.after) {
        step.op(shop.device(step.device));
        shop.spread(step.device);
      }

      const std::vector<std::string> expected{std::string(scenario.sku) + "|" +
                                              std::to_string(scenario.qty) + "|" +
                                              std::to_string(scenario.reserved)};
      EXPECT_EQ(sales_figures(shop.a), sales_figures(shop.b)) << label;
      for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(stock_of(shop.device(d)), expected) << label << ", device " << d;
        EXPECT_EQ(journal_gaps(shop.device(d)), std::vector<std::string>{})
            << label << ", device " << d;
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

}  // namespace
}  // namespace kuv::testing
