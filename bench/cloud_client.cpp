#include "cloud_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kuv::bench {

namespace {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kPassword = "banc-essai-2024";

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A sale-sized payload, as a checkout event carries it.
json sale_payload(int device, int number) {
  return json{{"request", std::to_string(device) + "-" + std::to_string(number)},
              {"lines", json::array({{{"sku", "RIZ-25KG"}, {"qty", 2}, {"price", 17500}},
                                     {{"sku", "HUILE-1L"}, {"qty", 1}, {"price", 1500}}})},
              {"total", 36500},
              {"method", "Espèces"},
              {"author", "Awa"}};
}

void pull_until_done(const CloudClient& client, Device& device) {
  while (sync(client, device, json::array()).body["more"].get<bool>()) {
  }
}

int positive_count(const char* text, const char* flag) {
  int value = std::atoi(text);
  if (value < 1) {
    std::fprintf(stderr, "%s takes a positive count\n", flag);
    std::exit(2);
  }
  return value;
}

}  // namespace

LoadFlags read_load_flags(int argc, char** argv, LoadFlags defaults) {
  LoadFlags flags = defaults;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--rounds") {
      flags.rounds = positive_count(argv[i + 1], "--rounds");
    } else if (flag == "--batch") {
      flags.batch = std::min(50, positive_count(argv[i + 1], "--batch"));
    }
  }
  return flags;
}

void make_dev_certs(const std::filesystem::path& folder) {
  std::string command =
      std::string("bash '") + KUV_DEV_CERTS_SCRIPT + "' '" + folder.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make-dev-certs.sh failed");
}

CloudClient::CloudClient(int port, std::string ca, std::string source)
    : port_(port),
      base_("https://127.0.0.1:" + std::to_string(port) + "/v2"),
      ca_(std::move(ca)),
      source_(std::move(source)) {}

Exchange CloudClient::post(const std::string& path, const json& body,
                           const std::string& token) const {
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
  if (!source_.empty())
    curl_easy_setopt(curl.get(), CURLOPT_INTERFACE, ("host!" + source_).c_str());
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
  if (rc != CURLE_OK) throw std::runtime_error(std::string("exchange: ") + curl_easy_strerror(rc));
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &exchange.status);
  exchange.body = json::parse(answer, nullptr, false);
  return exchange;
}

Exchange exchange_sync(const CloudClient& client, Device& device, json events) {
  json body{{"shopId", device.session["shopId"]}, {"role", device.session["role"]},
            {"login", device.session["login"]},   {"after", device.cursor},
            {"events", std::move(events)},        {"staffUpdates", json::array()}};
  Exchange exchange = client.post("/sync", body, device.session["deviceToken"]);
  if (exchange.status == 200) {
    device.latencies.push_back(exchange.millis);
    device.cursor = exchange.body["cursor"].get<std::int64_t>();
    device.delivered += exchange.body["events"].size();
  }
  return exchange;
}

Exchange sync(const CloudClient& client, Device& device, json events) {
  Exchange exchange = exchange_sync(client, device, std::move(events));
  if (exchange.status != 200) {
    throw std::runtime_error("sync answered " + std::to_string(exchange.status) + ": " +
                             exchange.body.dump());
  }
  return exchange;
}

std::chrono::milliseconds paced_push_interval(int devices, int batch, std::int64_t per_minute,
                                              double share) {
  const double shop_events_per_ms = share * static_cast<double>(per_minute) / 60'000.0;
  // Rounded up, so that the pace never passes the share.
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(std::ceil(devices * batch / shop_events_per_ms)));
}

ShopLoad run_shop_load(const CloudClient& client, const std::string& phone_prefix,
                       const ShopLoadPlan& plan) {
  const int total = plan.shops * plan.devices;
  std::vector<std::string> phones;
  for (int s = 0; s < plan.shops; ++s) {
    char number[16];
    std::snprintf(number, sizeof number, "%02d", s);
    phones.push_back(phone_prefix + number);
    // One address registers only a few shops, as a shop's owner does.
    CloudClient from_owner(client.port(), client.ca(), "127.0.5." + std::to_string(1 + s % 250));
    Exchange registered = from_owner.post("/register-shop", {{"phone", phones.back()},
                                                             {"shopName", "Banc d’essai"},
                                                             {"ownerName", "Awa"},
                                                             {"password", kPassword},
                                                             {"deviceLabel", "PC"}});
    if (registered.status != 200) {
      throw std::runtime_error("registration answered " + std::to_string(registered.status) + ": " +
                               registered.body.dump());
    }
  }
  std::vector<Device> linked(static_cast<std::size_t>(total));
  // Each device connects from a loopback address of its own, as devices reach the service from
  // their own networks: from one address, 50 at once would pass the service's cap per address.
  std::vector<CloudClient> own;
  for (int d = 0; d < total; ++d) {
    own.emplace_back(client.port(), client.ca(), "127.0.2." + std::to_string(1 + d % 250));
  }
  on_threads(total, [&](int d) {
    Exchange login = own[static_cast<std::size_t>(d)].post(
        "/login", {{"role", "owner"},
                   {"phone", phones[static_cast<std::size_t>(d / plan.devices)]},
                   {"password", kPassword},
                   {"deviceLabel", "Appareil"}});
    if (login.status != 200) {
      throw std::runtime_error("login answered " + std::to_string(login.status) + ": " +
                               login.body.dump());
    }
    linked[static_cast<std::size_t>(d)].session = login.body;
  });

  std::atomic<int> pushing{total};
  std::atomic<std::size_t> pushes{0};
  auto start = SteadyClock::now();
  SteadyClock::time_point pushes_done;
  on_threads(total, [&](int d) {
    Device& device = linked[static_cast<std::size_t>(d)];
    const CloudClient& from_device = own[static_cast<std::size_t>(d)];
    const bool timed = plan.limit.count() > 0;
    const bool paced = plan.push_every.count() > 0;
    // The devices of a shop take their turns, so that the shop's pushes are spread evenly.
    auto next_push = start + plan.push_every * (d % plan.devices) / plan.devices;
    for (int r = 0; r < plan.rounds && !(timed && SteadyClock::now() - start > plan.limit);) {
      const auto now = SteadyClock::now();
      if (paced && now < next_push) {
        sync(from_device, device, json::array());
        std::this_thread::sleep_until(std::min(next_push, now + plan.pull_every));
        continue;
      }
      json events = json::array();
      for (int i = 0; i < plan.batch; ++i) {
        int number = r * plan.batch + i;
        events.push_back({{"eventId", "sale:" + std::to_string(d) + "-" + std::to_string(number)},
                          {"kind", "checkout"},
                          {"ts", 1'700'000'000 + number},
                          {"payload", sale_payload(d, number)}});
      }
      device.accepted += static_cast<std::size_t>(plan.batch);
      ++pushes;
      ++r;
      next_push += plan.push_every;
      if (sync(from_device, device, std::move(events)).body["more"].get<bool>()) {
        pull_until_done(from_device, device);
      }
    }
    if (--pushing == 0) pushes_done = SteadyClock::now();
  });
  // Every device then takes what the others of its shop pushed after its own last pull.
  on_threads(total, [&](int d) {
    pull_until_done(own[static_cast<std::size_t>(d)], linked[static_cast<std::size_t>(d)]);
  });
  auto end = SteadyClock::now();

  ShopLoad load;
  std::vector<double> latencies;
  for (int s = 0; s < plan.shops; ++s) {
    std::size_t shop_accepted = 0;
    for (int d = s * plan.devices; d < (s + 1) * plan.devices; ++d) {
      const Device& device = linked[static_cast<std::size_t>(d)];
      shop_accepted += device.accepted;
      load.delivered += device.delivered;
      latencies.insert(latencies.end(), device.latencies.begin(), device.latencies.end());
    }
    load.accepted += shop_accepted;
    load.expected += shop_accepted * static_cast<std::size_t>(plan.devices - 1);
  }
  load.exchanges = latencies.size();
  load.pushes = pushes;
  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](std::size_t p) {
    return latencies[std::min(latencies.size() - 1, latencies.size() * p / 100)];
  };
  load.p50_millis = percentile(50);
  load.p99_millis = percentile(99);
  double push_seconds = std::chrono::duration<double>(pushes_done - start).count();
  double total_seconds = std::chrono::duration<double>(end - start).count();
  load.seconds = total_seconds;
  load.accepted_per_second = static_cast<double>(load.accepted) / push_seconds;
  load.delivered_per_second = static_cast<double>(load.delivered) / total_seconds;
  return load;
}

}  // namespace kuv::bench
