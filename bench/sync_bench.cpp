// kuv-bench-sync [--rounds R] [--batch B]: the cloud service in-process on loopback behind TLS,
// one shop, N linked devices (N = 1, 10, 50), each with its own token on its own thread. Every
// device pushes R batches of B events, pulling after each push until nothing more is waiting,
// then drains what the others pushed. Prints the events accepted and delivered per second and
// the 99th percentile latency of one /sync exchange, each exchange on a new connection as the
// desktop client makes them.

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
#include "service/clock.hpp"
#include "service/server.hpp"
#include "service/store.hpp"

namespace {

namespace fs = std::filesystem;
using kuv::bench::ShopLoad;

constexpr const char* kPhone = "+221 77 000 11 22";

ShopLoad run(const fs::path& certs, const fs::path& folder, int devices, int rounds, int batch) {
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
    load = kuv::bench::run_shop_load(client, kPhone, devices, rounds, batch);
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
  const kuv::bench::LoadFlags flags = kuv::bench::read_load_flags(argc, argv);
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
  std::printf(
      "/sync on loopback over TLS, %d pushes of %d events per device, a new connection "
      "per exchange\n",
      rounds, batch);
  std::printf("%8s %12s %13s %9s %9s %10s %s\n", "devices", "accepted/s", "delivered/s", "p50 (ms)",
              "p99 (ms)", "exchanges", "delivered/expected");
  int status = 0;
  for (int devices : {1, 10, 50}) {
    try {
      fs::path folder = root / ("n" + std::to_string(devices));
      fs::create_directories(folder);
      ShopLoad f = run(root / "certs", folder, devices, rounds, batch);
      std::printf("%8d %12.0f %13.0f %9.1f %9.1f %10zu %zu/%zu\n", devices, f.accepted_per_second,
                  f.delivered_per_second, f.p50_millis, f.p99_millis, f.exchanges, f.delivered,
                  f.expected);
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
