#include "bench_common.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "shop_generator.hpp"
#include "stock/router.hpp"

extern char** environ;

namespace kuv::bench {

namespace fs = std::filesystem;
using nlohmann::json;

double ms_since(BenchClock::time_point start) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string runs_text(const std::vector<double>& values) {
  std::string out;
  for (double v : values) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%s%.1f", out.empty() ? "" : " ", v);
    out += buffer;
  }
  return out;
}

void figure(const char* label, const std::vector<double>& values) {
  std::printf("  %-44s %9.1f ms   (runs: %s)\n", label, median(values), runs_text(values).c_str());
}

void ratio(const char* label, double value, double target) {
  std::printf("  %-44s %9.2f      target <= %.1f: %s\n", label, value, target,
              value <= target ? "met" : "MISSED");
}

std::int64_t count_rows(db::Connection& conn, const char* sql) {
  db::Statement st = conn.prepare(sql);
  return st.step() ? st.int64(0) : 0;
}

std::int64_t single_int(db::Connection& conn, const char* sql, std::int64_t arg) {
  db::Statement st = conn.query(sql, arg);
  if (!st.step()) db::fail_no_row();
  return st.int64(0);
}

ShellRun run_sqlite_shell(const fs::path& database, const fs::path& script, const fs::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, script.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string db_arg = database.string();
  char arg0[] = "sqlite3";
  char arg1[] = "-json";
  char* argv[] = {arg0, arg1, db_arg.data(), nullptr};

  ShellRun run;
  const auto start = BenchClock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start sqlite3: %s\n", std::strerror(rc));
    return run;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.ms = ms_since(start);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

json BenchShop::op(json payload) {
  payload["key"] = key;
  return run_stock_op(local, payload);
}

void open_bench_shop(const fs::path& folder, BenchShop& shop) {
  if (!shop_exists(folder)) {
    std::printf("no shop in %s: generating it\n", folder.c_str());
    ShopShape shape;
    shape.end_ts = start_of_today();
    const auto start = BenchClock::now();
    ShopSummary summary = generate_shop(folder, shape);
    std::printf("generated in %.1f s\n%s\n", ms_since(start) / 1000, describe(summary).c_str());
  }
  shop.local = Local::open(folder);
  if (!shop.local.store) throw std::runtime_error("cannot open the shop: " + shop.local.open_error);
  json login = run_stock_op(shop.local, json{{"op", "login"}, {"password", kOwnerPassword}});
  shop.key = login.value("key", "");
  if (shop.key.empty()) throw std::runtime_error("login answered " + login.dump());
}

}  // namespace kuv::bench
