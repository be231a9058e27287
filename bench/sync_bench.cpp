// kuv-bench-sync [--rounds R] [--batch B]: the cloud service in-process on loopback behind TLS,
// N linked devices (N = 1, 10, 50), each with its own token on its own thread, in shops of at
// most 10 devices. Every device pushes R batches of B events back to back, pulling after each
// push until nothing more is waiting, then drains what the others of its shop pushed. Prints the
// events accepted and delivered per second and the 99th percentile latency of one /sync
// exchange, each exchange on a new connection as the desktop client makes them.
//
// The service stores at most kShopEventsPerMinute events of one shop a minute, so one shop's
// throughput is that bound by design: a shop here pushes no more than the bound in the whole
// run, and the service's throughput shows over several shops at once.

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "cloud_client.hpp"
#include "service/api.hpp"
#include "service/clock.hpp"
#include "service/server.hpp"
#include "service/store.hpp"

namespace {

namespace fs = std::filesystem;
using kuv::bench::ShopLoad;

constexpr const char* kPhonePrefix = "+221 77 000 1";
constexpr int kMostDevicesPerShop = 10;

ShopLoad run(const fs::path& certs, const fs::path& folder, const kuv::bench::ShopLoadPlan& plan) {
  auto store = kuv::cloud::open_sqlite_store(folder / "cloud.sqlite3");
  kuv::cloud::SystemUnixClock clock;
  kuv::cloud::ServerOptions options;
  options.port = 0;
  options.cert = certs / "server.pem";
  options.key = certs / "server.key";
  kuv::cloud::CloudServer server(kuv::cloud::ApiContext{*store, clock}, options);
  std::thread serving([&] { server.run(); });
  kuv::bench::CloudClient client(server.port(), (certs / "ca.pem").string());
  ShopLoad load;
  try {
    load = kuv::bench::run_shop_load(client, kPhonePrefix, plan);
  } catch (...) {
    server.stop();
    serving.join();
    throw;
  }
  server.stop();
  serving.join();
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  const kuv::bench::LoadFlags flags =
      kuv::bench::read_load_flags(argc, argv, {.rounds = 12, .batch = 25});
  const int rounds = flags.rounds;
  const int batch = flags.batch;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  fs::path root = fs::temp_directory_path() / ("kuv-bench-sync-" + std::to_string(::getpid()));
  fs::create_directories(root);
  try {
    kuv::bench::make_dev_certs(root / "certs");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  // As many devices to a shop as keep the shop's whole run within one minute's bound.
  const std::int64_t per_device = std::int64_t{rounds} * batch;
  const int per_shop = static_cast<int>(
      std::min<std::int64_t>(kMostDevicesPerShop, kuv::cloud::kShopEventsPerMinute / per_device));
  if (per_shop < 1) {
    std::fprintf(stderr, "%d pushes of %d events pass the %lld events a shop may store a minute\n",
                 rounds, batch, static_cast<long long>(kuv::cloud::kShopEventsPerMinute));
    fs::remove_all(root);
    return 2;
  }
  std::printf(
      "/sync on loopback over TLS, %d pushes of %d events per device back to back, shops of at "
      "most %d devices (each within its %lld events a minute), a new connection per exchange\n",
      rounds, batch, per_shop, static_cast<long long>(kuv::cloud::kShopEventsPerMinute));
  std::printf("%8s %6s %12s %13s %9s %9s %10s %s\n", "devices", "shops", "accepted/s",
              "delivered/s", "p50 (ms)", "p99 (ms)", "exchanges", "delivered/expected");
  int status = 0;
  for (int devices : {1, 10, 50}) {
    try {
      fs::path folder = root / ("n" + std::to_string(devices));
      fs::create_directories(folder);
      kuv::bench::ShopLoadPlan plan;
      plan.devices = std::min(devices, per_shop);
      plan.shops = (devices + plan.devices - 1) / plan.devices;
      plan.rounds = rounds;
      plan.batch = batch;
      ShopLoad f = run(root / "certs", folder, plan);
      std::printf("%8d %6d %12.0f %13.0f %9.1f %9.1f %10zu %zu/%zu\n", plan.shops * plan.devices,
                  plan.shops, f.accepted_per_second, f.delivered_per_second, f.p50_millis,
                  f.p99_millis, f.exchanges, f.delivered, f.expected);
      std::fflush(stdout);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "N=%d: %s\n", devices, e.what());
      status = 1;
    }
  }
  fs::remove_all(root);
  curl_global_cleanup();
  return status;
}
