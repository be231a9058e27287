#pragma once
// What the benchmarks share: timing and printing of figures, Debian's sqlite3 shell timed around
// the whole process, and the large shop opened with an owner session.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "stock/db.hpp"
#include "stock/store.hpp"

namespace kuv::bench {

using BenchClock = std::chrono::steady_clock;

double ms_since(BenchClock::time_point start);
double median(std::vector<double> values);
std::string runs_text(const std::vector<double>& values);

// "label   median ms   (runs: …)"
void figure(const char* label, const std::vector<double>& values);
// "label   value   target <= t: met|MISSED"
void ratio(const char* label, double value, double target);

template <typename F>
std::vector<double> timed_runs(int runs, F&& body) {
  std::vector<double> out;
  for (int i = 0; i < runs; ++i) {
    const auto start = BenchClock::now();
    body();
    out.push_back(ms_since(start));
  }
  return out;
}

std::int64_t count_rows(db::Connection& conn, const char* sql);
std::int64_t single_int(db::Connection& conn, const char* sql, std::int64_t arg);

struct ShellRun {
  double ms = 0;
  int status = -1;
};

// `sqlite3 -json DATABASE < script > out`, timed around the whole process.
ShellRun run_sqlite_shell(const std::filesystem::path& database,
                          const std::filesystem::path& script, const std::filesystem::path& out);

// The shop of the folder (generated first when the folder holds none) with an owner session.
struct BenchShop {
  Local local;
  std::string key;

  db::Connection& conn() { return local.store->db; }
  // Runs one op of the owner through the router, as the page would.
  nlohmann::json op(nlohmann::json payload);
};

// Throws std::runtime_error when the shop cannot be opened or the owner cannot log in.
void open_bench_shop(const std::filesystem::path& folder, BenchShop& shop);

}  // namespace kuv::bench
