// kuv-bench-hostile [--rounds R] [--batch B]: the built kuv-cloud in a process of its own on
// loopback, and the ordinary load of 10 devices of one shop (each R pushes of B sale events,
// pulling after each), run twice on fresh service files: calm, then beside a hostile load of 64
// slow clients and one device of another shop pushing the largest events the service takes.
// Prints both runs' /sync latencies and the service's peak resident memory (VmHWM), the ratio
// of the 99th percentiles (target at most 2) and whether the peak stays under 512 MB.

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
#include <fstream>
#include <sstream>
#include <thread>

#include "bench_common.hpp"
#include "cloud_client.hpp"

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

// The hostile load, held until it is destroyed: silent TCP connections and TLS clients sending
// a request body a byte every two seconds, each opened again as soon as the service cuts it;
// and one device of its own shop pushing the largest events, one push after the other.
class HostileLoad {
 public:
  HostileLoad(int port, const std::string& ca) : client_(port, ca) {
    json shop = client_
                    .post("/register-shop", {{"phone", "+221 76 999 00 00"},
                                             {"shopName", "Gros envois"},
                                             {"ownerName", "Binta"},
                                             {"password", "gros-envois-2024"},
                                             {"deviceLabel", "PC"}})
                    .body;
    pusher_.session = shop;
    threads_.emplace_back([this, port] { hold_silent(port); });
    for (int i = 0; i < kSlowBodyClients; ++i) {
      threads_.emplace_back([this, port, ca, i] { send_slowly(port, ca, slow_source(i)); });
    }
    threads_.emplace_back([this] { push_largest(); });
  }

  ~HostileLoad() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  std::string summary() const {
    double pushed_mib = static_cast<double>(pushes_) * kLargestEventsPerPush *
                        static_cast<double>(kLargestPayloadBytes) / (1024 * 1024);
    char text[512];
    std::snprintf(
        text, sizeof text,
        "hostile load: %d silent TCP and %d TLS clients sending a body byte every %llds, from %d "
        "addresses, cut and opened again %d and %d times; one device of another shop pushed "
        "%d times %d events of %zu KiB (%.0f MiB), %d pushes failed",
        kSilentClients, kSlowBodyClients, static_cast<long long>(kSlowPace.count()), kSlowAddresses,
        silent_cuts_.load(), slow_cuts_.load(), pushes_.load(), kLargestEventsPerPush,
        kLargestPayloadBytes / 1024, pushed_mib, failed_pushes_.load());
    return text;
  }

 private:
  bool done() {
    std::lock_guard lock(mutex_);
    return done_;
  }

  void hold_silent(int port) {
    std::vector<pollfd> fds;
    for (int i = 0; i < kSilentClients; ++i) {
      fds.push_back({silent_connection(slow_source(i), port), POLLIN, 0});
    }
    while (!done()) {
      ::poll(fds.data(), fds.size(), 200);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        char byte;
        if (fds[i].fd >= 0 && (fds[i].revents == 0 || ::recv(fds[i].fd, &byte, 1, MSG_PEEK) > 0))
          continue;
        if (fds[i].fd >= 0) {
          ::close(fds[i].fd);
          ++silent_cuts_;
        }
        fds[i].fd = silent_connection(slow_source(static_cast<int>(i)), port);
      }
    }
    for (const pollfd& p : fds) {
      if (p.fd >= 0) ::close(p.fd);
    }
  }

  static std::size_t one_byte_slowly(char* out, std::size_t, std::size_t, void* self) {
    auto* load = static_cast<HostileLoad*>(self);
    std::unique_lock lock(load->mutex_);
    if (load->wake_.wait_for(lock, kSlowPace, [load] { return load->done_; })) {
      return CURL_READFUNC_ABORT;
    }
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
      try {
        kuv::bench::sync(client_, pusher_, std::move(events));
        ++pushes_;
      } catch (const std::exception&) {
        // Counted and printed: a refused push is a figure of the run, not its end.
        ++failed_pushes_;
      }
    }
  }

  kuv::bench::CloudClient client_;
  kuv::bench::Device pusher_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::atomic<int> silent_cuts_{0};
  std::atomic<int> slow_cuts_{0};
  std::atomic<int> pushes_{0};
  std::atomic<int> failed_pushes_{0};
  std::vector<std::thread> threads_;
};

struct Run {
  kuv::bench::ShopLoad load;
  double peak_megabytes = 0;
  std::string hostile_load;  // what the hostile load did, when there was one
};

Run run(const fs::path& certs, const fs::path& folder, bool hostile, int rounds, int batch) {
  ServiceProcess service(certs, folder);
  const std::string ca = (certs / "ca.pem").string();
  kuv::bench::CloudClient client(service.port(), ca);
  std::unique_ptr<HostileLoad> load;
  if (hostile) {
    load = std::make_unique<HostileLoad>(service.port(), ca);
    // Long enough for every slow client to be connected and waiting.
    std::this_thread::sleep_for(1s);
  }
  Run figures;
  figures.load = kuv::bench::run_shop_load(client, "+221 77 000 11 22", kDevices, rounds, batch);
  if (load) {
    // Read once the load has stopped, so that its last cuts and pushes are counted.
    load->stop();
    figures.hostile_load = load->summary();
  }
  figures.peak_megabytes = service.peak_megabytes();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  // Long enough by default that every slow client is cut at its deadline and comes back a few
  // times during the run.
  const kuv::bench::LoadFlags flags =
      kuv::bench::read_load_flags(argc, argv, {.rounds = 800, .batch = 25});
  curl_global_init(CURL_GLOBAL_DEFAULT);
  fs::path root = fs::temp_directory_path() / ("kuv-bench-hostile-" + std::to_string(::getpid()));
  fs::create_directories(root);
  int status = 0;
  try {
    kuv::bench::make_dev_certs(root / "certs");
    std::printf(
        "/sync of %d devices of one shop, %d pushes of %d events each, kuv-cloud in its own "
        "process on loopback over TLS, a new connection per exchange\n",
        kDevices, flags.rounds, flags.batch);
    std::printf("%8s %9s %9s %10s %23s %9s %17s\n", "run", "p50 (ms)", "p99 (ms)", "exchanges",
                "delivered/expected", "time (s)", "peak memory (MB)");
    Run calm, hostile;
    for (bool with_load : {false, true}) {
      fs::path folder = root / (with_load ? "hostile" : "calm");
      fs::create_directories(folder);
      Run& figures = with_load ? hostile : calm;
      figures = run(root / "certs", folder, with_load, flags.rounds, flags.batch);
      std::printf("%8s %9.1f %9.1f %10zu %11zu/%-11zu %9.1f %17.0f\n",
                  with_load ? "hostile" : "calm", figures.load.p50_millis, figures.load.p99_millis,
                  figures.load.exchanges, figures.load.delivered, figures.load.expected,
                  figures.load.seconds, figures.peak_megabytes);
      std::fflush(stdout);
    }
    std::printf("%s\n", hostile.hostile_load.c_str());
    kuv::bench::ratio("p99 hostile / calm", hostile.load.p99_millis / calm.load.p99_millis, 2.0);
    std::printf(
        "peak memory of the service under the hostile load: %.0f MB, target < %.0f MB: %s\n",
        hostile.peak_megabytes, kMemoryTargetMegabytes,
        hostile.peak_megabytes < kMemoryTargetMegabytes ? "met" : "MISSED");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  fs::remove_all(root);
  curl_global_cleanup();
  return status;
}
