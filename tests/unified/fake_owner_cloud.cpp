/*
 * Serves canned answers over HTTPS and brings the client to them through a CONNECT proxy named in
 * the process's proxy variables. A request goes from the client to ConnectRelay, which ignores the
 * target asked for and copies bytes to the server's port; TLS runs end to end between client and
 * server, so the relay needs no certificate. The constructor starts the server, then the relay on
 * its port, then sets the variables and the trusted root; the destructor undoes these in the
 * opposite order. The server's threads and the test share the answers and the record under one
 * mutex.
 */
#include "unified/fake_owner_cloud.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "client/test_overrides.hpp"
#include "support/shop_fixture.hpp"

namespace kuv::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kApiPrefix = "/v2";
constexpr std::size_t kMaxProxyHead = 8192;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The test CA and the server certificate it signed, made once per process.
struct Authority {
  TempFolder folder;
  std::string ca_pem;
  fs::path server_pem;
  fs::path server_key;

  Authority() {
    const std::string command = "bash '" KUV_MAKE_DEV_CERTS "' '" + folder.path().string() + "'";
    // system() waits for the script, so the three files are read or named only once it has ended
    // with status zero.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("make-dev-certs.sh failed");
    ca_pem = read_file(folder.path() / "ca.pem");
    server_pem = folder.path() / "server.pem";
    server_key = folder.path() / "server.key";
  }
};

const Authority& authority() {
  // Made on first use, which C++ does once even when several threads arrive together. If the
  // script fails the constructor throws, and the next call tries again.
  static const Authority made;
  return made;
}

// Port 0 in the zeroed address lets the system choose a free port, which getsockname() then
// reports in network order. The caller owns the descriptor returned.
int listen_on_loopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return fd;
}

int connect_to_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // send() may take only part of the data, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
    // program.
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// A tunnelling proxy: it answers every CONNECT, whatever its target, with a tunnel to the fake
// server. Offline, it drops the connection before answering, which the client sees as no
// network.
class ConnectRelay {
 public:
  explicit ConnectRelay(int target_port) : target_port_(target_port) {
    if (pipe(wake_.data()) != 0) throw std::runtime_error("pipe failed");
    listen_fd_ = listen_on_loopback(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~ConnectRelay() {
    // The pipe is never read: once written it wakes every poll of the relay for good.
    const char stop = 's';
    static_cast<void>(write(wake_[1], &stop, 1));
    // Joined before the tunnels are taken: the acceptor is what adds to tunnels_, so the list is
    // final from here. The descriptors are closed last, when no thread polls them any more.
    acceptor_.join();
    std::vector<std::thread> tunnels;
    {
      std::lock_guard hold(mutex_);
      tunnels.swap(tunnels_);
    }
    for (auto& tunnel : tunnels) tunnel.join();
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
  }

  int port() const { return port_; }
  void set_offline(bool offline) { offline_ = offline; }

 private:
  void accept_loop() {
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{listen_fd_, POLLIN, 0}, pollfd{wake_[0], POLLIN, 0}};
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      // Looked at before the listener, so that a stop wins over a connection arriving at the same
      // moment.
      if (fds[1].revents != 0) return;
      const int client = accept(listen_fd_, nullptr, nullptr);
      if (client < 0) continue;
      std::lock_guard hold(mutex_);
      tunnels_.emplace_back([this, client] { tunnel(client); });
    }
  }

  // The request head of the CONNECT, up to its blank line.
  bool read_head(int client) {
    std::string head;
    char c = 0;
    // One byte at a time, so that nothing after the blank line is consumed: those bytes belong to
    // the tunnel and stay for relay(). A peer that closes early, or a head that reaches 8192 bytes
    // without its end, is refused.
    while (head.size() < kMaxProxyHead && recv(client, &c, 1, 0) == 1) {
      head.push_back(c);
      if (head.ends_with("\r\n\r\n")) return head.starts_with("CONNECT ");
    }
    return false;
  }

  void tunnel(int client) {
    int server = -1;
    // The flag is read once for each connection, after its head; a tunnel already relaying goes on
    // after a later change.
    if (read_head(client) && !offline_) server = connect_to_loopback(target_port_);
    static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (server >= 0 && send_all(client, kEstablished.data(), kEstablished.size())) {
      relay(client, server);
    }
    if (server >= 0) close(server);
    close(client);
  }

  void relay(int client, int server) {
    std::array<char, 16384> buffer{};
    for (;;) {
      std::array<pollfd, 3> fds{pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0},
                                pollfd{wake_[0], POLLIN, 0}};
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[2].revents != 0) return;
      for (int side = 0; side < 2; ++side) {
        // Error and hang-up events count as well as data, and recv() then reports them. Either
        // side closing ends the whole tunnel. One buffer serves both directions because each read
        // is sent on in full before the next.
        if (fds[side].revents == 0) continue;
        const int from = side == 0 ? client : server;
        const int to = side == 0 ? server : client;
        const ssize_t got = recv(from, buffer.data(), buffer.size(), 0);
        if (got <= 0 || !send_all(to, buffer.data(), static_cast<std::size_t>(got))) return;
      }
    }
  }

  int target_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::array<int, 2> wake_{-1, -1};
  std::atomic<bool> offline_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> tunnels_;
};

// The proxy variables the client reads, put back as they were when the fake goes.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // An unset variable is kept as nullopt, apart from one set to an empty value, so that the
      // destructor removes the first and restores the second. Clearing no_proxy and NO_PROXY
      // matters because either could keep loopback requests away from the relay.
      saved_.emplace(name, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    setenv("https_proxy", proxy.c_str(), 1);
    setenv("HTTPS_PROXY", proxy.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                           "ALL_PROXY",   "no_proxy",    "NO_PROXY"};
  std::map<std::string, std::optional<std::string>> saved_;
};

struct Canned {
  int status;
  std::string body;
};

std::optional<std::string> header(const httplib::Request& in, const char* name) {
  if (!in.has_header(name)) return std::nullopt;
  return in.get_header_value(name);
}

}  // namespace

json OwnerCloudCall::json_body() const {
  return json::parse(body, nullptr, /*allow_exceptions=*/false);
}

struct FakeOwnerCloud::Impl {
  // Building the server is what first asks for authority(), so the certificate files exist before
  // they are loaded.
  httplib::SSLServer server{authority().server_pem.c_str(), authority().server_key.c_str()};
  std::thread thread;
  std::atomic<bool> finished{false};
  std::unique_ptr<ConnectRelay> relay;
  std::unique_ptr<ProxyEnvironment> environment;

  mutable std::mutex mutex;
  std::map<std::string, Canned> canned;
  std::vector<OwnerCloudCall> calls;

  void serve(const httplib::Request& in, httplib::Response& out) {
    std::lock_guard hold(mutex);
    calls.push_back(OwnerCloudCall{in.method, in.path, header(in, "Authorization"),
                                   header(in, "Content-Type"), in.body});
    auto it = canned.find(in.path);
    const Canned reply =
        it != canned.end() ? it->second : Canned{404, R"({"error":"Chemin inconnu."})"};
    out.status = reply.status;
    if (!reply.body.empty()) out.set_content(reply.body, "application/json");
  }
};

FakeOwnerCloud::FakeOwnerCloud() : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  auto handler = [&impl](const httplib::Request& in, httplib::Response& out) {
    impl.serve(in, out);
  };
  impl.server.set_tcp_nodelay(true);
  impl.server.Get(".*", handler);
  impl.server.Post(".*", handler);
  const int port = impl.server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("the fake cloud cannot listen");
  impl.thread = std::thread([&impl] {
    impl.server.listen_after_bind();
    impl.finished = true;
  });
  impl.relay = std::make_unique<ConnectRelay>(port);
  impl.environment =
      std::make_unique<ProxyEnvironment>("http://127.0.0.1:" + std::to_string(impl.relay->port()));
  kuv::cloud::detail::set_test_overrides(kuv::cloud::detail::TestOverrides{
      .base_url = std::nullopt, .root_certificates = authority().ca_pem});
}

FakeOwnerCloud::~FakeOwnerCloud() {
  kuv::cloud::detail::set_test_overrides(std::nullopt);
  impl_->environment.reset();
  // Ends the open tunnels before the server is told to stop. The wait that follows is needed
  // because a stop sent before the server runs would be lost.
  impl_->relay.reset();
  while (!impl_->server.is_running() && !impl_->finished) std::this_thread::yield();
  impl_->server.stop();
  impl_->thread.join();
}

void FakeOwnerCloud::answer(const std::string& path, int status, const json& body) {
  answer_raw(path, status, body.dump());
}

void FakeOwnerCloud::answer_raw(const std::string& path, int status, const std::string& body) {
  std::lock_guard hold(impl_->mutex);
  // Stored under the full path, because serve() looks up the path as sent: an answer for /login is
  // kept as /v2/login.
  impl_->canned[kApiPrefix + path] = Canned{status, body};
}

void FakeOwnerCloud::set_offline(bool offline) {
  impl_->relay->set_offline(offline);
}

std::vector<OwnerCloudCall> FakeOwnerCloud::calls() const {
  std::lock_guard hold(impl_->mutex);
  return impl_->calls;
}

std::vector<OwnerCloudCall> FakeOwnerCloud::calls_to(const std::string& path) const {
  std::vector<OwnerCloudCall> out;
  for (const auto& call : calls()) {
    if (call.path == kApiPrefix + path) out.push_back(call);
  }
  return out;
}

}  // namespace kuv::testing
