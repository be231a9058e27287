// kuv-bench-hostile [--rounds R] [--batch B] [--seconds S]: the built kuv-cloud in a process of
// its own on loopback, and the ordinary load of 10 devices of one shop (each pulling five times a
// second and pushing R batches of B sale events, paced so that the shop stays within the events
// the service lets it store a minute, for S seconds at most), run on fresh service files: calm,
// then beside each hostile load in turn. Prints each run's /sync latencies, the service's peak
// resident memory (VmHWM) and the peak size of its files, then per load the ratio of its 99th
// percentile to the calm one (target at most 2) and whether the peak memory stays under 512 MB.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "cloud_client.hpp"
#include "service/api.hpp"
#include "service/credentials.hpp"
#include "service/store.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kDevices = 10;
constexpr int kSilentClients = 32;
constexpr int kSlowBodyClients = 32;
// The slow clients leave from this many loopback addresses in turn, fewer of them per address
// than the service's cap, so that all of them are let in and held.
constexpr int kSlowAddresses = 8;
constexpr std::chrono::seconds kSlowPace{2};
// The largest event payload the service stores, and as many of them as one request body of at
// most 4 MiB carries.
constexpr std::size_t kLargestPayloadBytes = 256 * 1024;
constexpr int kLargestEventsPerPush = 15;
constexpr double kMemoryTargetMegabytes = 512;
// The ordinary shop pushes at most this share of the events the service lets a shop store in a
// minute, evenly spread: a busy shop well inside its bound, never refused.
constexpr double kOrdinaryShareOfBound = 0.8;
// And between its pushes each device pulls, one exchange every so often, so that the run holds
// enough exchanges for its 99th percentile to mean something.
constexpr std::chrono::milliseconds kOrdinaryPullEvery{200};

// The answers a hostile load got, by status, and the exchanges that got none.
// How long a flood worker waits after an exchange that got no answer.
constexpr auto kRetryPause = std::chrono::milliseconds(5);

class Answers {
 public:
  void add(long status) {
    std::lock_guard lock(mutex_);
    ++counts_[status];
  }
  void add(const std::function<kuv::bench::Exchange()>& exchange) {
    try {
      add(exchange().status);
    } catch (const std::exception&) {
      {
        std::lock_guard lock(mutex_);
        ++unanswered_;
      }
      // A connection closed at accept is tried again a moment later, as any client does: one
      // that retried at once would spin, and the bench would measure its own threads taking the
      // machine rather than the service.
      std::this_thread::sleep_for(kRetryPause);
    }
  }
  long count(long status) const {
    std::lock_guard lock(mutex_);
    auto found = counts_.find(status);
    return found == counts_.end() ? 0 : found->second;
  }
  // "200: 12, 429 (refused): 3400, no answer: 0"
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& [status, count] : counts_) {
      out += std::to_string(status) + (status == 429 ? " (refused)" : "") + ": " +
             std::to_string(count) + ", ";
    }
    return out + "no answer: " + std::to_string(unanswered_);
  }

 private:
  mutable std::mutex mutex_;
  std::map<long, long> counts_;
  long unanswered_ = 0;
};

std::string slow_source(int i) {
  return "127.0.1." + std::to_string(1 + i % kSlowAddresses);
}

// kuv-cloud started on a free port, its log in a file; stopped with SIGTERM at the end.
class ServiceProcess {
 public:
  ServiceProcess(const fs::path& certs, const fs::path& folder) {
    const fs::path log = folder / "kuv-cloud.log";
    std::vector<std::string> args = {KUV_CLOUD_PATH,
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--cert",
                                     (certs / "server.pem").string(),
                                     "--key",
                                     (certs / "server.key").string(),
                                     "--data",
                                     (folder / "cloud.sqlite3").string()};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("kuv-cloud could not be started");
    // The first line tells the port it took.
    for (auto start = std::chrono::steady_clock::now(); port_ == 0;) {
      std::ifstream in(log);
      std::string line;
      if (std::getline(in, line) && line.find("écoute") != std::string::npos) {
        port_ = std::stoi(line.substr(line.rfind(':') + 1));
      } else if (std::chrono::steady_clock::now() - start > 10s) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("kuv-cloud did not start: " + line);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
  }
  ~ServiceProcess() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  int port() const { return port_; }

  // The peak resident memory of the process so far, in MB.
  double peak_megabytes() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) {
        std::istringstream fields(line.substr(6));
        double kilobytes = 0;
        fields >> kilobytes;
        return kilobytes / 1024;
      }
    }
    return 0;
  }

  // The processor time the process has used so far (user and system), in seconds.
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which is in parentheses and may hold spaces:
    // utime and stime are the 12th and 13th of them.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
      if (i >= 12) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A TCP connection from `source` that never says a word; -1 when it cannot connect.
int silent_connection(const std::string& source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{AF_INET, 0, {}, {}};
  sockaddr_in to{AF_INET, htons(static_cast<std::uint16_t>(port)), {}, {}};
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// The sizes of the service's files in `folder` (the database, its write-ahead log and its
// shared memory), in MB.
double folder_megabytes(const fs::path& folder) {
  std::error_code error;
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().filename().string().rfind("cloud.sqlite3", 0) != 0) continue;
    const std::uintmax_t size = entry.file_size(error);
    if (!error) bytes += size;
  }
  return static_cast<double>(bytes) / (1024 * 1024);
}

// A hostile load, held from its start until stop(): its threads run until told to end.
class HostileLoad {
 public:
  virtual ~HostileLoad() = default;

  // Ends the load's threads. Each load calls it in its destructor too, before its own members,
  // which the threads use, are gone.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  // What the load did, in one line; read once it has stopped.
  virtual std::string summary() const = 0;

 protected:
  bool done() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  // Waits `pause`, or less when the load is stopped meanwhile; true once it is.
  bool wait_done(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, pause, [this] { return done_; });
  }
  template <typename Body>
  void start(Body body) {
    threads_.emplace_back(std::move(body));
  }

  // Holds `fds.size()` silent connections, the i-th from `source(i)`, each opened again as soon
  // as the service drops it; answers how many times one was.
  int hold_silent(int port, std::size_t count, const std::function<std::string(int)>& source) {
    std::vector<pollfd> fds;
    for (std::size_t i = 0; i < count; ++i) {
      fds.push_back({silent_connection(source(static_cast<int>(i)), port), POLLIN, 0});
    }
    int cuts = 0;
    while (!done()) {
      ::poll(fds.data(), fds.size(), 200);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        char byte;
        if (fds[i].fd >= 0 && (fds[i].revents == 0 || ::recv(fds[i].fd, &byte, 1, MSG_PEEK) > 0))
          continue;
        if (fds[i].fd >= 0) {
          ::close(fds[i].fd);
          ++cuts;
        }
        fds[i].fd = silent_connection(source(static_cast<int>(i)), port);
      }
      // Paced a little, so that the load is hostile without taking a core of the machine.
      std::this_thread::sleep_for(5ms);
    }
    for (const pollfd& p : fds) {
      if (p.fd >= 0) ::close(p.fd);
    }
    return cuts;
  }

  // A shop of the load's own, its owner's session.
  static json register_own(const kuv::bench::CloudClient& client, const std::string& phone) {
    kuv::bench::Exchange r = client.post("/register-shop", {{"phone", phone},
                                                            {"shopName", "Charge"},
                                                            {"ownerName", "Binta"},
                                                            {"password", "charge-hostile-1"},
                                                            {"deviceLabel", "PC"}});
    if (r.status != 200) throw std::runtime_error("the load's shop could not be registered");
    return r.body;
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;

 private:
  bool done_ = false;
  std::vector<std::thread> threads_;
};

// Silent TCP connections and TLS clients sending a request body a byte every two seconds, each
// opened again as soon as the service cuts it; and one device of its own shop pushing the
// largest events, one push after the other.
class SlowClientsAndLargestPushes : public HostileLoad {
 public:
  SlowClientsAndLargestPushes(int port, const std::string& ca) : client_(port, ca) {
    pusher_.session = register_own(client_, "+221 76 999 00 00");
    start([this, port] { silent_cuts_ = hold_silent(port, kSilentClients, slow_source); });
    for (int i = 0; i < kSlowBodyClients; ++i) {
      start([this, port, ca, i] { send_slowly(port, ca, slow_source(i)); });
    }
    start([this] { push_largest(); });
  }

  ~SlowClientsAndLargestPushes() override { stop(); }

  std::string summary() const override {
    const long stored = pushes_.count(200);
    double stored_mib = static_cast<double>(stored) * kLargestEventsPerPush *
                        static_cast<double>(kLargestPayloadBytes) / (1024 * 1024);
    char text[512];
    std::snprintf(
        text, sizeof text,
        "%d silent TCP and %d TLS clients sending a body byte every %llds, from %d addresses, cut "
        "and opened again %d and %d times; one device of another shop pushed %d events of %zu "
        "KiB at a time, stored %ld times (%.0f MiB); its answers: %s",
        kSilentClients, kSlowBodyClients, static_cast<long long>(kSlowPace.count()), kSlowAddresses,
        silent_cuts_.load(), slow_cuts_.load(), kLargestEventsPerPush, kLargestPayloadBytes / 1024,
        stored, stored_mib, pushes_.text().c_str());
    return text;
  }

 private:
  static std::size_t one_byte_slowly(char* out, std::size_t, std::size_t, void* self) {
    auto* load = static_cast<SlowClientsAndLargestPushes*>(self);
    if (load->wait_done(kSlowPace)) return CURL_READFUNC_ABORT;
    *out = ' ';
    return 1;
  }

  static std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
  }

  void send_slowly(int port, const std::string& ca, const std::string& source) {
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/v2/sync";
    const std::string interface = "host!" + source;
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    while (!done()) {
      std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
      curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.c_str());
      curl_easy_setopt(curl.get(), CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
      curl_easy_setopt(curl.get(), CURLOPT_INTERFACE, interface.c_str());
      curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
      curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(4096));
      curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, one_byte_slowly);
      curl_easy_setopt(curl.get(), CURLOPT_READDATA, this);
      curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard);
      curl_easy_perform(curl.get());
      if (!done()) ++slow_cuts_;
    }
    curl_slist_free_all(headers);
  }

  void push_largest() {
    for (int push = 0; !done(); ++push) {
      json events = json::array();
      for (int i = 0; i < kLargestEventsPerPush; ++i) {
        std::string id = "sale:gros-" + std::to_string(push) + "-" + std::to_string(i);
        json payload{{"padding", ""}, {"request", id}};
        payload["padding"] = std::string(kLargestPayloadBytes - payload.dump().size(), 'x');
        events.push_back({{"eventId", id},
                          {"kind", "checkout"},
                          {"ts", 1'700'000'000 + push},
                          {"payload", std::move(payload)}});
      }
      // Counted and printed: a refused push (past the shop's events of the minute, or its
      // storage) is a figure of the run, not its end.
      pushes_.add([&] { return kuv::bench::exchange_sync(client_, pusher_, std::move(events)); });
    }
  }

  kuv::bench::CloudClient client_;
  kuv::bench::Device pusher_;
  std::atomic<int> silent_cuts_{0};
  std::atomic<int> slow_cuts_{0};
  Answers pushes_;
};

// More silent TCP connections than the service has places: 40 addresses holding 32 each (its cap
// per address), each opened again as soon as the service drops it.
class SilentCrowd : public HostileLoad {
 public:
  explicit SilentCrowd(int port) {
    start([this, port] {
      cuts_ = hold_silent(port, kCrowdAddresses * kCrowdPerAddress, [](int i) {
        return "127.0.3." + std::to_string(1 + i % kCrowdAddresses);
      });
    });
  }
  ~SilentCrowd() override { stop(); }

  std::string summary() const override {
    return std::to_string(kCrowdAddresses) + " addresses holding " +
           std::to_string(kCrowdPerAddress) +
           " silent TCP connections each, dropped and opened again " +
           std::to_string(cuts_.load()) + " times";
  }

 private:
  static constexpr int kCrowdAddresses = 40;
  static constexpr int kCrowdPerAddress = 32;
  std::atomic<int> cuts_{0};
};

// Workers on one address registering new shops, one after the other, as fast as answered.
class RegisterFlood : public HostileLoad {
 public:
  RegisterFlood(int port, const std::string& ca) : client_(port, ca, "127.0.4.1") {
    for (int w = 0; w < kWorkers; ++w) {
      start([this, w] {
        for (int n = 0; !done(); ++n) {
          char phone[32];
          std::snprintf(phone, sizeof phone, "+2217%02d%07d", w, n);
          answers_.add([&] {
            return client_.post("/register-shop", {{"phone", phone},
                                                   {"shopName", "Inondation"},
                                                   {"ownerName", "X"},
                                                   {"password", "inondation-1"},
                                                   {"deviceLabel", "PC"}});
          });
        }
      });
    }
  }
  ~RegisterFlood() override { stop(); }

  std::string summary() const override {
    return std::to_string(kWorkers) +
           " workers on one address: " + std::to_string(answers_.count(200)) +
           " shops registered; answers: " + answers_.text();
  }

 private:
  static constexpr int kWorkers = 16;
  kuv::bench::CloudClient client_;
  Answers answers_;
};

// One shop's owner device, from one address, syncing 30 cashier passwords at a time on 32
// workers: each password is hashed where it is stored.
class StaffPasswordFlood : public HostileLoad {
 public:
  StaffPasswordFlood(int port, const std::string& ca) : client_(port, ca, "127.0.4.2") {
    json owner = register_own(client_, "+221 75 999 00 00");
    json staff = json::array();
    for (int i = 0; i < kPasswordsPerSync; ++i) {
      staff.push_back({{"login", "caisse" + std::to_string(i)},
                       {"name", "Caisse " + std::to_string(i)},
                       {"enabled", true},
                       {"password", "caisse-secret-" + std::to_string(i)}});
    }
    const json body{{"shopId", owner["shopId"]}, {"role", owner["role"]},
                    {"login", owner["login"]},   {"after", 0},
                    {"events", json::array()},   {"staffUpdates", std::move(staff)}};
    const std::string token = owner["deviceToken"];
    for (int w = 0; w < kWorkers; ++w) {
      start([this, body, token] {
        while (!done()) answers_.add([&] { return client_.post("/sync", body, token); });
      });
    }
  }
  ~StaffPasswordFlood() override { stop(); }

  std::string summary() const override {
    return std::to_string(kWorkers) + " workers of one owner device on one address, " +
           std::to_string(kPasswordsPerSync) +
           " cashier passwords a /sync: " + std::to_string(answers_.count(200)) + " stored them (" +
           std::to_string(answers_.count(200) * kPasswordsPerSync) +
           " passwords); answers: " + answers_.text();
  }

 private:
  static constexpr int kWorkers = 32;
  static constexpr int kPasswordsPerSync = 30;
  kuv::bench::CloudClient client_;
  Answers answers_;
};

// A large shop whose busiest device pulls again from the start, on 16 workers, over and over:
// every pull passes over that device's own events.
class LargeShopResyncs : public HostileLoad {
 public:
  LargeShopResyncs(int port, const std::string& ca, const fs::path& data)
      : client_(port, ca, "127.0.4.3") {
    const json owner = register_own(client_, "+221 78 999 00 00");
    fill(data, owner["deviceToken"].get<std::string>());
    for (int w = 0; w < kWorkers; ++w) {
      start([this, owner] {
        while (!done()) {
          kuv::bench::Device device;
          device.session = owner;
          const auto begin = std::chrono::steady_clock::now();
          try {
            kuv::bench::sync(client_, device, json::array());
            std::lock_guard lock(mutex_);
            pulls_.push_back(kuv::bench::ms_since(begin));
          } catch (const std::exception&) {
            ++failed_;
            std::this_thread::sleep_for(kRetryPause);
          }
        }
      });
    }
  }
  ~LargeShopResyncs() override { stop(); }

  // Writes the shop's events into the service's file beside the running service, as months of
  // trading would have left them: through /sync they could not be pushed in a run's time, since
  // the service stores a bounded number of events of a shop each minute.
  static void fill(const fs::path& data, const std::string& token) {
    auto store = kuv::cloud::open_sqlite_store(data);
    std::optional<kuv::cloud::DeviceRecord> device =
        store->device_by_token(kuv::cloud::sha256_hex(token));
    if (!device) throw std::runtime_error("the large shop's device is not in the service's file");
    const kuv::cloud::Caller caller{*device, static_cast<std::int64_t>(std::time(nullptr))};
    for (int first = 0; first < kLargeShopEvents; first += kEventsPerFill) {
      kuv::cloud::SyncWrite write;
      write.author = device->user_name;
      write.storage_quota = kuv::cloud::kShopStorageBytes;
      write.take = [](const kuv::cloud::StoredEvent&) { return false; };
      for (int number = first; number < first + kEventsPerFill; ++number) {
        const json payload{{"request", number}, {"total", 36500}, {"lines", {1, 2}}};
        write.events.push_back({"sale:grande-" + std::to_string(number), "checkout",
                                1'700'000'000 + number, payload.dump(), std::nullopt});
      }
      store->sync(caller, write);
    }
  }

  std::string summary() const override {
    std::vector<double> pulls;
    {
      std::lock_guard lock(mutex_);
      pulls = pulls_;
    }
    char text[256];
    std::snprintf(text, sizeof text,
                  "a shop of %d events of one device, which pulled from 0 on %d workers "
                  "%zu times (median %.0f ms each), %d failed",
                  kLargeShopEvents, kWorkers, pulls.size(),
                  pulls.empty() ? 0.0 : kuv::bench::median(pulls), failed_.load());
    return text;
  }

 private:
  static constexpr int kLargeShopEvents = 200'000;
  static constexpr int kEventsPerFill = 2'000;
  static constexpr int kWorkers = 16;
  kuv::bench::CloudClient client_;
  std::vector<double> pulls_;
  std::atomic<int> failed_{0};
};

struct Load {
  const char* name;
  // `data` is the service's file.
  std::function<std::unique_ptr<HostileLoad>(int port, const std::string& ca, const fs::path& data)>
      start;
};

const Load kLoads[] = {
    {"calm", nullptr},
    {"slow clients, largest pushes",
     [](int port, const std::string& ca, const fs::path&) -> std::unique_ptr<HostileLoad> {
       return std::make_unique<SlowClientsAndLargestPushes>(port, ca);
     }},
    {"silent crowd",
     [](int port, const std::string&, const fs::path&) -> std::unique_ptr<HostileLoad> {
       return std::make_unique<SilentCrowd>(port);
     }},
    {"register flood",
     [](int port, const std::string& ca, const fs::path&) -> std::unique_ptr<HostileLoad> {
       return std::make_unique<RegisterFlood>(port, ca);
     }},
    {"staff-password flood",
     [](int port, const std::string& ca, const fs::path&) -> std::unique_ptr<HostileLoad> {
       return std::make_unique<StaffPasswordFlood>(port, ca);
     }},
    {"large shop re-syncs",
     [](int port, const std::string& ca, const fs::path& data) -> std::unique_ptr<HostileLoad> {
       return std::make_unique<LargeShopResyncs>(port, ca, data);
     }},
};

struct Run {
  kuv::bench::ShopLoad load;
  double peak_megabytes = 0;
  double cpu_seconds = 0;  // the service's, over the whole run
  double peak_disk_megabytes = 0;
  std::string hostile_load;  // what the hostile load did, when there was one
};

// Samples the size of the service's files until destroyed, keeping the largest.
class DiskWatch {
 public:
  explicit DiskWatch(fs::path folder) : folder_(std::move(folder)) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      do {
        peak_ = std::max(peak_, folder_megabytes(folder_));
      } while (!wake_.wait_for(lock, 250ms, [this] { return done_; }));
    });
  }
  ~DiskWatch() { stop(); }
  double stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return std::max(peak_, folder_megabytes(folder_));
  }

 private:
  fs::path folder_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  double peak_ = 0;
  std::thread thread_;
};

// The ordinary shop: its devices pull and push in turn, the shop's pushes spread evenly and
// well inside the events the service lets it store a minute.
kuv::bench::ShopLoadPlan ordinary_shop(const kuv::bench::LoadFlags& flags,
                                       std::chrono::seconds limit) {
  kuv::bench::ShopLoadPlan plan;
  plan.devices = kDevices;
  plan.rounds = flags.rounds;
  plan.batch = flags.batch;
  plan.limit = limit;
  plan.push_every = kuv::bench::paced_push_interval(
      kDevices, flags.batch, kuv::cloud::kShopEventsPerMinute, kOrdinaryShareOfBound);
  plan.pull_every = kOrdinaryPullEvery;
  return plan;
}

Run run(const fs::path& certs, const fs::path& folder, const Load& hostile,
        const kuv::bench::ShopLoadPlan& plan) {
  ServiceProcess service(certs, folder);
  DiskWatch disk(folder);
  const std::string ca = (certs / "ca.pem").string();
  kuv::bench::CloudClient client(service.port(), ca);
  std::unique_ptr<HostileLoad> load;
  if (hostile.start) {
    load = hostile.start(service.port(), ca, folder / "cloud.sqlite3");
    // Long enough for every slow client to be connected and waiting.
    std::this_thread::sleep_for(1s);
  }
  Run figures;
  figures.load = kuv::bench::run_shop_load(client, "+221 77 000 11", plan);
  if (load) {
    // Read once the load has stopped, so that its last cuts and pushes are counted.
    load->stop();
    figures.hostile_load = load->summary();
  }
  figures.peak_megabytes = service.peak_megabytes();
  figures.cpu_seconds = service.cpu_seconds();
  figures.peak_disk_megabytes = disk.stop();
  return figures;
}

// --seconds S among the other flags: the longest the ordinary load of one run pushes.
std::chrono::seconds read_seconds(int& argc, char** argv, std::chrono::seconds fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "--seconds") continue;
    const int value = std::atoi(argv[i + 1]);
    if (value < 1) {
      std::fprintf(stderr, "--seconds takes a positive count\n");
      std::exit(2);
    }
    for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
    argc -= 2;
    return std::chrono::seconds(value);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  // Each run pushes for at most this long, long enough that every slow client is cut at its
  // deadline and comes back a few times, and short enough that a load which slows the ordinary
  // shop to a crawl still ends the run.
  const std::chrono::seconds limit = read_seconds(argc, argv, 40s);
  const kuv::bench::LoadFlags flags =
      kuv::bench::read_load_flags(argc, argv, {.rounds = 1000, .batch = 5});
  curl_global_init(CURL_GLOBAL_DEFAULT);
  fs::path root = fs::temp_directory_path() / ("kuv-bench-hostile-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const kuv::bench::ShopLoadPlan plan = ordinary_shop(flags, limit);
  int status = 0;
  try {
    kuv::bench::make_dev_certs(root / "certs");
    const double shop_per_minute =
        60'000.0 * kDevices * flags.batch / static_cast<double>(plan.push_every.count());
    std::printf(
        "/sync of %d devices of one shop, each pulling every %lld ms and pushing %d events every "
        "%lld ms (%.0f events a minute for the shop, %lld allowed), %d pushes each or %lld s at "
        "most; kuv-cloud in its own process on loopback over TLS, a new connection per exchange\n",
        kDevices, static_cast<long long>(plan.pull_every.count()), flags.batch,
        static_cast<long long>(plan.push_every.count()), shop_per_minute,
        static_cast<long long>(kuv::cloud::kShopEventsPerMinute), flags.rounds,
        static_cast<long long>(limit.count()));
    std::printf("%-30s %9s %9s %10s %7s %23s %9s %12s %10s %8s\n", "run", "p50 (ms)", "p99 (ms)",
                "exchanges", "pushes", "delivered/expected", "time (s)", "memory (MB)", "disk (MB)",
                "cpu (s)");
    std::vector<Run> runs;
    for (const Load& hostile : kLoads) {
      fs::path folder = root / std::to_string(runs.size());
      fs::create_directories(folder);
      const Run& figures = runs.emplace_back(run(root / "certs", folder, hostile, plan));
      std::printf("%-30s %9.1f %9.1f %10zu %7zu %11zu/%-11zu %9.1f %12.0f %10.0f %8.1f\n",
                  hostile.name, figures.load.p50_millis, figures.load.p99_millis,
                  figures.load.exchanges, figures.load.pushes, figures.load.delivered,
                  figures.load.expected, figures.load.seconds, figures.peak_megabytes,
                  figures.peak_disk_megabytes, figures.cpu_seconds);
      std::fflush(stdout);
    }
    const Run& calm = runs.front();
    for (std::size_t i = 1; i < runs.size(); ++i) {
      std::printf("%s: %s\n", kLoads[i].name, runs[i].hostile_load.c_str());
    }
    for (std::size_t i = 1; i < runs.size(); ++i) {
      const std::string label = std::string("p99 ") + kLoads[i].name + " / calm";
      kuv::bench::ratio(label.c_str(), runs[i].load.p99_millis / calm.load.p99_millis, 2.0);
    }
    for (std::size_t i = 1; i < runs.size(); ++i) {
      std::printf("peak memory under %s: %.0f MB, target < %.0f MB: %s\n", kLoads[i].name,
                  runs[i].peak_megabytes, kMemoryTargetMegabytes,
                  runs[i].peak_megabytes < kMemoryTargetMegabytes ? "met" : "MISSED");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  fs::remove_all(root);
  curl_global_cleanup();
  return status;
}
