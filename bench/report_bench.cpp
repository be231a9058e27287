// kuv-bench-report FOLDER [--runs N] [--days D]: on the large shop (generated first when the
// folder holds none), times the owner's period report and the assistant's op over the last D days
// (365 by default) against Debian's sqlite3 shell running the queries they read, alone.
//
// Both ops only read, so the shop is left as it was.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "shop_generator.hpp"
#include "stock/errors.hpp"
#include "stock/random.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace kuv::bench;

// The report's reads, in the order it makes them: the period's figures, the all-time events and
// till sessions, the sellers and the repayments collected. "@F" and "@T" stand for the period.
const char* const kReportQueries[] = {
    "SELECT detail FROM tickets WHERE ts>=@F AND ts<@T",
    "SELECT qty,cost,price FROM products WHERE archived=0 AND qty>0",
    "SELECT ts,amount,category,note FROM expenses WHERE ts>=@F AND ts<@T ORDER BY ts DESC,id DESC",
    "SELECT kind,delta,cost FROM journal WHERE ts>=@F AND ts<@T AND (kind IN "
    "('Perte','Casse','Retour client') OR (kind='Vente' AND request NOT LIKE 'pos:%' AND request "
    "NOT LIKE 'sync-pos:%'))",
    "SELECT amount,cost,qty,restock FROM refunds WHERE ts>=@F AND ts<@T",
    "SELECT ts,author,'discard',amount,'' FROM discarded UNION ALL SELECT "
    "ts,coalesce(author,''),'inventory',delta,coalesce(name,'Article') FROM journal WHERE "
    "kind='Inventaire' AND delta<>0 ORDER BY 1 DESC",
    "SELECT ts,seller,ticket,amount,reduction,cost,qty FROM refunds",
    "SELECT ts,author,ticket,amount FROM repayments",
    "SELECT o.id,o.author,o.ts,o.float,x.ts,x.counted,x.expected,x.note,count(t.id), "
    "coalesce(sum(CASE WHEN json_extract(t.detail,'$.method')='Mixte' THEN "
    "json_extract(t.detail,'$.cash') WHEN json_extract(t.detail,'$.method')='Espèces' THEN "
    "json_extract(t.detail,'$.total') ELSE 0 END),0), coalesce(sum(CASE WHEN "
    "json_extract(t.detail,'$.method')='Mobile Money' THEN json_extract(t.detail,'$.total') ELSE "
    "coalesce(json_extract(t.detail,'$.mobile'),0) END),0) FROM till_open o LEFT JOIN till_close "
    "x USING(id) LEFT JOIN tickets t ON json_extract(t.detail,'$.shift')=+o.id GROUP BY o.id ORDER "
    "BY o.id DESC",
    "SELECT json_extract(detail,'$.author'),count(*),sum(json_extract(detail,'$.total')),sum(CASE "
    "WHEN json_extract(detail,'$.method')='Mobile Money' THEN json_extract(detail,'$.total') ELSE "
    "coalesce(json_extract(detail,'$.mobile'),0) END),sum(coalesce(json_extract(detail,'$.debt'),"
    "0)) FROM tickets WHERE ts>=@F AND ts<@T GROUP BY 1 ORDER BY 3 DESC",
    "SELECT coalesce(sum(amount),0) FROM repayments WHERE ts>=@F AND ts<@T",
};

// What the assistant reads besides the report.
const char* const kAnalysisQueries[] = {
    "SELECT detail FROM tickets WHERE ts>=@F AND ts<@T ORDER BY id DESC",
    "SELECT name,qty-reserved,threshold,unit FROM products WHERE archived=0 AND "
    "qty-reserved<=threshold ORDER BY qty-reserved,name",
    "SELECT name FROM products p WHERE archived=0 AND qty>reserved AND NOT EXISTS(SELECT 1 FROM "
    "journal j WHERE j.product=p.id AND j.kind='Vente' AND j.ts>=@F AND j.ts<@T) ORDER BY name "
    "LIMIT 6",
};

// Writes the bounds into the SQL as plain numbers, because the shell runs a script file with no
// bound parameters. The search resumes at the spot just replaced; a decimal number holds no mark,
// so the loop ends once the last mark is gone. A query without marks comes back unchanged.
std::string with_period(std::string sql, std::int64_t from, std::int64_t to) {
  for (const auto& [mark, value] : {std::pair{"@F", from}, std::pair{"@T", to}}) {
    for (std::size_t at = sql.find(mark); at != std::string::npos; at = sql.find(mark, at)) {
      sql.replace(at, 2, std::to_string(value));
    }
  }
  return sql;
}

// Keeps one period and one shop for the whole benchmark, so that the op and the shell are asked
// about the same rows. The shop is attached in main(); time_op and plans go through it and need
// that to have happened, while time_shell works from the path of the database file.
class Bench {
 public:
  Bench(fs::path folder, int runs, int days) : folder_(std::move(folder)), runs_(runs) {
    // The period is half-open and ends at the next UTC midnight, so today's tickets count. With
    // days = 1 it is today alone; with 365 it is today and the 364 days before it.
    to_ = start_of_today() + 86'400;
    from_ = to_ - static_cast<std::int64_t>(days) * 86'400;
  }
  int main();

 private:
  // The request carries the same two bounds that with_period puts into the SQL.
  json period(const char* op) const { return json{{"op", op}, {"from", from_}, {"to", to_}}; }
  std::optional<std::vector<double>> time_op(const char* op);
  std::optional<double> time_shell(const std::vector<const char*>& queries, const char* label);
  void plans(const std::vector<const char*>& queries);

  fs::path folder_;
  int runs_;
  std::int64_t from_ = 0, to_ = 0;
  BenchShop shop_;
};

std::optional<std::vector<double>> Bench::time_op(const char* op) {
  json answer;
  try {
    // This first call is not timed. It shows whether the op is refused, supplies the sizes to
    // print, and reads the shop once before the clock starts. A refusal is turned into a skip only
    // here, not during the timed runs.
    answer = shop_.op(period(op));
  } catch (const kuv::Refusal& e) {
    std::printf("  skipped: op %s answered “%s”\n", op, e.what());
    return std::nullopt;
  }
  // A list absent from the answer counts as empty, so the same line serves both ops.
  std::printf("  op %s: %zu bytes of JSON, %zu sellers, %zu shifts, %zu events\n", op,
              answer.dump().size(), answer.value("sellers", json::array()).size(),
              answer.value("shifts", json::array()).size(),
              answer.value("events", json::array()).size());
  return timed_runs(runs_, [&] { shop_.op(period(op)); });
}

std::optional<double> Bench::time_shell(const std::vector<const char*>& queries,
                                        const char* label) {
  // The fresh key in the name keeps two benchmarks running at once from overwriting each other's
  // script.
  const fs::path script =
      fs::temp_directory_path() / ("kuv-bench-" + kuv::new_session_key() + ".sql");
  {
    // The stream lives in its own block so that it is flushed and closed before the shell opens
    // the script.
    std::ofstream out(script);
    for (const char* q : queries) out << with_period(q, from_, to_) << ";\n";
  }
  const fs::path database = folder_ / "stock.sqlite3";
  std::vector<double> runs;
  int status = 0;
  // The first failing run ends the loop. Its time is pushed too, but the status test below then
  // drops the whole series, so it never reaches a median.
  for (int i = 0; i < runs_ && status == 0; ++i) {
    ShellRun run = run_sqlite_shell(database, script, "/dev/null");
    status = run.status;
    runs.push_back(run.ms);
  }
  std::error_code error;
  // The error_code overload does not throw, so a script that cannot be removed does not cost the
  // measurements.
  fs::remove(script, error);
  if (status != 0) {
    std::printf("  sqlite3 failed (status %d); no figure\n", status);
    return std::nullopt;
  }
  figure(label, runs);
  return median(runs);
}

void Bench::plans(const std::vector<const char*>& queries) {
  int found = 0;
  for (const char* q : queries) {
    const std::string sql = "EXPLAIN QUERY PLAN " + with_period(q, from_, to_);
    kuv::db::Statement st = shop_.conn().prepare(sql);
    while (st.step()) {
      // Column 3 of EXPLAIN QUERY PLAN holds the readable detail. Details starting with SCAN
      // include walks over a whole index, so those are printed too; SEARCH lines are passed over.
      const std::string detail = st.text(3);
      // Whole-table scans are expected for the all-time lists and the active products; they
      // are printed so that a new one shows.
      if (detail.rfind("SCAN ", 0) == 0 && detail != "SCAN CONSTANT ROW") {
        std::printf("    %-18.18s… %s\n", q, detail.c_str());
        ++found;
      }
    }
  }
  if (found == 0) std::printf("    no table scan\n");
}

int Bench::main() {
  open_bench_shop(folder_, shop_);
  std::printf("shop %s: %lld tickets in the period, %lld journal rows, %lld products\n\n",
              folder_.c_str(),
              static_cast<long long>(
                  single_int(shop_.conn(), "SELECT count(*) FROM tickets WHERE ts>=?", from_)),
              static_cast<long long>(count_rows(shop_.conn(), "SELECT count(*) FROM journal")),
              static_cast<long long>(count_rows(shop_.conn(), "SELECT count(*) FROM products")));

  std::vector<const char*> report(std::begin(kReportQueries), std::end(kReportQueries));
  // The report's eleven queries are also the first eleven of the assistant's fourteen, so a query
  // added to the report's list is counted on both sides.
  std::vector<const char*> assistant = report;
  assistant.insert(assistant.end(), std::begin(kAnalysisQueries), std::end(kAnalysisQueries));

  std::printf("period report (op report)\n");
  auto report_runs = time_op("report");
  if (report_runs) figure("run_stock_op report", *report_runs);
  auto report_shell = time_shell(report, "sqlite3 -json, the report's queries alone");
  // Median over median: 30 ms for the op against 20 ms for the shell gives 1.5. If either side has
  // no figure, no ratio is printed.
  if (report_runs && report_shell)
    ratio("ratio report / sqlite3", median(*report_runs) / *report_shell, 2.0);

  std::printf("\nassistant (op assistant: the report and the local analysis)\n");
  auto assistant_runs = time_op("assistant");
  if (assistant_runs) figure("run_stock_op assistant", *assistant_runs);
  auto assistant_shell = time_shell(assistant, "sqlite3 -json, the assistant's queries alone");
  if (assistant_runs && assistant_shell)
    ratio("ratio assistant / sqlite3", median(*assistant_runs) / *assistant_shell, 2.0);

  std::printf("\nquery plans: table scans\n");
  // The assistant's list contains the report's, so one call covers both.
  plans(assistant);
  // A refused op or a failed shell run has only left its figure out; the exit status is still 0.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  int days = 365;
  std::optional<fs::path> folder;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      // atoi gives 0 for text that is not a number, and max turns that into one run, so a series
      // that succeeds has at least one value for its median.
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--days" && i + 1 < argc) {
      days = std::max(1, std::atoi(argv[++i]));
    } else if (!folder && arg.rfind("--", 0) != 0) {
      folder = arg;
    } else {
      // A second folder, an unknown option or an option without its value ends here. Clearing the
      // folder leads to the usage message even when a valid folder was read earlier.
      folder.reset();
      break;
    }
  }
  if (!folder) {
    std::fprintf(stderr, "usage: kuv-bench-report FOLDER [--runs N] [--days D]\n");
    return 2;
  }
  try {
    // Exit status 1 means that opening or measuring failed; 2 is kept for a bad command line.
    return Bench(*folder, runs, days).main();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kuv-bench-report: %s\n", e.what());
    return 1;
  }
}
