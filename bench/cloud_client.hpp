#pragma once
// What the benchmarks of the cloud service share: the development certificates, a libcurl
// client that opens a new connection for each exchange (as the desktop client does) and trusts
// only the development CA, and the ordinary load of one shop's devices: each pushes batches of
// sale-sized events and pulls after each push, then drains what the others pushed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kuv::bench {

// --rounds R (pushes per device) and --batch B (events per push, at most 50), `defaults`
// where not given; a count that is not positive ends the program with status 2.
struct LoadFlags {
  int rounds = 20;
  int batch = 25;
};
LoadFlags read_load_flags(int argc, char** argv, LoadFlags defaults = {});

// Makes the development CA and server certificate in `folder` with the project's script.
// Throws when the script fails.
void make_dev_certs(const std::filesystem::path& folder);

struct Exchange {
  long status = 0;
  nlohmann::json body;  // discarded when the answer is not JSON
  double millis = 0;
};

class CloudClient {
 public:
  // `source` is the local address the connections leave from; empty leaves it to the system.
  CloudClient(int port, std::string ca, std::string source = "");

  // Throws std::runtime_error when the exchange itself fails (no answer).
  Exchange post(const std::string& path, const nlohmann::json& body,
                const std::string& token = "") const;

  int port() const { return port_; }
  const std::string& ca() const { return ca_; }

 private:
  int port_;
  std::string base_;
  std::string ca_;
  std::string source_;
};

struct Device {
  nlohmann::json session;
  std::int64_t cursor = 0;
  std::size_t accepted = 0;
  std::size_t delivered = 0;
  std::vector<double> latencies;
};

// One /sync exchange of `device` pushing `events`, whatever its answer; on 200 the device's
// cursor, delivered count and latencies follow it. Throws only when there is no answer.
Exchange exchange_sync(const CloudClient& client, Device& device, nlohmann::json events);
// As exchange_sync, but any answer other than 200 throws.
Exchange sync(const CloudClient& client, Device& device, nlohmann::json events);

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

struct ShopLoad {
  double seconds = 0;  // from the first push to the last drain
  double accepted_per_second = 0;
  double delivered_per_second = 0;
  double p50_millis = 0;
  double p99_millis = 0;
  std::size_t exchanges = 0;
  std::size_t pushes = 0;  // the exchanges that carried events
  std::size_t accepted = 0;
  std::size_t delivered = 0;
  std::size_t expected = 0;
};

// The ordinary load of `shops` shops of `devices` owner devices each. Every device pushes
// `rounds` batches of `batch` events, or fewer once `limit` (not zero) has passed since the first
// push. With no `push_every` it pushes back to back, pulling after each push until nothing more
// waits; otherwise its pushes are that far apart (the devices of a shop in turn) and between
// them it only pulls, one exchange every `pull_every`.
struct ShopLoadPlan {
  int shops = 1;
  int devices = 1;
  int rounds = 20;
  int batch = 25;
  std::chrono::seconds limit{0};
  std::chrono::milliseconds push_every{0};
  std::chrono::milliseconds pull_every{0};
};

// How far apart each device of a shop of `devices` pushes its batches of `batch` events so that
// the shop stores at most `share` of `per_minute` events in any minute.
std::chrono::milliseconds paced_push_interval(int devices, int batch, std::int64_t per_minute,
                                              double share);

// Registers the plan's shops (each from a loopback address of its own, 127.0.5.x, under the
// phone `phone_prefix` followed by the shop's number in two digits), links their owner devices by
// /login and runs the load. Each device connects from a loopback address of its own (127.0.2.x).
ShopLoad run_shop_load(const CloudClient& client, const std::string& phone_prefix,
                       const ShopLoadPlan& plan);

}  // namespace kuv::bench
