// The shop owner's guarantee when the till dies mid-sale: a process running checkouts and stock
// moves is killed with SIGKILL at random moments, and after every kill the reopened store must
// be sound, its stock must be explained by its journal, every ticket must carry its sale rows,
// and every sale the till answered must still be there.
//
// The till is the kuv-ops driver, fed one request at a time through a pipe. KUV_CRASH_ROUNDS sets
// the number of kills (a long run can ask for a thousand); KUV_CRASH_SEED replays a run.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "stock/db.hpp"
#include "stock/router.hpp"
#include "stock/store.hpp"
#include "support/child_process.hpp"
#include "support/shop_fixture.hpp"

extern char** environ;

namespace kuv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// Every check reads the whole shop, and every checkout takes a full copy of it: a fresh shop
// every few rounds keeps both small however long the run.
constexpr int kRoundsPerShop = 10;
constexpr int kDefaultRounds = 30;
// The kill comes this long after the login answer; no check depends on where it lands.
constexpr int kMinKillDelayMs = 2;
constexpr int kMaxKillDelayMs = 300;
// Only a guard against a till that hangs: answers that must come take a blink.
constexpr auto kAnswerLimit = std::chrono::seconds(120);

struct ProductSetup {
  const char* sku;
  const char* name;
  std::int64_t price;
  std::int64_t cost;
  std::int64_t qty;
};

const ProductSetup kProducts[] = {
    {"RIZ-5", "Riz parfumé 5 kg", 4500, 3800, 40},
    {"HUILE-1", "Huile d’arachide 1 L", 1500, 1200, 30},
    {"SAVON", "Savon de Marseille", 350, 200, 60},
    {"THE-VERT", "Thé vert 25 sachets", 900, 600, 25},
};

// ---------------------------------------------------------------------------------------------
// What the test sent to one shop, and what the till answered.

enum class Outcome { kAnswered, kRefused, kUnanswered };

std::ostream& operator<<(std::ostream& out, Outcome outcome) {
  switch (outcome) {
    case Outcome::kAnswered:
      return out << "answered";
    case Outcome::kRefused:
      return out << "refused";
    case Outcome::kUnanswered:
      return out << "unanswered";
  }
  return out;
}

struct Sent {
  json payload;
  Outcome outcome = Outcome::kUnanswered;
  std::int64_t number = 0;  // the ticket number of an answered checkout
  std::string refusal;      // the sentence of a refused one
};

struct Item {
  std::int64_t id = 0;
  std::int64_t price = 0;
  std::int64_t qty = 0;
  std::int64_t rev = 0;
};

struct Ledger {
  std::map<std::int64_t, std::int64_t> initial;  // product id → qty written at setup
  std::map<std::string, Sent> sent;              // by request
  std::vector<Item> items;                       // the shop as the last answer showed it
  int next_request = 0;
};

bool is_checkout(const Sent& s) {
  return s.payload.value("op", "") == "checkout";
}

// The signed quantity a move payload asks for.
std::int64_t move_delta(const json& payload) {
  std::int64_t qty = payload["qty"].get<std::int64_t>();
  return payload["op"] == "Entrée" ? qty : -qty;
}

// ---------------------------------------------------------------------------------------------
// The till process.

// The till: kuv-ops on the shop folder, one request line at a time.
class Till : public ChildProcess {
 public:
  Till(const fs::path& program, const fs::path& folder)
      : ChildProcess(program, {folder.string()}) {}

  // Writes one request line; false when the till is gone.
  bool send(const json& payload) { return send_line(json{{"payload", payload}}.dump()); }
};

// ---------------------------------------------------------------------------------------------
// The stream of requests.

std::int64_t pick(std::mt19937_64& rng, std::int64_t low, std::int64_t high) {
  return std::uniform_int_distribution<std::int64_t>(low, high)(rng);
}

std::string new_request(Ledger& ledger, const char* prefix) {
  return std::string(prefix) + "-" + std::to_string(++ledger.next_request);
}

// A checkout of one to three products the shop has, mostly at the right price; now and then a
// line at a stale price, which the till refuses, and a refusal must leave no trace.
std::optional<json> next_checkout(Ledger& ledger, std::mt19937_64& rng, const std::string& key) {
  std::vector<const Item*> stocked;
  for (const Item& item : ledger.items) {
    if (item.qty > 0) stocked.push_back(&item);
  }
  if (stocked.empty()) return std::nullopt;
  std::shuffle(stocked.begin(), stocked.end(), rng);
  std::size_t count = static_cast<std::size_t>(
      pick(rng, 1, std::min<std::int64_t>(3, static_cast<std::int64_t>(stocked.size()))));
  bool stale_price = pick(rng, 0, 11) == 0;

  json lines = json::array();
  std::int64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Item& item = *stocked[i];
    std::int64_t qty = pick(rng, 1, std::min<std::int64_t>(3, item.qty));
    std::int64_t price = item.price + (stale_price && i == 0 ? 50 : 0);
    lines.push_back({{"id", item.id}, {"qty", qty}, {"price", price}});
    total += qty * price;
  }
  json sale = {{"op", "checkout"}, {"key", key}, {"lines", lines}, {"discount", 0}};
  sale["request"] = new_request(ledger, "vente");
  sale["cash"] = total + pick(rng, 0, 2) * 500;
  return sale;
}

// A delivery or a loss on one product, at its current revision; now and then at the revision
// before, or a loss of more than the shelf holds, both of which the till refuses.
json next_move(Ledger& ledger, std::mt19937_64& rng, const std::string& key) {
  const Item& item = ledger.items[static_cast<std::size_t>(
      pick(rng, 0, static_cast<std::int64_t>(ledger.items.size()) - 1))];
  bool loss = item.qty > 0 && pick(rng, 0, 2) == 0;
  std::int64_t qty = loss ? pick(rng, 1, std::min<std::int64_t>(4, item.qty)) : pick(rng, 5, 20);
  std::int64_t rev = item.rev;
  switch (pick(rng, 0, 15)) {
    case 0:
      rev = item.rev - 1;
      break;
    case 1:
      if (loss) qty = item.qty + 1;
      break;
    default:
      break;
  }
  return json{{"op", loss ? "Perte" : "Entrée"},
              {"key", key},
              {"request", new_request(ledger, loss ? "perte" : "entree")},
              {"id", item.id},
              {"rev", rev},
              {"qty", qty},
              {"reason", loss ? "Produit abîmé" : "Livraison du grossiste"}};
}

json next_request_payload(Ledger& ledger, std::mt19937_64& rng, const std::string& key) {
  if (pick(rng, 0, 9) < 6) {
    if (std::optional<json> sale = next_checkout(ledger, rng, key)) return *sale;
  }
  return next_move(ledger, rng, key);
}

// Takes the shop's products from an answer's snapshot.
void note_snapshot(Ledger& ledger, const json& answer) {
  for (Item& item : ledger.items) {
    for (const json& row : answer["products"]) {
      if (row["id"] == item.id) {
        item.qty = row["qty"].get<std::int64_t>();
        item.rev = row["rev"].get<std::int64_t>();
      }
    }
  }
}

void reload_items(db::Connection& conn, Ledger& ledger) {
  for (Item& item : ledger.items) {
    db::Statement st = conn.query("SELECT qty,rev FROM products WHERE id=?", item.id);
    if (!st.step()) db::fail_no_row();
    item.qty = st.int64(0);
    item.rev = st.int64(1);
  }
}

// Records the till's answer to a request; "" when it is an answer of the expected shape.
std::string note_answer(Ledger& ledger, Sent& sent, const std::string& line) {
  json answer = json::parse(line, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return "unreadable answer: " + line;
  if (answer.contains("err")) {
    sent.outcome = Outcome::kRefused;
    sent.refusal = answer["err"].is_string() ? answer["err"].get<std::string>() : line;
    return "";
  }
  const json& ok = answer["ok"];
  if (!ok.is_object() || !ok.contains("products")) return "answer without a snapshot: " + line;
  sent.outcome = Outcome::kAnswered;
  if (is_checkout(sent)) {
    if (!ok.contains("number") || !ok["number"].is_number_integer() || ok["number"] <= 0) {
      return "checkout answered without a ticket number: " + line.substr(0, 300);
    }
    sent.number = ok["number"].get<std::int64_t>();
  }
  note_snapshot(ledger, ok);
  return "";
}

// ---------------------------------------------------------------------------------------------
// The checks after a kill.

std::string first_text(db::Connection& conn, const char* sql) {
  db::Statement st = conn.prepare(sql);
  return st.step() ? st.text(0) : std::string("(no row)");
}

struct JournalRow {
  std::int64_t product = 0;
  std::string kind;
  std::int64_t delta = 0;
};

std::optional<JournalRow> journal_row(db::Connection& conn, const std::string& request) {
  db::Statement st = conn.query("SELECT product,kind,delta FROM journal WHERE request=?", request);
  if (!st.step()) return std::nullopt;
  return JournalRow{st.int64(0), st.text(1), st.int64(2)};
}

std::optional<std::int64_t> ticket_of(db::Connection& conn, const std::string& request) {
  db::Statement st = conn.query("SELECT id FROM tickets WHERE request=?", request);
  if (!st.step()) return std::nullopt;
  return st.int64(0);
}

// The payload lines of a sale, reduced to what the ticket must repeat.
json sold_lines(const json& lines) {
  json out = json::array();
  for (const json& line : lines) {
    out.push_back({{"id", line.at("id")}, {"price", line.at("price")}, {"qty", line.at("qty")}});
  }
  return out;
}

// Checks that hold for any copy of the shop, however far it got: the file is sound, the stock
// of each product is its setup quantity plus its journal, each ticket line has its one sale
// row and no sale row stands without its line, and nothing is there that the test never sent.
void expect_consistent(db::Connection& conn, const Ledger& ledger, const std::string& where) {
  EXPECT_EQ(first_text(conn, "PRAGMA integrity_check"), "ok") << where;
  EXPECT_EQ(first_text(conn, "SELECT count(*) FROM pragma_foreign_key_check"), "0") << where;

  {
    db::Statement st = conn.prepare(
        "SELECT p.id,p.qty,p.reserved,"
        "coalesce((SELECT sum(delta) FROM journal WHERE product=p.id),0) "
        "FROM products p ORDER BY p.id");
    std::size_t seen = 0;
    while (st.step()) {
      ++seen;
      std::int64_t id = st.int64(0);
      auto initial = ledger.initial.find(id);
      if (initial == ledger.initial.end()) {
        ADD_FAILURE() << where << ": product " << id << " was never set up";
        continue;
      }
      EXPECT_EQ(st.int64(1), initial->second + st.int64(3))
          << where << ": stock of product " << id << " against setup " << initial->second
          << " plus journal " << st.int64(3);
      EXPECT_EQ(st.int64(2), 0) << where << ": product " << id << " holds a reservation";
    }
    EXPECT_EQ(seen, ledger.initial.size()) << where << ": products lost";
  }

  std::int64_t ticket_lines = 0;
  {
    db::Statement st = conn.prepare("SELECT id,request,detail FROM tickets ORDER BY id");
    while (st.step()) {
      const std::int64_t number = st.int64(0);
      const std::string request = st.text(1);
      const std::string what = where + ": ticket " + std::to_string(number) + " (" + request + ")";
      json detail = json::parse(st.text(2), nullptr, false);
      if (detail.is_discarded() || !detail.contains("lines") || !detail["lines"].is_array()) {
        ADD_FAILURE() << what << " has an unreadable detail: " << st.text(2);
        continue;
      }
      auto sent = ledger.sent.find(request);
      if (sent == ledger.sent.end() || !is_checkout(sent->second)) {
        ADD_FAILURE() << what << " answers no checkout the till was sent";
      } else {
        EXPECT_EQ(sold_lines(detail["lines"]), sold_lines(sent->second.payload["lines"])) << what;
      }
      for (const json& line : detail["lines"]) {
        ++ticket_lines;
        const std::string row_request = "pos:" + std::to_string(number) + ":" + line["id"].dump();
        std::optional<JournalRow> row = journal_row(conn, row_request);
        if (!row) {
          ADD_FAILURE() << what << " has no journal row " << row_request;
          continue;
        }
        EXPECT_EQ(row->kind, "Vente") << what << ", " << row_request;
        EXPECT_EQ(row->product, line["id"].get<std::int64_t>()) << what << ", " << row_request;
        EXPECT_EQ(row->delta, -line["qty"].get<std::int64_t>()) << what << ", " << row_request;
      }
    }
  }
  EXPECT_EQ(first_text(conn, "SELECT count(*) FROM journal WHERE request LIKE 'pos:%'"),
            std::to_string(ticket_lines))
      << where << ": sale rows without their ticket line";

  db::Statement st =
      conn.prepare("SELECT request,kind FROM journal WHERE request NOT LIKE 'pos:%' ORDER BY id");
  while (st.step()) {
    auto sent = ledger.sent.find(st.text(0));
    if (sent == ledger.sent.end() || is_checkout(sent->second)) {
      ADD_FAILURE() << where << ": journal row " << st.text(0) << " (" << st.text(1)
                    << ") answers no move the till was sent";
    }
  }
}

// Checks against what the till answered: an answered request is there as answered, a refused one
// left nothing; one whose answer never came may be either.
void expect_answers_kept(db::Connection& conn, const Ledger& ledger, const std::string& where) {
  for (const auto& [request, sent] : ledger.sent) {
    if (sent.outcome == Outcome::kUnanswered) continue;
    const bool answered = sent.outcome == Outcome::kAnswered;
    const std::string what = where + ": " + (answered ? "answered " : "refused ") + request;
    if (is_checkout(sent)) {
      std::optional<std::int64_t> number = ticket_of(conn, request);
      if (answered) {
        EXPECT_EQ(number, sent.number) << what << " lost its ticket";
      } else {
        EXPECT_FALSE(number.has_value()) << what << " left ticket " << number.value_or(0);
      }
    } else {
      std::optional<JournalRow> row = journal_row(conn, request);
      if (!answered) {
        EXPECT_FALSE(row.has_value()) << what << " left a journal row";
      } else if (!row) {
        ADD_FAILURE() << what << " lost its journal row";
      } else {
        EXPECT_EQ(row->product, sent.payload["id"].get<std::int64_t>()) << what;
        EXPECT_EQ(row->kind, sent.payload["op"].get<std::string>()) << what;
        EXPECT_EQ(row->delta, move_delta(sent.payload)) << what;
      }
    }
  }
}

// The dated copies are what the owner restores from: each must be sound on its own.
void expect_dated_copies_consistent(const fs::path& folder, const Ledger& ledger,
                                    const std::string& where) {
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("stock-", 0) != 0 || entry.path().extension() != ".sqlite3") continue;
    db::Connection copy(entry.path(), db::OpenOptions{.read_only = true});
    expect_consistent(copy, ledger, where + ", copy " + name);
  }
}

bool committed(db::Connection& conn, const Sent& sent) {
  const std::string request = sent.payload["request"].get<std::string>();
  return is_checkout(sent) ? ticket_of(conn, request).has_value()
                           : journal_row(conn, request).has_value();
}

// ---------------------------------------------------------------------------------------------
// The run.

int rounds_asked() {
  const char* text = std::getenv("KUV_CRASH_ROUNDS");
  if (text == nullptr || *text == '\0') return kDefaultRounds;
  char* end = nullptr;
  long rounds = std::strtol(text, &end, 10);
  if (*end != '\0' || rounds < 1 || rounds > 1000000) {
    throw std::runtime_error(std::string("KUV_CRASH_ROUNDS is not a positive count: ") + text);
  }
  return static_cast<int>(rounds);
}

std::uint64_t seed_asked() {
  const char* text = std::getenv("KUV_CRASH_SEED");
  if (text != nullptr && *text != '\0') return std::strtoull(text, nullptr, 10);
  return (static_cast<std::uint64_t>(std::random_device()()) << 32) | std::random_device()();
}

class CrashTest : public ::testing::Test {
 protected:
  // A new shop: its owner through the router, its products written straight into the table so
  // that their setup quantities are known without any handler under test.
  void set_up_shop(int index) {
    shop_ = folder_.path() / ("shop-" + std::to_string(index));
    ledger_ = Ledger{};
    Local local = Local::open(shop_);
    ASSERT_TRUE(local.store) << local.open_error;
    run_stock_op(local,
                 {{"op", "setup"}, {"name", kTestOwnerName}, {"password", kTestOwnerPassword}});
    db::Connection& conn = local.store->db;
    for (const ProductSetup& p : kProducts) {
      conn.execute(
          "INSERT INTO products(sku,name,category,unit,cost,price,threshold,qty) "
          "VALUES(?,?,'Épicerie','pièce',?,?,5,?)",
          p.sku, p.name, p.cost, p.price, p.qty);
      std::int64_t id = conn.last_insert_rowid();
      conn.execute("INSERT INTO codes(code,product) VALUES(?,?)", p.sku, id);
      ledger_.initial[id] = p.qty;
      ledger_.items.push_back(Item{id, p.price, p.qty, 1});
    }
  }

  std::string login(Till& till) {
    if (!till.send({{"op", "login"}, {"password", kTestOwnerPassword}})) return "";
    std::optional<std::string> line = till.read_line(SteadyClock::now() + kAnswerLimit);
    if (!line) return "";
    json answer = json::parse(*line, nullptr, false);
    if (answer.is_discarded() || !answer.contains("ok") || !answer["ok"].contains("key")) {
      ADD_FAILURE() << "login refused: " << *line;
      return "";
    }
    return answer["ok"]["key"].get<std::string>();
  }

  // Sends one request and waits for its answer until the deadline; false when none came.
  bool exchange(Till& till, Sent& sent, SteadyClock::time_point deadline) {
    if (!till.send(sent.payload)) return false;
    std::optional<std::string> line = till.read_line(deadline);
    if (!line) return false;
    std::string problem = note_answer(ledger_, sent, *line);
    if (!problem.empty()) ADD_FAILURE() << trace_ << ": " << problem;
    return true;
  }

  Sent& record(json payload) {
    const std::string request = payload["request"].get<std::string>();
    Sent& sent = ledger_.sent[request];
    sent.payload = std::move(payload);
    return sent;
  }

  // A calm session before the kills: a sale, a delivery and a loss must all go through, so a
  // run whose handlers refuse everything cannot pass for a sound one.
  void calm_session() {
    Till till(ops_, shop_);
    const std::string key = login(till);
    ASSERT_FALSE(key.empty()) << "no login answer";
    const Item& first = ledger_.items[0];
    auto calm = [&](json payload) {
      Sent& sent = record(std::move(payload));
      ASSERT_TRUE(exchange(till, sent, SteadyClock::now() + kAnswerLimit)) << "no answer";
      EXPECT_EQ(sent.outcome, Outcome::kAnswered)
          << sent.refusal << " in a calm session: " << sent.payload;
    };
    calm({{"op", "checkout"},
          {"key", key},
          {"request", new_request(ledger_, "vente")},
          {"lines", {{{"id", first.id}, {"qty", 2}, {"price", first.price}}}},
          {"discount", 0},
          {"cash", 2 * first.price}});
    calm({{"op", "Entrée"},
          {"key", key},
          {"request", new_request(ledger_, "entree")},
          {"id", first.id},
          {"rev", first.rev},
          {"qty", 10},
          {"reason", "Livraison du grossiste"}});
    calm({{"op", "Perte"},
          {"key", key},
          {"request", new_request(ledger_, "perte")},
          {"id", first.id},
          {"rev", first.rev},
          {"qty", 1},
          {"reason", "Produit abîmé"}});
    EXPECT_EQ(till.close_and_reap(), "") << "kuv-ops did not leave cleanly";
  }

  // One life of the till: it logs in, first retries the request the last kill left unanswered
  // (as the page does with the basket it still shows), then runs the stream until the kill.
  void crash_round(std::mt19937_64& rng, std::optional<std::string>& unanswered) {
    Till till(ops_, shop_);
    const std::string key = login(till);
    ASSERT_FALSE(key.empty()) << trace_ << ": no login answer";
    const auto kill_at =
        SteadyClock::now() + std::chrono::milliseconds(pick(rng, kMinKillDelayMs, kMaxKillDelayMs));
    bool alive = true;

    if (unanswered) {
      Sent& sent = ledger_.sent[*unanswered];
      sent.payload["key"] = key;
      const bool was_committed = retry_committed_;
      const std::int64_t stored_number = retry_number_;
      alive = exchange(till, sent, kill_at);
      if (alive) {
        unanswered.reset();
        if (was_committed) {
          EXPECT_EQ(sent.outcome, Outcome::kAnswered)
              << trace_ << ": a committed request was refused on retry (" << sent.refusal
              << "): " << sent.payload;
          if (is_checkout(sent) && sent.outcome == Outcome::kAnswered) {
            EXPECT_EQ(sent.number, stored_number)
                << trace_ << ": the retried sale answered another ticket";
          }
        }
      }
    }

    while (alive && !::testing::Test::HasFailure()) {
      Sent& sent = record(next_request_payload(ledger_, rng, key));
      if (exchange(till, sent, kill_at)) {
        ++answered_;
        continue;
      }
      alive = false;
      unanswered = sent.payload["request"].get<std::string>();
    }
    EXPECT_EQ(till.kill_and_reap(), "") << trace_ << ": kuv-ops died before the kill";
  }

  // Reopens the store as the next start would, checks it, and reads the shop back.
  void check_after_kill(const std::optional<std::string>& unanswered) {
    // A rollback journal left behind means the kill caught a transaction writing.
    if (fs::exists(shop_ / "stock.sqlite3-journal")) ++mid_write_kills_;
    Local local = Local::open(shop_);
    ASSERT_TRUE(local.store) << trace_ << ": reopening failed: " << local.open_error;
    db::Connection& conn = local.store->db;
    expect_consistent(conn, ledger_, trace_);
    expect_answers_kept(conn, ledger_, trace_);
    expect_dated_copies_consistent(shop_, ledger_, trace_);
    reload_items(conn, ledger_);
    retry_committed_ = false;
    retry_number_ = 0;
    if (unanswered) {
      const Sent& sent = ledger_.sent.at(*unanswered);
      retry_committed_ = committed(conn, sent);
      if (retry_committed_ && is_checkout(sent)) retry_number_ = *ticket_of(conn, *unanswered);
      if (retry_committed_) ++committed_unanswered_;
    }
  }

  TempFolder folder_;
  fs::path ops_ = KUV_OPS_PATH;
  fs::path shop_;
  Ledger ledger_;
  std::string trace_;
  bool retry_committed_ = false;
  std::int64_t retry_number_ = 0;
  int answered_ = 0;
  int committed_unanswered_ = 0;
  int mid_write_kills_ = 0;
};

TEST_F(CrashTest, KilledTillKeepsEveryAnsweredSaleAndAConsistentStock) {
  ASSERT_TRUE(fs::exists(ops_)) << ops_ << " is missing: build kuv-ops";
  IgnoreSigpipe ignore_sigpipe;
  const int rounds = rounds_asked();
  const std::uint64_t seed = seed_asked();
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("KUV_CRASH_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);

  std::optional<std::string> unanswered;
  int round = 0;
  for (; round < rounds && !HasFailure(); ++round) {
    if (round % kRoundsPerShop == 0) {
      if (!shop_.empty()) fs::remove_all(shop_);
      unanswered.reset();
      set_up_shop(round / kRoundsPerShop);
      calm_session();
      if (HasFailure()) break;
    }
    trace_ = "round " + std::to_string(round);
    crash_round(rng, unanswered);
    if (HasFailure()) break;
    check_after_kill(unanswered);
  }
  std::cout << "crash test: " << round << " of " << rounds << " kills, " << answered_
            << " answered requests, " << committed_unanswered_
            << " kills after a commit and before its answer, " << mid_write_kills_
            << " kills in the middle of a write, seed " << seed << "\n";
}

}  // namespace
}  // namespace kuv::testing
