// A shop of three devices kept in step through a real kuv-cloud process while everything that
// can go wrong goes wrong: two owner devices and a cashier's till, each a kuv-fault-device
// process (the real set-up, sync thread and command dispatcher) reaching the service through a
// proxy of its own that can cut it off or lose a reply after the service answered; the service
// and the devices are killed with SIGKILL at random moments of a stream of mixed operations.
// Once the faults stop and every device has synchronised, every device must show the same shop.
//
// KUV_FAULT_OPS sets the number of operations (the short default suits CTest; a long run asks
// for hundreds); KUV_FAULT_SEED replays a run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stock/db.hpp"
#include "support/child_process.hpp"
#include "support/shop_fixture.hpp"
#include "unified/outbox.hpp"
#include "unified/profiles.hpp"
#include "unified/sync_db.hpp"

namespace kuv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kPhone = "+221770004455";
constexpr const char* kOwnerPassword = "proprietaire-secret-1";
constexpr const char* kCashierPassword = "caisse-secret-1";
constexpr const char* kCashierLogin = "caisse1";
constexpr int kShortRunOps = 60;
// Also the line between sale sizes: sale_lines() and run_op() treat a sale with more lines than
// this as a large one. kLargeSaleLines must stay above it, and the 4 lines of an ordinary sale at
// most below it.
constexpr int kSmallProducts = 12;
constexpr int kContactNames = 20;
// Hex digits kept of the 64 of a SHA-256 in forge_contact_shadows(). The shadows take the owner's
// ids only while this matches the length the devices themselves use.
constexpr std::size_t kContactIdDigits = 24;
constexpr int kLargeSaleLines = 120;
// The operations ask for 5 units of an article at most (a count that finds 5 fewer), so a shelf
// lasts some 20,000 of them and shortage plays no part in a run of ordinary length.
constexpr std::int64_t kInitialQty = 100000;
constexpr auto kAnswerLimit = std::chrono::seconds(60);
// The upper bound of settle(). It needs two quiet passes to succeed, which leaves at most 38 that
// may still find work.
constexpr int kSettlePasses = 40;

std::int64_t env_number(const char* name, std::int64_t fallback) {
  // An unset or empty variable gives the fallback. So does text that does not start with a number,
  // or a number too large for the type, because stoll throws for both.
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    // A mistyped figure runs the default rather than nothing.
    return fallback;
  }
}

int loopback_socket() {
  // Close-on-exec matters because this process starts children: a socket inherited by one would
  // stay open there after the test closes it, and the peer would not see the connection end.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  return fd;
}

sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A port nobody listens on at this moment, for a service start.
int free_port() {
  // Bound to port 0, so the system picks the number. The socket never listens or connects, so
  // closing it leaves no connection state behind and the service can bind the same number at once.
  int fd = loopback_socket();
  sockaddr_in address = loopback_address(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int port = bound_port(fd);
  ::close(fd);
  return port;
}

int connect_to(int port) {
  int fd = loopback_socket();
  sockaddr_in address = loopback_address(port);
  // A failed connection is an expected outcome, answered with -1: CloudProcess::start() tries
  // again on it, and Proxy::relay() takes it for a service that is down. Otherwise the caller owns
  // the descriptor.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // Without this a small TLS record could be held back until earlier bytes are acknowledged, which
  // would slow down the relayed exchanges.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    // A signal that arrives before any byte is sent is no failure, so the same piece is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Counts the TLS records of type application data in one direction of a connection.
class RecordCounter {
 public:
  // Takes the stream in whatever pieces recv() gives. The header and body counters carry over
  // between calls, so a record split over several chunks counts once, and several records in one
  // chunk count separately.
  void feed(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      const auto byte = static_cast<unsigned char>(data[i]);
      if (body_left_ > 0) {
        --body_left_;
        continue;
      }
      header_[header_size_++] = byte;
      if (header_size_ < 5) continue;
      // The five header bytes are in: the type, two of version, two of length. The header 23, 3,
      // 3, 1, 0 counts one record and sets 1 * 256 + 0 = 256 body bytes to skip. A record thus
      // counts from its header on, before its body has passed.
      if (header_[0] == kApplicationData) ++records_;
      body_left_ = (std::size_t{header_[3]} << 8) | header_[4];
      header_size_ = 0;
    }
  }
  int records() const { return records_; }

 private:
  // In TLS 1.3 encrypted handshake messages carry this outer type too, which is why the client's
  // Finished counts as a record in relay().
  static constexpr unsigned char kApplicationData = 23;
  unsigned char header_[5] = {};
  std::size_t header_size_ = 0;
  std::size_t body_left_ = 0;
  int records_ = 0;
};

// A TCP relay in front of the service for one device. Cut: every connection is closed at once.
// A lost reply: the device's request reaches the service in full, the service's answer is read
// and thrown away, and the device's connection is closed once the service has gone quiet, so the
// service committed what the device never learns.
class Proxy {
 public:
  Proxy() {
    listener_ = loopback_socket();
    sockaddr_in address = loopback_address(0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
      throw std::runtime_error("proxy listen");
    }
    port_ = bound_port(listener_);
    // Started last, since accept_loop() uses the listener at once. A constructor that throws above
    // this line has no thread to join.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Proxy() {
    // Raised before the shutdown: the shutdown makes the blocked accept4() return, and
    // accept_loop() must then find the flag set to leave its loop. The relays see the same flag at
    // their next turn.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // Joined before the relays are taken, because the acceptor is what adds to relays_; after this
    // the list is final.
    acceptor_.join();
    std::vector<std::thread> relays;
    {
      std::lock_guard lock(mutex_);
      relays.swap(relays_);
    }
    for (std::thread& relay : relays) relay.join();
    ::close(listener_);
  }
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Read when a connection arrives, so after a restart of the service new connections go to its
  // new port. The device keeps using the proxy's own url(), which does not change.
  void set_upstream(int port) { upstream_ = port; }
  void set_cut(bool cut) { cut_ = cut; }
  // Sets the count rather than adding to it, so settle() can pass 0 to cancel losses that no
  // connection has taken yet.
  void lose_next_replies(int count) { to_lose_ = count; }
  int lost() const { return lost_; }

 private:
  void accept_loop() {
    for (;;) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (stopping_) {
        if (client >= 0) ::close(client);
        return;
      }
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      relays_.emplace_back([this, client] { relay(client); });
    }
  }

  bool take_loss() {
    int left = to_lose_.load();
    while (left > 0) {
      // Several relay threads may ask at once. A failed exchange reloads `left`, and the loop ends
      // when it reaches zero, so with 1 loss set and two connections arriving together exactly one
      // of them gets it and the count stays at 0 or above.
      if (to_lose_.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
  }

  void relay(int client) {
    // Being cut off and a dead service look the same to the device: its connection is accepted,
    // then closed without a byte.
    int upstream = cut_ ? -1 : connect_to(upstream_);
    if (upstream < 0) {
      ::close(client);
      return;
    }
    // The loss belongs to the connection and is claimed before it is known whether a request will
    // come. A connection that ends with nothing swallowed has used up its loss but does not raise
    // lost_.
    const bool lose = take_loss();
    // The client's Finished, then its request: from the second record on, the service's bytes
    // answer the request.
    constexpr int kRequestRecords = 2;
    constexpr auto kQuiet = milliseconds(1500);
    RecordCounter from_client;
    std::optional<SteadyClock::time_point> swallowed_at;
    char chunk[65536];
    for (;;) {
      // Looked at about every 100 ms even on an idle connection, thanks to the timeout of poll(),
      // so a cut or a stop also ends connections that were open before it.
      if (stopping_ || cut_) break;
      // Each swallowed chunk restarts this clock, so a long answer is taken to its end and the
      // close comes 1.5 s after its last bytes.
      if (swallowed_at && SteadyClock::now() - *swallowed_at > kQuiet) break;
      pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      int ready = ::poll(fds, 2, 100);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      // The device's side is handled first, so that a request arriving together with bytes of the
      // service is counted before those bytes are judged below.
      if (fds[0].revents) {
        ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        from_client.feed(chunk, static_cast<std::size_t>(n));
        if (!write_all(upstream, chunk, static_cast<std::size_t>(n))) break;
      }
      if (fds[1].revents) {
        ssize_t n = ::recv(upstream, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        // Until the second record the service's bytes still pass, or the handshake would fail and
        // the request would never be sent. lost_ rises on the first swallowed chunk only, so an
        // answer in ten chunks is one lost reply.
        if (lose && from_client.records() >= kRequestRecords) {
          if (!swallowed_at) ++lost_;
          swallowed_at = SteadyClock::now();
          continue;
        }
        if (!write_all(client, chunk, static_cast<std::size_t>(n))) break;
      }
    }
    ::close(client);
    ::close(upstream);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> upstream_{0};
  std::atomic<bool> cut_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> to_lose_{0};
  std::atomic<int> lost_{0};
  std::mutex mutex_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

// The kuv-cloud process on its SQLite file, started again on a fresh port after each kill.
class CloudProcess {
 public:
  CloudProcess(fs::path certs, fs::path data, fs::path log)
      : certs_(std::move(certs)), data_(std::move(data)), log_(std::move(log)) {}

  void start() {
    // The port changes at each start while the data file stays, so the shop survives a kill but
    // whoever connects must be told the new port, as kill_service() does for the proxies.
    port_ = free_port();
    child_ = std::make_unique<ChildProcess>(
        KUV_CLOUD_PATH,
        std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port_), "--cert",
                                 (certs_ / "server.pem").string(), "--key",
                                 (certs_ / "server.key").string(), "--data", data_.string()},
        log_);
    // The service counts as started once it accepts a TCP connection, tried every 20 ms for up to
    // 20 s. The trial connection is closed without a handshake.
    const auto limit = SteadyClock::now() + std::chrono::seconds(20);
    while (SteadyClock::now() < limit) {
      int fd = connect_to(port_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    throw std::runtime_error("kuv-cloud did not start");
  }

  // Answers "" when SIGKILL ended it.
  std::string kill() {
    std::string how = child_->kill_and_reap();
    child_.reset();
    return how;
  }

  int port() const { return port_; }

 private:
  fs::path certs_;
  fs::path data_;
  fs::path log_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

// One device process and what the test knows of it: its session key and its last state.
class DeviceProcess {
 public:
  DeviceProcess(std::string name, fs::path root, std::string cloud, fs::path ca, bool cashier)
      : name_(std::move(name)),
        root_(std::move(root)),
        cloud_(std::move(cloud)),
        ca_(std::move(ca)),
        cashier_(cashier) {}

  const std::string& name() const { return name_; }
  bool cashier() const { return cashier_; }
  bool running() const { return child_ != nullptr; }

  void start() {
    fs::create_directories(root_);
    child_ = std::make_unique<ChildProcess>(
        KUV_FAULT_DEVICE_PATH,
        std::vector<std::string>{"--data", root_.string(), "--cloud", cloud_, "--ca", ca_.string()},
        root_ / "device.log");
    // The first line the device prints means it is ready; its content is not looked at. It must be
    // read here, or call() would take it for the answer to the first command.
    std::optional<std::string> ready = child_->read_line(SteadyClock::now() + kAnswerLimit);
    if (!ready) throw std::runtime_error(name_ + " did not start");
    // The key of the session before the kill is dropped. Until unlock() or take_key() stores a new
    // one, requests go out with an empty key.
    key_.clear();
  }

  // Answers "" when SIGKILL ended it.
  std::string kill() {
    std::string how = child_->kill_and_reap();
    child_.reset();
    return how;
  }

  // Sends a command without waiting for its answer: the test kills the device meanwhile.
  void send(const std::string& command, const json& args) {
    child_->send_line(json{{"command", command}, {"args", args}}.dump());
  }

  // The answer line: {"ok": ...} or {"err": ...}; none when the device died first.
  std::optional<json> call(const std::string& command, const json& args) {
    send(command, args);
    // Answers are matched to commands by order alone: the next line is taken for the answer to the
    // command just sent. A bare send() must therefore be followed by kill(), as in kill_during(),
    // or later answers would shift by one.
    std::optional<std::string> line = child_->read_line(SteadyClock::now() + kAnswerLimit);
    if (!line) return std::nullopt;
    return json::parse(*line);
  }

  void send_stock(json payload) {
    payload["key"] = key_;
    send("stock_request", {{"payload", payload}});
  }
  void send_account(const json& payload) {
    send("unified_request", {{"key", key_}, {"payload", payload}});
  }

  std::optional<json> stock(json payload) {
    payload["key"] = key_;
    std::optional<json> answer = call("stock_request", {{"payload", payload}});
    // An answer with products is taken as the device's whole state and replaces the old one.
    // Refusals and other answers leave state_ as it was, so a payload built from it may rest on an
    // older view until refresh().
    if (answer && answer->contains("ok") && (*answer)["ok"].contains("products")) {
      state_ = (*answer)["ok"];
    }
    return answer;
  }

  std::optional<json> account(const json& payload) {
    return call("unified_request", {{"key", key_}, {"payload", payload}});
  }

  // The session key of an answer that opened one.
  void take_key(const std::optional<json>& answer) {
    // A refusal or a missing answer leaves the key as it was.
    if (answer && answer->contains("ok") && (*answer)["ok"].contains("key")) {
      key_ = (*answer)["ok"]["key"];
    }
  }

  void unlock() {
    take_key(account({{"op", "unlock"},
                      {"password", cashier_ ? kCashierPassword : kOwnerPassword},
                      {"deviceLabel", name_}}));
  }

  void refresh() { stock({{"op", "state"}}); }
  const json& state() const { return state_; }

  // The folder of the active profile: the one holding both databases.
  fs::path profile_folder() const {
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "data")) {
      if (entry.path().filename() == "sync-130.sqlite3" &&
          fs::exists(entry.path().parent_path() / "stock.sqlite3")) {
        db::Connection sync(entry.path());
        // Having both files is not enough: a folder counts only when its sync database has an
        // account row, so a profile that was never linked is passed over.
        if (sync.prepare("SELECT 1 FROM account").step()) return entry.path().parent_path();
      }
    }
    throw std::runtime_error(name_ + ": no linked profile");
  }

 private:
  std::string name_;
  fs::path root_;
  std::string cloud_;
  fs::path ca_;
  bool cashier_;
  std::string key_;
  json state_ = json::object();
  std::unique_ptr<ChildProcess> child_;
};

bool is_ok(const std::optional<json>& answer) {
  // False both for a refusal and for a device that died before it answered; answer_text() tells
  // the two apart in a failure message.
  return answer && answer->contains("ok");
}

std::string answer_text(const std::optional<json>& answer) {
  return answer ? answer->dump().substr(0, 300) : std::string("(no answer)");
}

// Whether the shop holds a row of `table` whose `column` is `key`; both names are the test's own.
bool holds(const fs::path& file, const std::string& table, const std::string& column,
           const std::string& key) {
  db::Connection conn(file);
  // Table and column are joined into the text because SQL cannot bind names; the key is bound as a
  // parameter.
  return conn.query("SELECT 1 FROM " + table + " WHERE " + column + "=? LIMIT 1", key).step();
}

// Every row of a query as text, cells joined by "|", sorted: what two devices must share. A
// login, when given, is the query's one parameter.
std::vector<std::string> sorted_rows(const fs::path& file, const std::string& sql,
                                     const std::optional<std::string>& login = std::nullopt) {
  db::Connection conn(file);
  db::Statement st = login ? conn.query(sql, *login) : conn.prepare(sql);
  std::vector<std::string> rows;
  while (st.step()) {
    std::string row;
    for (int c = 0; c < st.column_count(); ++c) {
      // NULL is spelled out so that it differs from an empty text in the comparison. A row of
      // P101, 5 and NULL becomes P101|5|NULL.
      row += (c ? "|" : "") + (st.is_null(c) ? std::string("NULL") : st.text(c));
    }
    rows.push_back(row);
  }
  // difference() relies on this order, since std::set_difference needs sorted input, and the
  // queries can do without an ORDER BY.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The rows only one side holds, "-" for the first and "+" for the second: empty when they agree.
std::vector<std::string> difference(const std::vector<std::string>& first,
                                    const std::vector<std::string>& second) {
  std::vector<std::string> out;
  // Repeated rows count by number, so a ticket stored twice on one side shows up. With A, A, B on
  // the first side and A, C on the second the result is -A, -B, +C.
  std::set_difference(first.begin(), first.end(), second.begin(), second.end(),
                      std::back_inserter(out));
  for (std::string& row : out) row = "-" + row;
  std::vector<std::string> added;
  std::set_difference(second.begin(), second.end(), first.begin(), first.end(),
                      std::back_inserter(added));
  for (std::string& row : added) out.push_back("+" + row);
  return out;
}

// Counts for the printout at the end; no assertion reads them. An operation that is sent ends as
// answered, refused or unanswered, so those three add up to ops.
struct Figures {
  int ops = 0;
  int answered = 0;
  int refused = 0;
  int unanswered = 0;
  int device_kills = 0;
  int service_kills = 0;
  int cuts = 0;
  int lost_replies = 0;
  int large_sales = 0;
  int refunds = 0;
  int restocked_refunds = 0;
  int renames = 0;
  int price_changes = 0;
  int forgeries = 0;
};

// What an answered op left that every device entitled to it must hold, as table and key.
struct Acknowledged {
  std::string table;
  std::string key;  // the request (or the contact's name)
  bool owner_only;
};

class FaultTest : public ::testing::Test {
 protected:
  FaultTest()
      : seed_(static_cast<std::uint64_t>(env_number("KUV_FAULT_SEED", std::random_device{}()))),
        rng_(seed_) {
    const std::string script = KUV_MAKE_DEV_CERTS;
    certs_ = folder_.path() / "certs";
    if (std::system(("bash '" + script + "' '" + certs_.string() + "' >/dev/null").c_str()) != 0) {
      throw std::runtime_error("make-dev-certs.sh failed");
    }
    cloud_ = std::make_unique<CloudProcess>(certs_, folder_.path() / "cloud.sqlite3",
                                            folder_.path() / "cloud.log");
    cloud_->start();
    const char* names[] = {"Comptoir", "Tablette", "Caisse"};
    // The index stands for the role from here on: 0 is the owner's first device, 1 the second, 2
    // the till, and proxies_[i] serves devices_[i]. The service is started before this loop
    // because each proxy needs its port.
    for (int i = 0; i < 3; ++i) {
      proxies_.push_back(std::make_unique<Proxy>());
      proxies_.back()->set_upstream(cloud_->port());
      devices_.push_back(std::make_unique<DeviceProcess>(
          names[i], folder_.path() / names[i], proxies_.back()->url(), certs_ / "ca.pem", i == 2));
      devices_.back()->start();
    }
  }

  DeviceProcess& owner() { return *devices_[0]; }
  DeviceProcess& second() { return *devices_[1]; }
  DeviceProcess& till() { return *devices_[2]; }

  std::int64_t pick(std::int64_t low, std::int64_t high) {
    // Both ends are included: pick(0, 3) gives 0, 1, 2 or 3. The test's random choices come
    // through here, so the seed governs them, and a draw added anywhere shifts those after it.
    return std::uniform_int_distribution<std::int64_t>(low, high)(rng_);
  }
  bool chance(int percent) { return pick(1, 100) <= percent; }
  std::string next_request(const std::string& prefix) {
    // One counter serves all prefixes and devices, so two requests of a run never share an id even
    // when made on different devices: vente-7 may be followed by panier-8.
    return prefix + "-" + std::to_string(++counter_);
  }

  void sync(DeviceProcess& device) {
    std::optional<json> answer = device.account({{"op", "syncNow"}});
    EXPECT_TRUE(is_ok(answer)) << device.name() << ": " << answer_text(answer);
  }

  // The shop: the owner registers it and fills the catalogue; the second owner device logs in;
  // the cashier's account is made on the owner's device and the till logs in with it.
  void open_shop() {
    owner().take_key(owner().account({{"op", "registerShop"},
                                      {"phone", kPhone},
                                      {"shopName", "Boutique Awa"},
                                      {"ownerName", "Awa"},
                                      {"password", kOwnerPassword},
                                      {"deviceLabel", "Comptoir"}}));
    auto create = [&](const std::string& sku, const std::string& name) {
      std::optional<json> answer = owner().stock({{"op", "Création"},
                                                  {"request", next_request("cre")},
                                                  {"sku", sku},
                                                  {"name", name},
                                                  {"category", "Divers"},
                                                  {"unit", "pièce"},
                                                  {"cost", 600},
                                                  {"price", 1000},
                                                  {"threshold", 0},
                                                  {"qty", kInitialQty}});
      ASSERT_TRUE(is_ok(answer)) << answer_text(answer);
    };
    for (int i = 1; i <= kSmallProducts; ++i)
      create("P" + std::to_string(100 + i), "Produit " + std::to_string(i));
    for (int i = 1; i <= kLargeSaleLines; ++i)
      create("L" + std::to_string(1000 + i), "Ligne " + std::to_string(i));
    std::optional<json> cashier = owner().stock({{"op", "createCashier"},
                                                 {"login", kCashierLogin},
                                                 {"name", "Binta"},
                                                 {"password", kCashierPassword}});
    ASSERT_TRUE(is_ok(cashier)) << answer_text(cashier);
    // This second account never logs in on a device. It is the one owner_payload() disables,
    // enables and resets, so those operations cannot lock out the till, which uses kCashierLogin.
    // The forged till opening also uses its login.
    owner().stock({{"op", "createCashier"},
                   {"login", "caisse2"},
                   {"name", "Moussa"},
                   {"password", "caisse-secret-2"}});
    // A credit sale in sale_payload() needs a contact of kind Client; this one gives it a customer
    // from the first operation on.
    owner().stock(
        {{"op", "addContact"}, {"kind", "Client"}, {"name", "Fatou"}, {"phone", "770001122"}});
    // The shop, its articles and the cashier's account must have reached the service before the
    // other two devices log in with them.
    sync(owner());

    second().take_key(second().account({{"op", "loginOnline"},
                                        {"role", "owner"},
                                        {"phone", kPhone},
                                        {"password", kOwnerPassword},
                                        {"deviceLabel", "Tablette"}}));
    till().take_key(till().account({{"op", "loginOnline"},
                                    {"role", "cashier"},
                                    {"phone", kPhone},
                                    {"login", kCashierLogin},
                                    {"password", kCashierPassword},
                                    {"deviceLabel", "Caisse"}}));
    for (auto& device : devices_) {
      sync(*device);
      device->refresh();
      // The payloads are built from this state. A device without products would give empty ones,
      // and the run would pass over it without testing anything.
      ASSERT_TRUE(device->state().contains("products")) << device->name();
    }
  }

  // ---- the operations --------------------------------------------------------------------

  // The article first created under `base`, whatever it has been renamed since (renames add
  // "R" and a number to the sku it was created with).
  std::optional<json> find_product(DeviceProcess& device, const std::string& base) {
    for (const json& product : device.state().value("products", json::array())) {
      const std::string sku = product.value("sku", "");
      // The "R" after the base keeps the match to renamed articles: for the base P101 it accepts
      // P101 and P101R-57, but no other sku that merely begins with P101. It searches the last
      // state the device answered, not its database.
      if (sku == base || sku.rfind(base + "R", 0) == 0) return product;
    }
    return std::nullopt;
  }

  std::optional<json> product_by_id(DeviceProcess& device, const json& id) {
    for (const json& product : device.state().value("products", json::array())) {
      if (product.value("id", json()) == id) return product;
    }
    return std::nullopt;
  }

  json sale_lines(DeviceProcess& device, int lines) {
    json out = json::array();
    for (int i = 0; i < lines; ++i) {
      // A large sale takes L1001, L1002 and so on in order, so its 120 lines name 120 articles. A
      // small one draws among P101 to P112 and may draw the same article twice.
      const std::string sku = lines > kSmallProducts
                                  ? "L" + std::to_string(1001 + i)
                                  : "P" + std::to_string(100 + pick(1, kSmallProducts));
      std::optional<json> product = find_product(device, sku);
      if (!product) continue;
      bool seen = false;
      for (const json& line : out) seen = seen || line["id"] == (*product)["id"];
      // An article drawn twice is skipped, not added up, so a basket holds one line per article
      // and may have fewer lines than asked for.
      if (seen) continue;
      out.push_back(
          {{"id", (*product)["id"]}, {"qty", pick(1, 3)}, {"price", (*product)["price"]}});
    }
    return out;
  }

  std::int64_t total_of(const json& lines) {
    std::int64_t total = 0;
    for (const json& line : lines)
      total += line["qty"].get<std::int64_t>() * line["price"].get<std::int64_t>();
    return total;
  }

  // A sale on the device, of a payment kind its user may take.
  json sale_payload(DeviceProcess& device, bool large) {
    json lines = sale_lines(device, large ? kLargeSaleLines : static_cast<int>(pick(1, 4)));
    const std::int64_t total = total_of(lines);
    json sale{
        {"op", "checkout"}, {"request", next_request("vente")}, {"lines", lines}, {"discount", 0}};
    // A till sells for cash only. An owner draws among four kinds, and a mixed payment on a total
    // under 2 falls through to credit, since it cannot be split into two positive parts.
    const std::int64_t kind = device.cashier() ? 0 : pick(0, 3);
    if (kind == 0) {
      // 500 more than the total, so that the sale also has change to give.
      sale["cash"] = total + 500;
    } else if (kind == 1) {
      sale["method"] = "Mobile Money";
      sale["cash"] = total;
      sale["reference"] = next_request("MM");
    } else if (kind == 2 && total >= 2) {
      sale["method"] = "Mixte";
      sale["cash"] = total / 2;
      // Worked out by subtraction, so the two parts add up to an odd total as well: 2001 gives
      // 1000 in cash and 1001 by mobile.
      sale["mobile"] = total - total / 2;
      sale["reference"] = next_request("MX");
    } else {
      const json contacts = device.state().value("contacts", json::array());
      for (const json& contact : contacts) {
        // The loop does not stop at the first match, so the last client in the device's list
        // becomes the customer.
        if (contact.value("kind", "") == "Client") sale["customer"] = contact["id"];
      }
      sale["method"] = "Crédit";
      sale["cash"] = 0;
      sale["dueDate"] = due_date_;
    }
    if (device.cashier()) sale["shift"] = device.state().value("shift", json(nullptr));
    return sale;
  }

  json stock_move_payload(DeviceProcess& device) {
    static const char* kinds[] = {"Entrée", "Perte", "Inventaire", "Réservation", "Libération"};
    const std::string kind = kinds[pick(0, 4)];
    std::optional<json> product =
        find_product(device, "P" + std::to_string(100 + pick(1, kSmallProducts)));
    // An empty object means there is nothing to do, here and in the other payload builders:
    // run_op() skips it without counting an operation, and kill_during() sends a sync round in its
    // place.
    if (!product) return json::object();
    json move{{"op", kind},
              {"id", (*product)["id"]},
              {"rev", (*product)["rev"]},
              {"request", next_request("mvt")},
              {"reason", "contrôle"}};
    if (kind == "Inventaire") {
      // A count states the quantity found on the shelf, up to 5 away from what the device shows
      // and never below zero. The other kinds state a quantity moved, from 1 to 4.
      move["qty"] = std::max<std::int64_t>((*product)["qty"].get<std::int64_t>() + pick(-5, 5), 0);
    } else {
      move["qty"] = pick(1, 4);
    }
    return move;
  }

  // A refund of one unit of a line of a ticket the device shows, with the amount and debt
  // reduction the returns screen works out from it; restocked or not.
  json refund_payload(DeviceProcess& device) {
    const json tickets = device.state().value("tickets", json::array());
    if (tickets.empty()) return json::object();
    const json& ticket =
        tickets[static_cast<std::size_t>(pick(0, static_cast<std::int64_t>(tickets.size()) - 1))];
    const json lines = ticket.value("lines", json::array());
    if (!ticket.contains("number") || !lines.is_array() || lines.empty()) return json::object();
    const json& line =
        lines[static_cast<std::size_t>(pick(0, static_cast<std::int64_t>(lines.size()) - 1))];
    const std::int64_t sold = line.value("qty", 0);
    const std::int64_t price = line.value("price", 0);
    const std::int64_t discount = line.value("discount", 0);
    std::int64_t refunded = 0;
    // Adds up the units of this article already returned on this ticket, as far as this device
    // knows. A return made on another device and not yet received is missing here.
    for (const json& refund : device.state().value("refunds", json::array())) {
      if (refund.value("ticket", json()) == ticket["number"] &&
          refund.value("product", json()) == line.value("id", json())) {
        refunded += refund.value("qty", 0);
      }
    }
    if (sold < 1 || refunded + 1 > sold) return json::object();
    // The discount is spread by the difference of two rounded shares, so the parts add up exactly.
    // For 3 units at 1000 with a discount of 100 the three returns give 1000 - 33 = 967, 1000 + 33
    // - 66 = 967 and 1000 + 66 - 100 = 966, in all 2900, which is what was paid.
    const std::int64_t amount =
        price + refunded * discount / sold - (refunded + 1) * discount / sold;
    // Stays 0 for a ticket that is not among the purchases. The reduction below takes what is
    // still owed, up to the amount: a debt of 300 against an amount of 967 gives 300, a debt of
    // 2000 gives 967.
    std::int64_t open_debt = 0;
    for (const json& purchase : device.state().value("purchases", json::array())) {
      if (purchase.value("id", json()) == ticket["number"])
        open_debt = purchase.value("balance", 0);
    }
    return {{"op", "refund"},
            {"request", next_request("ret")},
            {"reason", "abîmé"},
            {"ticket", ticket["number"]},
            {"product", line.value("id", json())},
            {"qty", 1},
            {"restock", chance(50)},
            {"amount", amount},
            {"reduction", std::clamp<std::int64_t>(open_debt, 0, amount)}};
  }

  // A change of an article's sheet: a new sku, or a new price.
  json edit_payload(DeviceProcess& device, bool rename) {
    std::optional<json> product =
        find_product(device, "P" + std::to_string(100 + pick(1, kSmallProducts)));
    if (!product) return json::object();
    // The first four characters are the sku at creation, P101 to P112. A second rename starts from
    // them again, so P101R-57 becomes P101R-90 and not a longer chain, and find_product() still
    // finds the article.
    const std::string base = (*product)["sku"].get<std::string>().substr(0, 4);
    std::int64_t price = (*product)["price"].get<std::int64_t>();
    // The price moves by 50, 100, 150 or 200 up or down and is held at 1 or more: 100 less 200
    // gives 1.
    if (!rename) price = std::max<std::int64_t>(price + pick(1, 4) * (chance(50) ? 50 : -50), 1);
    // The whole sheet goes along, unchanged fields included. The prefix of the request matters
    // too: remember() tells a rename from a price change by it.
    return {{"op", "Modification"},
            {"request", next_request(rename ? "nom" : "prix")},
            {"id", (*product)["id"]},
            {"rev", (*product)["rev"]},
            {"sku", rename ? next_request(base + "R") : (*product)["sku"].get<std::string>()},
            {"name", (*product)["name"]},
            {"category", (*product)["category"]},
            {"unit", (*product)["unit"]},
            {"cost", (*product)["cost"]},
            {"price", price},
            {"threshold", (*product)["threshold"]},
            {"codes", (*product).value("codes", "")}};
  }

  json repay_payload(DeviceProcess& device) {
    for (const json& purchase : device.state().value("purchases", json::array())) {
      // The first purchase still owed is the one paid, in part or in full but never beyond its
      // balance: on 300 owed, a draw of 1500 becomes 300.
      const std::int64_t balance = purchase.value("balance", 0);
      if (balance <= 0) continue;
      return {{"op", "repay"},
              {"request", next_request("regl")},
              {"ticket", purchase["id"]},
              {"amount", std::min<std::int64_t>(balance, pick(100, 2000))}};
    }
    return json::object();
  }

  // The first of the owner's parked baskets, sold as it was parked, at today's prices.
  json parked_sale_payload(DeviceProcess& device) {
    for (const json& basket : device.state().value("parked", json::array())) {
      // The author compared is the ownerName given in open_shop(), so baskets parked by a cashier
      // are passed over, as are those without a request.
      if (basket.value("author", "") != "Awa" || !basket.contains("request")) continue;
      json lines = json::array();
      for (const json& line : basket.value("lines", json::array())) {
        std::optional<json> product = product_by_id(device, line.value("id", json()));
        // One article that cannot be found drops the whole sale, rather than selling part of the
        // basket.
        if (!product) return json::object();
        lines.push_back({{"id", line["id"]}, {"qty", line["qty"]}, {"price", (*product)["price"]}});
      }
      if (lines.empty()) return json::object();
      // The sale keeps the request of the basket. run_op() had the till take the event id made
      // from that request when the basket was parked, so this sale is what puts that forgery to
      // the test.
      return {{"op", "checkout"},
              {"request", basket["request"]},
              {"lines", lines},
              {"discount", 0},
              {"cash", total_of(lines) + 500}};
    }
    return json::object();
  }

  json basket_payload(DeviceProcess& device) {
    const json parked = device.state().value("parked", json::array());
    // An owner tries to sell a parked basket in 30 cases of 100. When that is not drawn or finds
    // none, the first parked basket is discarded in half the cases, and otherwise a new one is
    // parked.
    if (!device.cashier() && chance(30)) {
      json sale = parked_sale_payload(device);
      if (!sale.empty()) return sale;
    }
    if (!parked.empty() && parked[0].contains("request") && chance(50)) {
      return {{"op", "discard"}, {"request", parked[0]["request"]}};
    }
    return {{"op", "park"},
            {"request", next_request("panier")},
            {"lines", sale_lines(device, 2)},
            {"discount", 0}};
  }

  json till_payload(DeviceProcess& device) {
    const json shift = device.state().value("shift", json(nullptr));
    // Opens a session when the device shows none and closes the one it shows otherwise, so on a
    // till openings and closings take turns.
    if (shift.is_null()) {
      return {
          {"op", "openTill"}, {"request", next_request("caisse")}, {"amount", pick(1, 5) * 5000}};
    }
    return {{"op", "closeTill"}, {"shift", shift}, {"amount", pick(0, 50000)}, {"note", "fin"}};
  }

  json owner_payload(DeviceProcess& device) {
    if (chance(5)) return edit_payload(device, chance(50));
    switch (pick(0, 9)) {
      case 0:
      case 1:
        return stock_move_payload(device);
      case 2:
        return refund_payload(device);
      case 3:
        return repay_payload(device);
      case 4:
        return basket_payload(device);
      case 5:
        return {{"op", "expense"},
                {"request", next_request("dep")},
                {"amount", pick(100, 5000)},
                {"category", "Transport"},
                {"note", "taxi"}};
      case 6:
        return {{"op", "addContact"},
                {"kind", chance(70) ? "Client" : "Fournisseur"},
                {"name", "Contact " + std::to_string(pick(1, kContactNames))},
                {"phone", ""}};
      case 7: {
        static const char* ops[] = {"disableCashier", "enableCashier", "resetCashier"};
        json change{{"op", ops[pick(0, 2)]}, {"login", "caisse2"}};
        if (change["op"] == "resetCashier")
          change["password"] = "caisse-secret-" + std::to_string(pick(3, 9));
        return change;
      }
      // Draws 8 and 9 land here, so ordinary sales are two in ten of the owner's operations
      // outside the rare edits above.
      default:
        return sale_payload(device, false);
    }
  }

  json cashier_payload(DeviceProcess& device) {
    // Without an open session a cashier can only open one here, so each sale is built while the
    // device shows a session; with one open, 8 draws in 100 close it.
    if (device.state().value("shift", json(nullptr)).is_null() || chance(8))
      return till_payload(device);
    if (chance(20)) return basket_payload(device);
    return sale_payload(device, false);
  }

  // What an answered op must have left on every device entitled to it.
  void remember(const json& payload) {
    const std::string op = payload.value("op", "");
    const std::string request = payload.value("request", "");
    // The third value says whether the record is the owner's alone, in which case the final check
    // passes over the till. Operations without a line here, such as stock moves and baskets, are
    // judged only by comparing the devices at the end.
    if (op == "checkout") acknowledged_.push_back({"tickets", request, false});
    if (op == "refund") acknowledged_.push_back({"refunds", request, true});
    if (op == "repay") acknowledged_.push_back({"repayments", request, true});
    if (op == "expense") acknowledged_.push_back({"expenses", request, true});
    if (op == "openTill") acknowledged_.push_back({"till_open", request, false});
    if (op == "addContact") acknowledged_.push_back({"contacts", payload.value("name", ""), true});
    if (op == "refund") {
      ++figures_.refunds;
      if (payload.value("restock", false)) ++figures_.restocked_refunds;
    }
    if (op == "Modification") {
      ++(request.rfind("nom", 0) == 0 ? figures_.renames : figures_.price_changes);
    }
  }

  // ---- the forgeries -----------------------------------------------------------------------

  // An event pushed with the till's own token, as a dishonest cashier would: written into the
  // till's outbox between two ops, so that its next round sends it.
  void forge(const std::string& event_id, const std::string& kind, const json& payload) {
    // Opens the till's own database beside the running device process. The till must be linked by
    // then, because profile_folder() throws when no profile has an account.
    db::Connection sync = unified::open_sync_db(till().profile_folder());
    unified::enqueue_outbox_event(sync, event_id, kind, payload);
    ++figures_.forgeries;
  }

  // A harmless discard pushed first under the id that a record of the owner will take.
  void forge_shadow(const std::string& event_id) {
    forge(event_id, "discard", {{"request", "panier-fantome"}});
  }

  // The card of every contact the owner may add has a predictable id: each is taken first.
  void forge_contact_shadows() {
    for (const char* kind : {"Client", "Fournisseur"}) {
      for (int n = 1; n <= kContactNames; ++n) {
        // The id is a hash of kind, name and phone, so these must be the very values
        // owner_payload() gives its contacts; a change there has to be repeated here or the
        // shadows miss. Two kinds and 20 names make 40 forgeries.
        const json card = json::array({kind, "Contact " + std::to_string(n), ""});
        forge_shadow("contact:" + unified::sha256_hex(card.dump()).substr(0, kContactIdDigits));
      }
    }
  }

  // What a till must not be able to do, whatever it pushes; each forged record must be absent
  // everywhere at the end.
  void forge_beyond_a_till() {
    std::optional<json> product = find_product(till(), "P101");
    if (!product) return;
    json snapshot{{"sku", (*product)["sku"]},
                  {"name", "Forgé"},
                  {"unit", "pièce"},
                  {"cost", 1},
                  {"price", 1},
                  {"qty", 0},
                  {"reserved", 0},
                  {"op", "Inventaire"},
                  {"qty_delta", -50},
                  {"held_delta", 0}};
    // An inventory event for an article the till can see, with a false name and price and a
    // journal line of -50. The journal request forged-count is what the final check looks for.
    forge("prod:forged:1", "product_state",
          {{"product", snapshot},
           {"journal", {{"request", "forged-count"}, {"kind", "Inventaire"}, {"delta", -50}}}});
    forged_.push_back({"journal", "forged-count", false});
    const std::string open = next_request("forged-caisse");
    // An opening in the name of another cashier than the one the till is logged in as.
    forge("open:" + open, "openTill",
          {{"shift_req", open}, {"login", "caisse2"}, {"author", "Moussa"}, {"float", 0}});
    forged_.push_back({"till_open", open, false});
    struct Forged {
      std::int64_t price;
      std::int64_t total;
    };
    // Three sales, each wrong in its own way, so that one check cannot stand in for the others: a
    // price of 0, a price of 1, and a price of 1000 with a total of -35000.
    for (const Forged& f : {Forged{0, 0}, Forged{1, 1}, Forged{1000, -35000}}) {
      const std::string request = next_request("forged-vente");
      const json line{{"id", (*product)["id"]},
                      {"sku", (*product)["sku"]},
                      {"name", "Produit 1"},
                      {"unit", "pièce"},
                      {"qty", 1},
                      {"price", f.price}};
      forge("sale:" + request, "checkout",
            {{"request", request},
             {"shift_req", nullptr},
             {"lines", {line}},
             {"detail",
              {{"request", request},
               {"lines", {line}},
               {"discount", 0},
               {"subtotal", f.price},
               {"total", f.total},
               {"cash", f.total},
               {"change", 0},
               {"method", "Espèces"}}}});
      forged_.push_back({"tickets", request, false});
    }
  }

  // ---- the faults --------------------------------------------------------------------------

  void restart(DeviceProcess& device) {
    // The order is fixed: start() clears the old key, unlock() gets a new one with the password,
    // and refresh() needs that key to load the state the next payloads are built from.
    device.start();
    device.unlock();
    device.refresh();
  }

  // The op (or, when there is none, a sync round) is sent, and the device is killed a moment
  // later: before, during or after it.
  void kill_during(DeviceProcess& device, const json& payload) {
    ++figures_.ops;
    if (!payload.empty()) {
      device.send_stock(payload);
    } else {
      device.send_account({{"op", "syncNow"}});
    }
    std::this_thread::sleep_for(milliseconds(pick(0, 40)));
    // Any other answer means the device had already ended by itself, so a crash is not hidden
    // behind the kill.
    EXPECT_EQ(device.kill(), "") << device.name() << " died before the kill";
    ++figures_.device_kills;
    // Nobody knows whether the operation took effect, so it is not remembered: at the end the
    // devices only have to agree on it, whichever way it went.
    ++figures_.unanswered;
    restart(device);
  }

  void kill_service() {
    EXPECT_EQ(cloud_->kill(), "") << "kuv-cloud died before the kill";
    ++figures_.service_kills;
    cloud_->start();
    // The service is back on another port, while the devices keep the address of their proxy.
    // Without this the proxies would go on connecting to the dead port.
    for (auto& proxy : proxies_) proxy->set_upstream(cloud_->port());
  }

  void run_op(DeviceProcess& device, const json& payload) {
    if (payload.empty()) return;
    ++figures_.ops;
    if (payload.value("op", "") == "checkout" && payload["lines"].size() > kSmallProducts)
      ++figures_.large_sales;
    std::optional<json> answer = device.stock(payload);
    if (!answer) {
      ++figures_.unanswered;
      return;
    }
    if (answer->contains("err")) {
      ++figures_.refused;
      // Refusals are a normal outcome, since a device may act on a state that others have changed
      // since. They are counted by operation and text for the printout and do not fail the test.
      ++refusals_[payload.value("op", "") + ": " + (*answer)["err"].get<std::string>()];
      // A refused sale still leaves the device's state current for the next op.
      device.refresh();
      return;
    }
    ++figures_.answered;
    // An answer can be ok and still report a locked session. The operation is then not remembered,
    // the loss is recorded as a failure, and unlocking lets the run go on.
    if (answer->contains("ok") && (*answer)["ok"].value("locked", false)) {
      ADD_FAILURE() << device.name() << " lost its session: " << answer_text(answer);
      device.unlock();
      return;
    }
    remember(payload);
    // The till learns nothing of the owner's baskets, but their requests are easy to guess: the
    // id their sale will take is taken first.
    if (!device.cashier() && payload.value("op", "") == "park") {
      forge_shadow("sale:" + payload.value("request", ""));
    }
  }

  // A rename once every device holds everything, taken by every device before the next op.
  void rename_settled(DeviceProcess& device) {
    settle();
    device.refresh();
    run_op(device, edit_payload(device, true));
    settle();
    // Payloads are built from these cached states, so each device must show the new sku before its
    // next operation.
    for (auto& each : devices_) each->refresh();
  }

  void step() {
    DeviceProcess& device = *devices_[static_cast<std::size_t>(pick(0, 2))];
    json payload = device.cashier() ? cashier_payload(device)
                   : chance(4)      ? sale_payload(device, true)
                                    : owner_payload(device);
    // At most one kind of fault goes with an operation. Of 100 draws, 4 kill the device, 2 kill
    // the service, 4 cut a proxy, 6 lose a reply, and the other 84 run without a fault.
    const std::int64_t fault = pick(1, 100);
    if (fault <= 4) {
      kill_during(device, payload);
    } else if (fault <= 6) {
      kill_service();
      run_op(device, payload);
    } else if (fault <= 10) {
      // Drawn apart from the acting device, so the cut may hit the device at work or one that only
      // synchronises in the background.
      Proxy& proxy = *proxies_[static_cast<std::size_t>(pick(0, 2))];
      proxy.set_cut(true);
      ++figures_.cuts;
      run_op(device, payload);
      // sync() expects an ok answer even when this is the device cut off: being offline must show
      // inside the status, not turn syncNow into a refusal.
      if (chance(50)) sync(*devices_[static_cast<std::size_t>(pick(0, 2))]);
      proxy.set_cut(false);
    } else if (fault <= 16) {
      // The proxy may belong to another device than the one at work; the loss then waits for the
      // next connection of that device. The sync round after the operation makes sure the acting
      // device does try to reach the service.
      proxies_[static_cast<std::size_t>(pick(0, 2))]->lose_next_replies(1);
      run_op(device, payload);
      device.account({{"op", "syncNow"}});
    } else {
      run_op(device, payload);
      if (chance(15)) device.account({{"op", "syncNow"}});
    }
  }

  // Until every device has pushed everything and pulled everything: rounds on each device in
  // turn, ending two full passes after the last one that still found work.
  void settle() {
    for (auto& proxy : proxies_) {
      proxy->set_cut(false);
      // A loss set by step() and not yet taken would otherwise swallow an answer while the devices
      // settle.
      proxy->lose_next_replies(0);
    }
    int quiet_passes = 0;
    for (int pass = 0; pass < kSettlePasses && quiet_passes < 2; ++pass) {
      bool busy = false;
      for (auto& device : devices_) {
        std::optional<json> status = device->account({{"op", "syncNow"}});
        ASSERT_TRUE(is_ok(status)) << device->name() << ": " << answer_text(status);
        const json& answer = (*status)["ok"];
        // Work means events still to send, something new received, or an error. Several passes are
        // needed because the devices take turns: a sale the till pushes in the first pass reaches
        // the owner's devices, which had their turn before it, only in the second.
        busy = busy || answer.value("pendingCount", 0) != 0 || answer.value("updated", false) ||
               !answer.value("error", json(nullptr)).is_null();
      }
      quiet_passes = busy ? 0 : quiet_passes + 1;
    }
    EXPECT_EQ(quiet_passes, 2) << "the devices never settled";
  }

  // Declared first and so destroyed last: the devices, then the proxies, then the service are gone
  // before the folder that holds their files.
  TempFolder folder_;
  fs::path certs_;
  IgnoreSigpipe ignore_sigpipe_;
  std::uint64_t seed_ = 0;
  // Must stay declared after seed_, which it is built from: members are initialised in the order
  // of their declaration, whatever the constructor's list says.
  std::mt19937_64 rng_;
  std::unique_ptr<CloudProcess> cloud_;
  std::vector<std::unique_ptr<Proxy>> proxies_;
  std::vector<std::unique_ptr<DeviceProcess>> devices_;
  std::vector<Acknowledged> acknowledged_;
  std::vector<Acknowledged> forged_;  // records that must be nowhere
  Figures figures_;
  std::map<std::string, int> refusals_;
  int counter_ = 0;
  std::string due_date_;
};

// The queries whose rows must be the same on every device entitled to them: every device, the
// owner's only, or, on a till, the rows of its own login (`own_sql` on the owner's devices: the
// baskets and sessions of that login).
enum class Holders { kEvery, kOwners, kOwnLogin };

struct Shared {
  const char* what;
  const char* sql;
  Holders holders;
  // Needed with kOwnLogin, where the login is bound as its one parameter; null for the other
  // kinds, which do not use it.
  const char* own_sql = nullptr;
};

// The queries give requests, names and figures but no row ids, so the devices need not number
// their rows alike. Tickets are compared by request alone, because a till holds them without the
// customer and the costs.
const Shared kShared[] = {
    {"stock", "SELECT sku, qty, reserved FROM products", Holders::kEvery},
    {"tickets", "SELECT request FROM tickets", Holders::kEvery},
    {"refunds", "SELECT request, qty, amount, restock FROM refunds", Holders::kOwners},
    {"repayments", "SELECT request, amount FROM repayments", Holders::kOwners},
    {"expenses", "SELECT request, amount, category FROM expenses", Holders::kOwners},
    {"contacts", "SELECT kind, name, phone FROM contacts", Holders::kOwners},
    {"baskets", "SELECT request FROM parked", Holders::kOwnLogin,
     "SELECT request FROM parked WHERE json_extract(detail,'$.author') LIKE '%(@' || ? || ')'"},
    {"till sessions",
     "SELECT o.request, o.login, o.float, c.counted FROM till_open o LEFT JOIN till_close c ON "
     "c.id=o.id",
     Holders::kOwnLogin,
     "SELECT o.request, o.login, o.float, c.counted FROM till_open o LEFT JOIN till_close c ON "
     "c.id=o.id WHERE o.login=?"},
    {"cashiers", "SELECT login, name, enabled FROM cashiers", Holders::kOwners},
};

// What a till never holds: a customer, a cost, the owner's history texts and money records.
const char* const kOwnersOnly[] = {
    "SELECT request FROM tickets WHERE json_extract(detail,'$.customer') IS NOT NULL OR "
    "json_extract(detail,'$.customerName') IS NOT NULL OR json_extract(detail,'$.debt') IS NOT "
    "NULL OR json_extract(detail,'$.dueDate') IS NOT NULL OR EXISTS (SELECT 1 FROM "
    "json_each(detail,'$.lines') WHERE json_extract(value,'$.cost')<>0)",
    "SELECT request FROM parked WHERE EXISTS (SELECT 1 FROM json_each(detail,'$.lines') WHERE "
    "json_extract(value,'$.cost')<>0)",
    "SELECT request FROM journal WHERE cost<>0 OR reason IN ('contrôle', 'abîmé')",
    "SELECT sku FROM products WHERE cost<>0",
    "SELECT name FROM contacts",
    "SELECT request FROM expenses UNION ALL SELECT request FROM refunds UNION ALL SELECT request "
    "FROM repayments",
};

TEST_F(FaultTest, EveryDeviceShowsTheSameShopAfterKillsCutsAndLostReplies) {
  {
    db::Connection scratch(folder_.path() / "date.sqlite3");
    // SQLite works out the day itself, ten days ahead in local time, as YYYY-MM-DD. The credit
    // sales use it as their due date, so it must be set before the operations begin.
    db::Statement st = scratch.prepare("SELECT date('now','localtime','+10 days')");
    ASSERT_TRUE(st.step());
    due_date_ = st.text(0);
  }
  open_shop();
  // A failed ASSERT in open_shop() leaves only that function, or only its lambda, so the test body
  // has to stop by itself here.
  if (HasFatalFailure()) return;

  const std::int64_t ops = env_number("KUV_FAULT_OPS", kShortRunOps);
  // Queued before the first operation, because a shadow only works if it takes its id ahead of the
  // owner's own record.
  forge_contact_shadows();
  for (std::int64_t i = 0; i < ops; ++i) {
    // In the short run of 60 operations the forgeries come before step 20 and the settled rename
    // before step 30, both counted from 0, so ordinary operations and faults follow each of them.
    if (i == ops / 3) forge_beyond_a_till();
    // Every run renames at least once, at its middle.
    if (i == ops / 2) rename_settled(owner());
    step();
  }
  settle();
  for (auto& proxy : proxies_) figures_.lost_replies += proxy->lost();

  std::vector<fs::path> folders;
  for (auto& device : devices_) {
    folders.push_back(device->profile_folder());
    // The devices and the service are ended before any shop is compared, so that no sync thread
    // changes a database between two queries.
    EXPECT_EQ(device->kill(), "");
  }
  EXPECT_EQ(cloud_->kill(), "");

  for (const Shared& shared : kShared) {
    // The owner's first device is the reference, and the two others are each compared with it.
    for (std::size_t d = 1; d < folders.size(); ++d) {
      const bool till = devices_[d]->cashier();
      if (till && shared.holders == Holders::kOwners) continue;
      // For baskets and till sessions the till holds only the rows of its own login, so the
      // reference is narrowed to that login with own_sql. The owner's second device is compared
      // with the full query.
      const std::vector<std::string> reference =
          till && shared.holders == Holders::kOwnLogin
              ? sorted_rows(folders[0] / "stock.sqlite3", shared.own_sql, kCashierLogin)
              : sorted_rows(folders[0] / "stock.sqlite3", shared.sql);
      // Comparing the difference with an empty list makes a failure print only the rows at odds,
      // with "-" for those missing on the compared device and "+" for those it has in excess.
      EXPECT_EQ(difference(reference, sorted_rows(folders[d] / "stock.sqlite3", shared.sql)),
                std::vector<std::string>{})
          << shared.what << " differ between " << devices_[0]->name() << " and "
          << devices_[d]->name();
    }
  }

  for (std::size_t d = 0; d < folders.size(); ++d) {
    const fs::path shop = folders[d] / "stock.sqlite3";
    const std::string& name = devices_[d]->name();
    // Each quantity must equal the sum of the article's journal deltas, or 0 when it has none: one
    // created with 100000 and sold by 3 needs deltas that add up to 99997. This finds a stock
    // change without its journal line even when the devices agree with each other.
    EXPECT_EQ(sorted_rows(shop,
                          "SELECT p.sku FROM products p WHERE p.qty <> (SELECT "
                          "coalesce(sum(delta),0) FROM journal j WHERE j.product=p.id)"),
              std::vector<std::string>{})
        << "stock not explained by the journal on " << name;
    // settle() went by the counts the devices reported; this query and the next look at the
    // waiting tables themselves.
    EXPECT_EQ(sorted_rows(shop,
                          "SELECT event_id FROM sync_pending UNION ALL SELECT event_id "
                          "FROM staff_pending"),
              std::vector<std::string>{})
        << name;
    EXPECT_EQ(sorted_rows(folders[d] / "sync-130.sqlite3",
                          "SELECT event_id FROM outbox UNION ALL SELECT login FROM staff_outbox"),
              std::vector<std::string>{})
        << "outbox not empty on " << name;
    for (const Acknowledged& op : acknowledged_) {
      if (op.owner_only && devices_[d]->cashier()) continue;
      // A contact is added without a request, so it is looked up by its name.
      const std::string column = op.table == "contacts" ? "name" : "request";
      EXPECT_TRUE(holds(shop, op.table, column, op.key))
          << op.table << " " << op.key << " answered but missing on " << name;
    }
    // Checked on the till as well as on the owner's devices, so a forged record may not survive
    // even where it came from.
    for (const Acknowledged& forged : forged_) {
      EXPECT_FALSE(holds(shop, forged.table, "request", forged.key))
          << forged.table << " " << forged.key << " forged by the till but kept on " << name;
    }
    if (!devices_[d]->cashier()) continue;
    for (const char* sql : kOwnersOnly) {
      EXPECT_EQ(sorted_rows(shop, sql), std::vector<std::string>{})
          << "the till keeps what is the owner's: " << sql;
    }
  }

  // The seed is printed after a passing run too, since it is random unless KUV_FAULT_SEED is set
  // and could not be given again otherwise.
  std::cout << "fault run (KUV_FAULT_SEED=" << seed_ << "): ops " << figures_.ops << ", answered "
            << figures_.answered << ", refused " << figures_.refused << ", unanswered "
            << figures_.unanswered << ", large sales " << figures_.large_sales << ", device kills "
            << figures_.device_kills << ", service kills " << figures_.service_kills << ", cuts "
            << figures_.cuts << ", lost replies " << figures_.lost_replies
            << ", acknowledged records " << acknowledged_.size() << ", refunds " << figures_.refunds
            << " (" << figures_.restocked_refunds << " restocked), renames " << figures_.renames
            << ", price changes " << figures_.price_changes << ", forgeries " << figures_.forgeries
            << std::endl;
  for (const auto& [text, count] : refusals_)
    std::cout << "  refused " << count << "x " << text << "\n";
}

}  // namespace
}  // namespace kuv::testing
