// kuv-bench-sync [--rounds R] [--batch B]: the cloud service in-process on loopback behind TLS,
// one shop, N linked devices (N = 1, 10, 50), each with its own token on its own thread. Every
// device pushes R batches of B events, pulling after each push until nothing more is waiting,
// then drains what the others pushed. Prints the events accepted and delivered per second and
// the 99th percentile latency of one /sync exchange, each exchange on a new connection as the
// desktop client makes them.

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/clock.hpp"
#include "service/server.hpp"
#include "service/store.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kPhone = "+221 77 000 11 22";
constexpr const char* kPassword = "banc-essai-2024";

struct Exchange {
  long status = 0;
  json body;
  double millis = 0;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

class Client {
 public:
  Client(int port, std::string ca)
      : base_("https://127.0.0.1:" + std::to_string(port) + "/v2"), ca_(std::move(ca)) {}

  Exchange post(const std::string& path, const json& body, const std::string& token = "") const {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    std::string url = base_ + path;
    std::string text = body.dump();
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
    if (!token.empty())
      headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
    auto start = SteadyClock::now();
    CURLcode rc = curl_easy_perform(curl.get());
    Exchange exchange;
    exchange.millis = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    curl_slist_free_all(headers);
    if (rc != CURLE_OK)
      throw std::runtime_error(std::string("exchange: ") + curl_easy_strerror(rc));
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &exchange.status);
    exchange.body = json::parse(answer, nullptr, false);
    return exchange;
  }

 private:
  std::string base_;
  std::string ca_;
};

struct Device {
  json session;
  std::int64_t cursor = 0;
  std::size_t accepted = 0;
  std::size_t delivered = 0;
  std::vector<double> latencies;
};

// A sale-sized payload, as a checkout event carries it.
json sale_payload(int device, int number) {
  return json{{"request", std::to_string(device) + "-" + std::to_string(number)},
              {"lines", json::array({{{"sku", "RIZ-25KG"}, {"qty", 2}, {"price", 17500}},
                                     {{"sku", "HUILE-1L"}, {"qty", 1}, {"price", 1500}}})},
              {"total", 36500},
              {"method", "Espèces"},
              {"author", "Awa"}};
}

Exchange sync(const Client& client, Device& device, json events) {
  json body{{"shopId", device.session["shopId"]}, {"role", device.session["role"]},
            {"login", device.session["login"]},   {"after", device.cursor},
            {"events", std::move(events)},        {"staffUpdates", json::array()}};
  Exchange exchange = client.post("/sync", body, device.session["deviceToken"]);
  if (exchange.status != 200) {
    throw std::runtime_error("sync answered " + std::to_string(exchange.status) + ": " +
                             exchange.body.dump());
  }
  device.latencies.push_back(exchange.millis);
  device.cursor = exchange.body["cursor"].get<std::int64_t>();
  device.delivered += exchange.body["events"].size();
  return exchange;
}

void pull_until_done(const Client& client, Device& device) {
  while (sync(client, device, json::array()).body["more"].get<bool>()) {
  }
}

// Runs `body(i)` on `count` threads at once; the first failure is thrown once all have ended.
template <typename Body>
void on_threads(int count, Body body) {
  std::mutex mutex;
  std::string failure;
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      try {
        body(i);
      } catch (const std::exception& e) {
        std::lock_guard lock(mutex);
        if (failure.empty()) failure = e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  if (!failure.empty()) throw std::runtime_error(failure);
}

struct Figures {
  double accepted_per_second = 0;
  double delivered_per_second = 0;
  double p50_millis = 0;
  double p99_millis = 0;
  std::size_t exchanges = 0;
  std::size_t delivered = 0;
  std::size_t expected = 0;
};

Figures run(const fs::path& certs, const fs::path& folder, int devices, int rounds, int batch) {
  auto store = kuv::cloud::open_sqlite_store(folder / "cloud.sqlite3");
  kuv::cloud::SystemUnixClock clock;
  kuv::cloud::ServerOptions options;
  options.port = 0;
  options.cert = certs / "server.pem";
  options.key = certs / "server.key";
  kuv::cloud::CloudServer server(kuv::cloud::ApiContext{*store, clock}, options);
  std::thread serving([&] { server.run(); });
  Client client(server.port(), (certs / "ca.pem").string());

  Exchange registered = client.post("/register-shop", {{"phone", kPhone},
                                                       {"shopName", "Banc d’essai"},
                                                       {"ownerName", "Awa"},
                                                       {"password", kPassword},
                                                       {"deviceLabel", "PC"}});
  if (registered.status != 200) throw std::runtime_error("registration failed");
  std::vector<Device> linked(static_cast<std::size_t>(devices));
  on_threads(devices, [&](int d) {
    Exchange login = client.post("/login", {{"role", "owner"},
                                            {"phone", kPhone},
                                            {"password", kPassword},
                                            {"deviceLabel", "Appareil"}});
    if (login.status != 200) throw std::runtime_error("login failed");
    linked[static_cast<std::size_t>(d)].session = login.body;
  });

  std::atomic<int> pushing{devices};
  auto start = SteadyClock::now();
  SteadyClock::time_point pushes_done;
  on_threads(devices, [&](int d) {
    Device& device = linked[static_cast<std::size_t>(d)];
    for (int r = 0; r < rounds; ++r) {
      json events = json::array();
      for (int i = 0; i < batch; ++i) {
        int number = r * batch + i;
        events.push_back({{"eventId", "sale:" + std::to_string(d) + "-" + std::to_string(number)},
                          {"kind", "checkout"},
                          {"ts", 1'700'000'000 + number},
                          {"payload", sale_payload(d, number)}});
      }
      device.accepted += static_cast<std::size_t>(batch);
      if (sync(client, device, std::move(events)).body["more"].get<bool>()) {
        pull_until_done(client, device);
      }
    }
    if (--pushing == 0) pushes_done = SteadyClock::now();
  });
  // Every device then takes what the others pushed after its own last pull.
  on_threads(devices, [&](int d) { pull_until_done(client, linked[static_cast<std::size_t>(d)]); });
  auto end = SteadyClock::now();

  server.stop();
  serving.join();

  Figures figures;
  std::vector<double> latencies;
  std::size_t accepted = 0;
  for (const Device& device : linked) {
    accepted += device.accepted;
    figures.delivered += device.delivered;
    latencies.insert(latencies.end(), device.latencies.begin(), device.latencies.end());
  }
  figures.expected = accepted * static_cast<std::size_t>(devices - 1);
  figures.exchanges = latencies.size();
  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](std::size_t p) {
    return latencies[std::min(latencies.size() - 1, latencies.size() * p / 100)];
  };
  figures.p50_millis = percentile(50);
  figures.p99_millis = percentile(99);
  double push_seconds = std::chrono::duration<double>(pushes_done - start).count();
  double total_seconds = std::chrono::duration<double>(end - start).count();
  figures.accepted_per_second = static_cast<double>(accepted) / push_seconds;
  figures.delivered_per_second = static_cast<double>(figures.delivered) / total_seconds;
  return figures;
}

int parse_count(const char* text, const char* flag) {
  int value = std::atoi(text);
  if (value < 1) {
    std::fprintf(stderr, "%s takes a positive count\n", flag);
    std::exit(2);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  int batch = 25;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--rounds") {
      rounds = parse_count(argv[i + 1], "--rounds");
    } else if (flag == "--batch") {
      batch = std::min(50, parse_count(argv[i + 1], "--batch"));
    }
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  fs::path root = fs::temp_directory_path() / ("kuv-bench-sync-" + std::to_string(::getpid()));
  fs::create_directories(root);
  std::string command =
      std::string("bash '") + KUV_DEV_CERTS_SCRIPT + "' '" + (root / "certs").string() + "'";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "make-dev-certs.sh failed\n");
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
      Figures f = run(root / "certs", folder, devices, rounds, batch);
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
