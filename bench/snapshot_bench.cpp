// kuv-bench-snapshot FOLDER [--runs N] [--plans]: on the large shop (generated first when the
// folder holds none), times the owner's state snapshot against Debian's sqlite3 shell running the
// same queries, a stock move and a checkout end to end against their floors, and prints the query
// plans that scan inside a correlated subquery.
//
// Each timed op writes what it writes for real (journal rows, tickets, the day's copy), so the
// shop grows by a few rows on every run.

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "lib/invoke.hpp"
#include "shop_generator.hpp"
#include "stock/db.hpp"
#include "stock/errors.hpp"
#include "stock/json_text.hpp"
#include "stock/random.hpp"
#include "stock/router.hpp"
#include "stock/snapshot.hpp"
#include "stock/store.hpp"
#include "stock_pos/pos.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace kuv::bench;

// The lookups of a sale and of the catalogue and stock moves, checked even before their handlers
// exist and for the paths the timed ops do not take (a receipt, a product edit); the statements
// the timed ops really run are traced and checked as well.
const char* const kOpQueries[] = {
    "SELECT 1 FROM journal WHERE request=?",
    "SELECT qty,reserved,archived,rev FROM products WHERE id=?",
    "SELECT 1 FROM journal WHERE product=? AND kind=? AND doc=?",
    "SELECT 1 FROM codes WHERE code=?",
    "SELECT code FROM label_codes WHERE product=?",
    "SELECT 1 FROM products WHERE id=? AND unit=?",
    "DELETE FROM codes WHERE product=?",
    "SELECT id,detail FROM tickets WHERE request=?",
    "SELECT name,sku,unit,price,cost,qty-reserved FROM products WHERE id=? AND archived=0",
    "SELECT name FROM contacts WHERE id=? AND kind='Client'",
    "SELECT 1 FROM tickets WHERE json_extract(detail,'$.reference')=?",
    "INSERT INTO tickets(request,detail) VALUES(?,?)",
    "UPDATE products SET qty=qty-?,rev=rev+1 WHERE id=? AND qty-reserved>=? AND archived=0",
    "INSERT INTO journal(request,product,sku,name,unit,kind,delta,balance,held,reason,doc,author,"
    "cost) SELECT ?,id,sku,name,unit,'Vente',?,qty,reserved,?,?,?,cost FROM products WHERE id=?",
    "DELETE FROM parked WHERE request=?",
    "INSERT OR REPLACE INTO parked(request,detail) VALUES(?,?)",
    "INSERT INTO discarded(author,amount) SELECT ?,json_extract(detail,'$.subtotal')"
    "-json_extract(detail,'$.discount') FROM parked WHERE request=?",
};

std::string request_id(const char* prefix) {
  return std::string(prefix) + kuv::new_session_key();
}

// ---------------------------------------------------------------------------------------------
// Query plans.

struct PlanNode {
  int parent;
  std::string detail;
};

std::map<int, PlanNode> query_plan(kuv::db::Connection& conn, const std::string& sql) {
  std::map<int, PlanNode> nodes;
  sqlite3_stmt* st = nullptr;
  // The statement is one of the bench's own texts or one the shop connection ran; nothing bound
  // is spliced in (its parameters stay unbound, which the planner takes as NULL).
  const std::string text = "EXPLAIN QUERY PLAN " + sql;
  if (sqlite3_prepare_v2(conn.raw(), text.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::printf("  cannot explain: %s\n    %s\n", sqlite3_errmsg(conn.raw()), sql.c_str());
    sqlite3_finalize(st);
    return nodes;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    const auto* detail = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
    nodes[sqlite3_column_int(st, 0)] = PlanNode{sqlite3_column_int(st, 1), detail ? detail : ""};
  }
  sqlite3_finalize(st);
  return nodes;
}

bool is_table_scan(const std::string& detail) {
  return detail.rfind("SCAN ", 0) == 0 && detail != "SCAN CONSTANT ROW";
}

// Answers how many suspicious lines it printed. Inside a correlated subquery a scan runs once per
// outer row: always a missing index. In a point lookup of an op (every statement but the
// snapshot's lists) a scan at any depth reads the whole table for one row.
int report_plan(kuv::db::Connection& conn, const std::string& sql, bool point_lookup,
                bool verbose) {
  std::map<int, PlanNode> nodes = query_plan(conn, sql);
  if (verbose) {
    std::printf("  %s\n", sql.c_str());
    for (const auto& [id, node] : nodes) {
      int depth = 0;
      for (int up = node.parent; up != 0 && nodes.count(up); up = nodes[up].parent) ++depth;
      std::printf("    %*s%s\n", 2 * depth, "", node.detail.c_str());
    }
  }
  int found = 0;
  for (const auto& [id, node] : nodes) {
    if (!is_table_scan(node.detail)) continue;
    bool correlated = false;
    for (int up = node.parent; up != 0 && nodes.count(up); up = nodes[up].parent) {
      if (nodes[up].detail.rfind("CORRELATED", 0) == 0) correlated = true;
    }
    if (!correlated && !point_lookup) continue;
    if (found++ == 0 && !verbose) std::printf("  %s\n", sql.c_str());
    std::printf("    -> %s%s\n", node.detail.c_str(),
                correlated ? "   (inside a correlated subquery: missing index)"
                           : "   (full scan in a point lookup)");
  }
  return found;
}

bool is_plannable(const std::string& sql) {
  static const char* const kSkipped[] = {"BEGIN",  "COMMIT",    "ROLLBACK", "PRAGMA",
                                         "VACUUM", "SAVEPOINT", "RELEASE",  "--"};
  for (const char* prefix : kSkipped) {
    if (sql.rfind(prefix, 0) == 0) return false;
  }
  return true;
}

// Collects the text of every top-level statement the shop connection runs while traced.
class StatementTrace {
 public:
  explicit StatementTrace(kuv::db::Connection& conn) : conn_(conn) {
    sqlite3_trace_v2(conn_.raw(), SQLITE_TRACE_STMT, &StatementTrace::callback, this);
  }
  ~StatementTrace() { sqlite3_trace_v2(conn_.raw(), 0, nullptr, nullptr); }
  const std::set<std::string>& statements() const { return statements_; }

 private:
  static int callback(unsigned, void* self, void* stmt, void* text) {
    const auto* comment = static_cast<const char*>(text);
    if (comment != nullptr && std::strncmp(comment, "--", 2) == 0) return 0;  // trigger bodies
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql != nullptr) static_cast<StatementTrace*>(self)->statements_.insert(sql);
    return 0;
  }
  kuv::db::Connection& conn_;
  std::set<std::string> statements_;
};

// ---------------------------------------------------------------------------------------------

class Bench {
 public:
  Bench(fs::path folder, int runs, bool all_plans)
      : folder_(std::move(folder)), runs_(runs), all_plans_(all_plans) {}
  int main();

 private:
  kuv::db::Connection& conn() { return shop_.conn(); }
  json op(json payload) { return shop_.op(std::move(payload)); }
  // Runs the op and tells whether its handler is there yet.
  std::optional<json> try_op(const json& payload, const char* what);

  void describe_shop();
  void check_snapshot_queries(const json& state);
  // The state answer as the page receives it: the bridge's envelope round the router's text.
  std::string state_reply();
  void snapshot_section();
  void shell_section();
  void stock_move_section();
  void checkout_section();
  void plans_section();

  double copy_floor_once();
  json move_payload(std::int64_t product);
  // An op through the router, its answer made into the text the page receives.
  std::string answer_text(const json& payload);
  json checkout_payload(std::int64_t product, std::int64_t price);
  void bare_checkout(std::int64_t product);

  fs::path folder_;
  int runs_;
  bool all_plans_;
  BenchShop shop_;
  double copy_ms_ = 0;
  std::set<std::string> op_statements_;
  std::vector<double> vacuum_runs_, check_runs_;
};

std::optional<json> Bench::try_op(const json& payload, const char* what) {
  try {
    return op(payload);
  } catch (const kuv::Refusal& e) {
    if (std::string(e.what()) == "Opération inconnue.") {
      std::printf("  skipped: the %s handler is not written yet (it answers “%s”)\n", what,
                  e.what());
    } else {
      std::printf("  skipped: the %s was refused: %s\n", what, e.what());
    }
    return std::nullopt;
  }
}

void Bench::describe_shop() {
  struct Table {
    const char* name;
    const char* count;
  };
  static const Table kTables[] = {
      {"products", "SELECT count(*) FROM products"},
      {"codes", "SELECT count(*) FROM codes"},
      {"label_codes", "SELECT count(*) FROM label_codes"},
      {"journal", "SELECT count(*) FROM journal"},
      {"tickets", "SELECT count(*) FROM tickets"},
      {"parked", "SELECT count(*) FROM parked"},
      {"contacts", "SELECT count(*) FROM contacts"},
      {"repayments", "SELECT count(*) FROM repayments"},
      {"refunds", "SELECT count(*) FROM refunds"},
      {"sync_pending", "SELECT count(*) FROM sync_pending"},
  };
  std::error_code error;
  const auto bytes = fs::file_size(folder_ / "stock.sqlite3", error);
  std::printf("shop %s: stock.sqlite3 %.1f MB\n", folder_.c_str(),
              static_cast<double>(bytes) / 1e6);
  std::string line;
  for (const Table& table : kTables) {
    line += std::string(line.empty() ? "  " : ", ") + table.name + " " +
            std::to_string(count_rows(conn(), table.count));
  }
  std::printf("%s\n", line.c_str());
  kuv::db::Statement sync = conn().prepare("PRAGMA synchronous");
  kuv::db::Statement mode = conn().prepare("PRAGMA journal_mode");
  std::printf("  connection: synchronous=%lld, journal_mode=%s\n\n",
              static_cast<long long>(sync.step() ? sync.int64(0) : -1),
              mode.step() ? mode.text(0).c_str() : "?");
}

void Bench::check_snapshot_queries(const json& state) {
  for (const kuv::SnapshotList& q : kuv::snapshot_lists()) {
    kuv::db::Statement st = conn().prepare(q.sql);
    std::size_t rows = 0;
    while (st.step()) ++rows;
    if (!state.contains(q.key) || state[q.key].size() != rows) {
      std::printf(
          "  warning: the bench's copy of the %s query lists %zu rows, the snapshot %zu: "
          "src/stock/snapshot.cpp changed\n",
          q.key, rows, state.contains(q.key) ? state[q.key].size() : 0);
    }
  }
}

void Bench::snapshot_section() {
  std::printf("state snapshot\n");
  {
    const std::string first = state_reply();
    check_snapshot_queries(json::parse(first)["ok"]);
  }
  // The page's whole wait: the router's answer, its text, and the bridge's envelope round it,
  // freed inside the clock, since the page waits for that too.
  std::vector<double> whole;
  std::size_t bytes = 0;
  for (int i = 0; i < runs_; ++i) {
    const auto start = Clock::now();
    bytes = state_reply().size();
    whole.push_back(ms_since(start));
  }
  std::vector<double> alone = timed_runs(runs_, [&] { kuv::stock_state(conn()); });
  figure("state answer, as the bridge hands it on", whole);
  figure("  of which stock_state", alone);
  std::printf("  answer: %.1f MB of JSON\n", static_cast<double>(bytes) / 1e6);

  // Where the time goes: stepping the rows alone, the rows written as text, and, for comparison,
  // the rows built into a document that is then dumped, as the lists were made before.
  std::printf("  %-12s %8s %14s %14s %14s\n", "key", "rows", "SQLite only", "as text",
              "document+dump");
  for (const kuv::SnapshotList& q : kuv::snapshot_lists()) {
    std::size_t rows = 0;
    std::vector<double> plain = timed_runs(runs_, [&] {
      kuv::db::Statement st = conn().prepare(q.sql);
      rows = 0;
      const int columns = st.column_count();
      while (st.step()) {
        ++rows;
        for (int c = 0; c < columns; ++c) {
          if (st.column_type(c) == SQLITE_INTEGER) {
            st.int64(c);
          } else {
            sqlite3_column_text(st.raw(), c);
          }
        }
      }
    });
    // Reserved at the size of the run before, as stock_state reserves each list.
    std::size_t size = 0;
    std::vector<double> as_text = timed_runs(runs_, [&] {
      std::string out;
      out.reserve(size);
      if (q.details) {
        kuv::append_json_value(out, kuv::ticket_rows_json(conn(), q.sql));
      } else {
        kuv::db::Statement st = conn().prepare(q.sql);
        kuv::append_rows_json(out, st);
      }
      size = out.size();
    });
    std::vector<double> document = timed_runs(runs_, [&] {
      json list;
      if (q.details) {
        list = kuv::ticket_rows_json(conn(), q.sql);
      } else {
        kuv::db::Statement st = conn().prepare(q.sql);
        list = kuv::rows_to_json(st);
      }
      kuv::json_text(list);
    });
    std::printf("  %-12s %8zu %11.1f ms %11.1f ms %11.1f ms\n", q.key, rows, median(plain),
                median(as_text), median(document));
  }
  std::printf("\n");
}

std::string Bench::state_reply() {
  const json payload = {{"op", "state"}, {"key", shop_.key}};
  return kuv::app::reply_envelope(
      kuv::app::AnswerText{kuv::run_stock_op_text(shop_.local, payload).text()});
}

void Bench::shell_section() {
  std::printf("sqlite3 -json on the same file, the same eight queries\n");
  const fs::path script =
      fs::temp_directory_path() / ("kuv-bench-" + kuv::new_session_key() + ".sql");
  const fs::path sample =
      fs::temp_directory_path() / ("kuv-bench-" + kuv::new_session_key() + ".json");
  {
    std::ofstream out(script);
    for (const kuv::SnapshotList& q : kuv::snapshot_lists()) out << q.sql << ";\n";
  }
  const fs::path database = folder_ / "stock.sqlite3";
  ShellRun first = run_sqlite_shell(database, script, sample);
  std::error_code error;
  const auto bytes = fs::file_size(sample, error);
  fs::remove(sample, error);
  if (first.status != 0) {
    std::printf("  sqlite3 failed (status %d); no figure\n\n", first.status);
    fs::remove(script, error);
    return;
  }
  std::printf("  output: %.1f MB of JSON\n", static_cast<double>(bytes) / 1e6);
  // The shell and the state answer take turns, so that both see the machine as it is at that
  // moment: on a shared machine the load moves between runs.
  std::vector<double> runs, answers, ratios;
  for (int i = 0; i < runs_; ++i) {
    runs.push_back(run_sqlite_shell(database, script, "/dev/null").ms);
    const auto start = Clock::now();
    state_reply();
    answers.push_back(ms_since(start));
    ratios.push_back(answers.back() / runs.back());
  }
  fs::remove(script, error);
  figure("sqlite3 -json stock.sqlite3 < queries.sql", runs);
  figure("state answer, taking turns with it", answers);
  std::string turns;
  for (double r : ratios) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%s%.2f", turns.empty() ? "" : " ", r);
    turns += buffer;
  }
  std::printf("  %-44s %9.2f      (runs: %s)\n", "ratio of each turn", median(ratios),
              turns.c_str());
  ratio("ratio state answer / sqlite3 (medians)", median(answers) / median(runs), 0.8);
  std::printf("\n");
}

// The dated copy's own work, as the shop's copy does it, without the op before it.
double Bench::copy_floor_once() {
  const fs::path tmp = folder_ / ("bench-" + kuv::new_session_key() + ".tmp");
  const auto start = Clock::now();
  kuv::vacuum_into(conn(), tmp.string());
  vacuum_runs_.push_back(ms_since(start));
  std::string check;
  const auto check_start = Clock::now();
  {
    kuv::db::Connection copy(tmp);
    kuv::db::Statement st = copy.prepare("PRAGMA integrity_check");
    check = st.step() ? st.text(0) : "";
  }
  check_runs_.push_back(ms_since(check_start));
  const double ms = ms_since(start);
  std::error_code error;
  fs::remove(tmp, error);
  if (check != "ok")
    std::printf("  warning: integrity_check of the copy answered %s\n", check.c_str());
  return ms;
}

std::string Bench::answer_text(const json& payload) {
  return kuv::run_stock_op_text(shop_.local, payload).text();
}

json Bench::move_payload(std::int64_t product) {
  return json{
      {"op", "Entrée"}, {"request", request_id("bench-move-")},
      {"id", product},  {"rev", single_int(conn(), "SELECT rev FROM products WHERE id=?", product)},
      {"qty", 1},       {"reason", "Banc d’essai"}};
}

void Bench::stock_move_section() {
  std::printf("stock move (Entrée of 1) end to end\n");
  const std::int64_t product = single_int(
      conn(), "SELECT id FROM products WHERE archived=0 AND id>=? ORDER BY id LIMIT 1", 1);
  std::optional<json> first = try_op(move_payload(product), "stock move");
  if (!first) {
    std::printf("  copy floor (VACUUM INTO + integrity_check)  ");
    copy_ms_ = median(timed_runs(runs_, [&] { copy_floor_once(); }));
    std::printf("%9.1f ms\n\n", copy_ms_);
    return;
  }
  if (!first->value("backup", false)) std::printf("  warning: the dated copy failed\n");

  // Op and floor alternate, so that both see the same state of the disk and the page cache.
  std::vector<double> whole, floor;
  for (int i = 0; i < runs_; ++i) {
    json payload = move_payload(product);
    payload["key"] = shop_.key;
    const auto start = Clock::now();
    answer_text(payload);
    whole.push_back(ms_since(start));
    floor.push_back(copy_floor_once());
  }
  std::vector<double> no_copy;
  for (int i = 0; i < runs_; ++i) {
    json payload = move_payload(product);
    payload["key"] = shop_.key;
    const auto start = Clock::now();
    kuv::handle_stock_op_text(*shop_.local.store, shop_.local.session, payload).text();
    no_copy.push_back(ms_since(start));
  }
  copy_ms_ = median(floor);
  figure("run_stock_op Entrée", whole);
  figure("  of which the handler and snapshot", no_copy);
  figure("VACUUM INTO + integrity_check alone", floor);
  figure("  of which VACUUM INTO", vacuum_runs_);
  figure("  of which integrity_check of the copy", check_runs_);
  ratio("ratio stock move / copy", median(whole) / copy_ms_, 1.5);
  std::printf("\n");
}

json Bench::checkout_payload(std::int64_t product, std::int64_t price) {
  return json{{"op", "checkout"},
              {"request", request_id("bench-sale-")},
              {"lines", json::array({json{{"id", product}, {"qty", 1}, {"price", price}}})},
              {"discount", 0},
              {"cash", price}};
}

// The writes of a one-line cash sale in one bare transaction: the least a checkout must cost.
void Bench::bare_checkout(std::int64_t product) {
  json line;
  std::int64_t price = 0;
  {
    kuv::db::Statement row =
        conn().query("SELECT sku,name,unit,price,cost FROM products WHERE id=?", product);
    if (!row.step()) kuv::db::fail_no_row();
    price = row.int64(3);
    line = {{"id", product}, {"sku", row.text(0)}, {"name", row.text(1)},  {"unit", row.text(2)},
            {"qty", 1},      {"price", price},     {"cost", row.int64(4)}, {"discount", 0}};
  }
  const std::string request = request_id("bench-floor-");
  json detail = {{"request", request},
                 {"lines", json::array({line})},
                 {"discount", 0},
                 {"subtotal", price},
                 {"author", kuv::bench::kOwnerName},
                 {"cash", price},
                 {"total", price},
                 {"change", 0},
                 {"method", "Espèces"}};
  kuv::db::Transaction tx(conn());
  conn().execute("INSERT INTO tickets(request,detail) VALUES(?,?)", request, detail.dump());
  const std::int64_t number = conn().last_insert_rowid();
  const std::string label = kuv::ticket_label(number);
  conn().execute(
      "UPDATE products SET qty=qty-?,rev=rev+1 WHERE id=? AND qty-reserved>=? AND archived=0", 1,
      product, 1);
  conn().execute(
      "INSERT INTO journal(request,product,sku,name,unit,kind,delta,balance,held,reason,doc,author,"
      "cost) SELECT ?,id,sku,name,unit,'Vente',?,qty,reserved,?,?,?,cost FROM products WHERE id=?",
      "pos:" + std::to_string(number) + ":" + std::to_string(product), -1, "Caisse · " + label,
      label, kuv::bench::kOwnerName, product);
  conn().execute("DELETE FROM parked WHERE request=?", request);
  tx.commit();
}

void Bench::checkout_section() {
  std::printf("checkout (one line, cash) end to end\n");
  const std::int64_t product = single_int(conn(),
                                          "SELECT id FROM products WHERE archived=0 AND "
                                          "qty-reserved>=? AND price>0 ORDER BY id LIMIT 1",
                                          3 * runs_ + 3);
  const std::int64_t price = single_int(conn(), "SELECT price FROM products WHERE id=?", product);
  std::optional<json> first = try_op(checkout_payload(product, price), "checkout");

  std::vector<double> whole, floor, bare;
  for (int i = 0; i < runs_; ++i) {
    if (first) {
      json payload = checkout_payload(product, price);
      payload["key"] = shop_.key;
      const auto start = Clock::now();
      answer_text(payload);
      whole.push_back(ms_since(start));
    }
    const auto start = Clock::now();
    bare_checkout(product);
    bare.push_back(ms_since(start));
    floor.push_back(bare.back() + copy_floor_once());
  }
  if (first) {
    std::vector<double> no_copy;
    for (int i = 0; i < runs_; ++i) {
      json payload = checkout_payload(product, price);
      payload["key"] = shop_.key;
      const auto start = Clock::now();
      kuv::handle_stock_op_text(*shop_.local.store, shop_.local.session, payload).text();
      no_copy.push_back(ms_since(start));
    }
    figure("run_stock_op checkout", whole);
    figure("  of which the handler and snapshot", no_copy);
  }
  figure("bare transaction (synchronous=FULL)", bare);
  figure("floor: bare transaction + copy", floor);
  if (first) ratio("ratio checkout / floor", median(whole) / median(floor), 1.5);
  std::printf("\n");
}

void Bench::plans_section() {
  std::printf("query plans: scans inside correlated subqueries (and in point lookups of ops)\n");
  int found = 0;
  std::set<std::string> done;
  for (const kuv::SnapshotList& q : kuv::snapshot_lists()) {
    done.insert(q.sql);
    found += report_plan(conn(), q.sql, false, all_plans_);
  }
  std::set<std::string> ops(std::begin(kOpQueries), std::end(kOpQueries));
  ops.insert(op_statements_.begin(), op_statements_.end());
  for (const std::string& sql : ops) {
    if (!is_plannable(sql) || !done.insert(sql).second) continue;
    // A statement without WHERE reads its whole table on purpose (the one owner row, say).
    found += report_plan(conn(), sql, sql.find(" WHERE ") != std::string::npos, all_plans_);
  }
  std::printf("  %s (%zu statements checked, %zu of them traced from the ops)\n",
              found ? "see above" : "none found", done.size(), op_statements_.size());
}

int Bench::main() {
  open_bench_shop(folder_, shop_);
  describe_shop();
  op(json{{"op", "state"}});  // the first state of the day writes the day's copy: not timed

  snapshot_section();
  shell_section();
  stock_move_section();
  checkout_section();

  {
    // One more move and one more sale, traced, to check the plans of what they really run.
    const std::int64_t product = single_int(
        conn(), "SELECT id FROM products WHERE archived=0 AND qty-reserved>=? ORDER BY id LIMIT 1",
        2);
    const std::int64_t price = single_int(conn(), "SELECT price FROM products WHERE id=?", product);
    json move = move_payload(product);
    json sale = checkout_payload(product, price);
    StatementTrace trace(conn());
    try {
      op(move);
    } catch (const kuv::Refusal&) {
      // Only the plans are wanted here; the refusal was reported above.
    }
    try {
      op(sale);
    } catch (const kuv::Refusal&) {
      // Same.
    }
    op_statements_ = trace.statements();
  }
  plans_section();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  bool all_plans = false;
  std::optional<fs::path> folder;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--plans") {
      all_plans = true;
    } else if (!folder && arg.rfind("--", 0) != 0) {
      folder = arg;
    } else {
      folder.reset();
      break;
    }
  }
  if (!folder) {
    std::fprintf(stderr, "usage: kuv-bench-snapshot FOLDER [--runs N] [--plans]\n");
    return 2;
  }
  try {
    return Bench(*folder, runs, all_plans).main();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kuv-bench-snapshot: %s\n", e.what());
    return 1;
  }
}
