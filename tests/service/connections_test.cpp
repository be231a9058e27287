// The service's front door under hostile connections: clients that connect and stay silent or
// send their request a byte at a time are cut at a deadline and never hold back the requests of
// others, one source address cannot take every connection, and TLS 1.2 offers only suites with
// forward secrecy and authenticated encryption.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <optional>

#include "https_harness.hpp"

namespace kuv::cloud::testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// A TCP connection to the service from a chosen loopback address (the whole of 127/8 is local),
// so that a test can play several clients; -1 when it cannot connect.
int connect_from(const std::string& source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // A client that waits forever would hang the test rather than fail it.
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once the peer has ended the connection (or within `limit` never).
bool closed_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK) <= 0;
}

struct TlsVersions {
  int min = TLS1_2_VERSION;
  int max = TLS1_3_VERSION;
  const char* ciphers = nullptr;  // TLS 1.2 suites offered; the library's own when null
};

// A TLS client written with OpenSSL directly, so that it can offer what it likes and send its
// request at whatever pace the test wants. It trusts only the test CA.
class TlsClient {
 public:
  TlsClient(const std::string& source, int port, const TlsVersions& versions = {})
      : ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_min_proto_version(ctx_, versions.min);
    SSL_CTX_set_max_proto_version(ctx_, versions.max);
    if (versions.ciphers) SSL_CTX_set_cipher_list(ctx_, versions.ciphers);
    SSL_CTX_load_verify_locations(ctx_, (dev_certs() / "ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    fd_ = connect_from(source, port);
  }
  ~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  int fd() const { return fd_; }

  bool handshake() {
    if (fd_ < 0) return false;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    bool done = SSL_connect(ssl_) == 1;
    ERR_clear_error();
    return done;
  }

  bool send(std::string_view text) {
    bool sent = SSL_write(ssl_, text.data(), static_cast<int>(text.size())) ==
                static_cast<int>(text.size());
    ERR_clear_error();
    return sent;
  }

  // Whatever arrives until the service closes the connection (or the socket's time-out).
  std::string read_to_end() {
    std::string text;
    char buffer[4096];
    for (;;) {
      int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ERR_clear_error();
    return text;
  }

  // One request, the connection closed after it; the answer's status line, or "" without one.
  std::string status_line(const std::string& path) {
    if (!handshake()) return "";
    send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string answer = read_to_end();
    return answer.substr(0, answer.find("\r\n"));
  }

  // Sends `text` `step` bytes every `pace`, keeping what the service says meanwhile; answers
  // the seconds until the service ended the connection, or nothing when it was still open after
  // `limit`.
  std::optional<double> trickle(std::string_view text, std::chrono::milliseconds pace,
                                std::chrono::milliseconds limit, std::size_t step = 1) {
    // Without blocking, so that the service's session tickets are read without waiting for
    // more.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    auto start = SteadyClock::now();
    std::size_t next = 0;
    while (SteadyClock::now() - start < limit) {
      if (next < text.size() && !send(text.substr(next, step))) return seconds_since(start);
      next += step;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(pace.count())) <= 0) continue;
      char buffer[4096];
      int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
      bool open = n > 0 || SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ;
      ERR_clear_error();
      if (!open) return seconds_since(start);
    }
    return std::nullopt;
  }
  const std::string& received() const { return received_; }

 private:
  SSL_CTX* ctx_;
  std::string received_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

// Clients that hold connections without ever finishing a request: half connect and say nothing,
// half finish the TLS handshake and then send a request head a byte every two seconds. They come
// from `addresses` loopback addresses in turn, so that the per-address cap lets them all in.
class SlowCrowd {
 public:
  SlowCrowd(int port, int clients, int addresses) {
    std::vector<std::future<std::unique_ptr<TlsClient>>> shaking;
    for (int i = 0; i < clients; ++i) {
      std::string source = "127.0.1." + std::to_string(1 + i % addresses);
      if (i % 2 == 0) {
        silent_.push_back(connect_from(source, port));
        continue;
      }
      shaking.push_back(std::async(std::launch::async, [source, port] {
        auto client = std::make_unique<TlsClient>(source, port);
        if (!client->handshake()) client.reset();
        return client;
      }));
    }
    for (auto& pending : shaking) {
      if (std::unique_ptr<TlsClient> client = pending.get())
        tricklers_.push_back(std::move(client));
    }
    pacer_ = std::thread([this] {
      const std::string head = "POST /v2/sync HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9";
      std::unique_lock lock(mutex_);
      for (std::size_t next = 0; !done_; next = (next + 1) % head.size()) {
        for (auto& client : tricklers_) client->send(head.substr(next, 1));
        wake_.wait_for(lock, 2s, [this] { return done_; });
      }
    });
  }

  ~SlowCrowd() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    pacer_.join();
    for (int fd : silent_) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::size_t connected() const {
    return tricklers_.size() + static_cast<std::size_t>(std::count_if(
                                   silent_.begin(), silent_.end(), [](int fd) { return fd >= 0; }));
  }

 private:
  std::vector<int> silent_;
  std::vector<std::unique_ptr<TlsClient>> tricklers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread pacer_;
};

using ConnectionTest = ServiceTest;

TEST_F(ConnectionTest, SlowClientsHoldNoOrdinaryRequestBack) {
  json owner = register_shop("+221 77 000 11 22");
  SlowCrowd crowd(server_->port(), 64, 8);
  ASSERT_EQ(crowd.connected(), 64u);
  // Give the silent ones time to sit in their handshakes.
  std::this_thread::sleep_for(300ms);

  std::vector<std::future<std::pair<long, double>>> requests;
  for (int i = 0; i < 20; ++i) {
    requests.push_back(std::async(std::launch::async, [&] {
      auto start = SteadyClock::now();
      Reply r = sync(owner, 0);
      return std::make_pair(r.status, seconds_since(start));
    }));
  }
  for (auto& request : requests) {
    auto [status, seconds] = request.get();
    EXPECT_EQ(status, 200);
    EXPECT_LT(seconds, 1.0);
  }
}

// Silent TCP connections, `per_address` from each of `addresses` loopback addresses, each one
// opened again as soon as the service drops it, until the flood is destroyed.
class SilentFlood {
 public:
  SilentFlood(int port, int addresses, int per_address) : port_(port) {
    for (int a = 0; a < addresses; ++a) {
      for (int i = 0; i < per_address; ++i) {
        sources_.push_back("127.0.3." + std::to_string(1 + a));
        fds_.push_back({connect_from(sources_.back(), port), POLLIN, 0});
      }
    }
    holder_ = std::thread([this] { hold(); });
  }
  ~SilentFlood() {
    done_ = true;
    holder_.join();
    for (const pollfd& p : fds_) {
      if (p.fd >= 0) ::close(p.fd);
    }
  }
  int reconnects() const { return reconnects_; }

 private:
  void hold() {
    while (!done_) {
      ::poll(fds_.data(), fds_.size(), 100);
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        char byte;
        if (fds_[i].fd >= 0 && (fds_[i].revents == 0 || ::recv(fds_[i].fd, &byte, 1, MSG_PEEK) > 0))
          continue;
        if (fds_[i].fd >= 0) ::close(fds_[i].fd);
        fds_[i].fd = connect_from(sources_[i], port_);
        ++reconnects_;
      }
      // Paced a little, so that the flood is hostile without taking a core of its own.
      std::this_thread::sleep_for(5ms);
    }
  }

  int port_;
  std::vector<std::string> sources_;
  std::vector<pollfd> fds_;
  std::atomic<bool> done_{false};
  std::atomic<int> reconnects_{0};
  std::thread holder_;
};

TEST_F(ConnectionTest, SilentConnectionsFromManyAddressesLeaveRoomForOrdinaryRequests) {
  json owner = register_shop("+221 77 000 11 22");
  // 1 280 silent connections: more than the service's 1 024 places.
  SilentFlood flood(server_->port(), 40, 32);
  std::this_thread::sleep_for(500ms);

  // Ordinary requests of 20 devices, each from an address of its own.
  std::vector<std::future<std::pair<long, double>>> requests;
  for (int i = 0; i < 20; ++i) {
    requests.push_back(std::async(std::launch::async, [&, i] {
      auto start = SteadyClock::now();
      Reply r =
          post_from("127.0.2." + std::to_string(1 + i), "/sync", sync_body(owner, 0), token(owner));
      return std::make_pair(r.status, seconds_since(start));
    }));
  }
  for (auto& request : requests) {
    auto [status, seconds] = request.get();
    EXPECT_EQ(status, 200);
    EXPECT_LT(seconds, 1.0);
  }
}

class ShortDeadlineTest : public ServiceTest {
 protected:
  ShortDeadlineTest()
      : ServiceTest([](ServerOptions& options) {
          options.handshake_deadline = 1s;
          options.request_deadline = 1s;
        }) {}
};

TEST_F(ShortDeadlineTest, ASlowClientIsCutAtTheDeadline) {
  {
    // Connected and silent: cut once the handshake's time is over.
    int fd = connect_from("127.0.0.1", server_->port());
    ASSERT_GE(fd, 0);
    auto start = SteadyClock::now();
    EXPECT_TRUE(closed_within(fd, 4s));
    EXPECT_GT(seconds_since(start), 0.5);
    EXPECT_LT(seconds_since(start), 2.5);
    ::close(fd);
  }
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"a request head a byte at a time", "GET /v2/devices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"a whole head, then its body a byte at a time",
       "POST /v2/sync HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 40\r\n\r\n"
       "{\"shopId\":\"0123456789abcdef0123456789\"}"},
  };
  for (const Case& c : cases) {
    TlsClient client("127.0.0.1", server_->port());
    ASSERT_TRUE(client.handshake()) << c.name;
    std::optional<double> cut = client.trickle(c.text, 150ms, 5s);
    ASSERT_TRUE(cut.has_value()) << c.name;
    EXPECT_GT(*cut, 0.5) << c.name;
    EXPECT_LT(*cut, 2.5) << c.name;
  }
  // The service still answers a client that keeps to its time.
  EXPECT_EQ(get("/devices", "").status, 401);
}

TEST_F(ShortDeadlineTest, ALargeBodyOnASlowLineIsWaitedFor) {
  // 192 KiB at about 100 KiB/s: twice the deadline, yet a pace an honest device keeps.
  const std::string body = "{\"padding\":\"" + std::string(192 * 1024 - 15, 'x') + "\"}";
  const std::string request = "POST /v2/sync HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n";
  TlsClient client("127.0.0.1", server_->port());
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(client.send(request));
  client.trickle(body, 150ms, 4s, 16 * 1024);
  EXPECT_EQ(client.received().substr(0, client.received().find("\r\n")),
            "HTTP/1.1 401 Unauthorized");
}

class ConnectionCapTest : public ServiceTest {
 protected:
  explicit ConnectionCapTest(std::size_t handshakes_per_address = 4, std::size_t handshakes = 5)
      : ServiceTest([=](ServerOptions& options) {
          options.connections_per_address = 4;
          options.connections = 5;
          options.handshakes_per_address = handshakes_per_address;
          options.handshakes = handshakes;
        }) {}

  // The status line of a request from `source`, asked again for a while: a connection that has
  // just ended may still hold its place for a moment.
  std::string status_from(const std::string& source) {
    std::string status;
    for (auto start = SteadyClock::now(); status.empty() && SteadyClock::now() - start < 3s;) {
      status = TlsClient(source, server_->port()).status_line("/v2/devices");
      if (status.empty()) std::this_thread::sleep_for(50ms);
    }
    return status;
  }

  // A client from `source` that finishes its handshake, then says nothing; retried for a while
  // like status_from. Null when it was never let in.
  std::unique_ptr<TlsClient> idle_from(const std::string& source) {
    for (auto start = SteadyClock::now(); SteadyClock::now() - start < 3s;) {
      auto client = std::make_unique<TlsClient>(source, server_->port());
      if (client->handshake()) return client;
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }
};

TEST_F(ConnectionCapTest, NeitherOneAddressNorAllTogetherTakeEveryConnection) {
  const int port = server_->port();
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(connect_from("127.0.0.3", port));
    ASSERT_GE(held.back(), 0);
  }
  EXPECT_FALSE(TlsClient("127.0.0.3", port).handshake()) << "beyond the cap of one address";
  EXPECT_EQ(status_from("127.0.0.2"), "HTTP/1.1 401 Unauthorized");

  // The house is full once the fifth place is taken, and every place but the fifth is held by
  // one address: newcomers take the places of its oldest silent connections, one after the
  // other, until it holds no more than any other address.
  std::vector<std::unique_ptr<TlsClient>> newcomers;
  newcomers.push_back(idle_from("127.0.0.4"));
  ASSERT_TRUE(newcomers.back());
  for (int i = 0; i < 3; ++i) {
    const std::string source = "127.0.0." + std::to_string(5 + i);
    newcomers.push_back(std::make_unique<TlsClient>(source, port));
    EXPECT_TRUE(newcomers.back()->handshake()) << source;
    EXPECT_TRUE(closed_within(held[i], 2s)) << "the oldest left of the address holding most";
  }
  EXPECT_FALSE(closed_within(held[3], 100ms));
  EXPECT_FALSE(TlsClient("127.0.0.8", port).handshake())
      << "beyond the cap of all, once no address holds more than a newcomer's would";

  // A connection that ends gives its place back.
  newcomers.pop_back();
  EXPECT_EQ(status_from("127.0.0.8"), "HTTP/1.1 401 Unauthorized");
  for (int fd : held) ::close(fd);
}

class HandshakeCapTest : public ConnectionCapTest {
 protected:
  HandshakeCapTest() : ConnectionCapTest(2, 4) {}
};

TEST_F(HandshakeCapTest, ConnectionsBeforeTheirHandshakeHaveSmallerCaps) {
  const int port = server_->port();
  // A burst of new connections from one address is let in beyond its cap of handshakes, as the
  // devices of a shop behind one router may open them; those that stay silent then count.
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(connect_from("127.0.0.3", port));
  for (int fd : held) EXPECT_FALSE(closed_within(fd, 200ms)) << "a fresh burst";
  std::this_thread::sleep_for(1100ms);
  int late = connect_from("127.0.0.3", port);
  EXPECT_TRUE(closed_within(late, 1s)) << "beyond the cap of one address";
  ::close(late);

  // Every handshake place is taken; a newcomer takes that of the address holding the most.
  held.push_back(connect_from("127.0.0.4", port));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status_from("127.0.0.2"), "HTTP/1.1 401 Unauthorized");
  EXPECT_TRUE(closed_within(held[0], 2s));
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(closed_within(held[i], 100ms)) << i;
  for (int fd : held) ::close(fd);
}

TEST_F(ConnectionTest, AmbiguousFramingIsRefusedAtOnceAndTheConnectionClosed) {
  struct Case {
    const char* name;
    std::string head;  // after the request line
    std::string body;
    const char* status = "HTTP/1.1 400 Bad Request";
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"two different lengths", "Content-Length: 2\r\nContent-Length: 40\r\n\r\n", "{}"},
      {"a length and a transfer encoding", "Content-Length: 2\r\n" + chunked,
       "2\r\n{}\r\n0\r\n\r\n"},
      {"a transfer encoding the service does not read", "Transfer-Encoding: gzip\r\n\r\n", "{}"},
      {"a negative length", "Content-Length: -2\r\n\r\n", "{}"},
      {"a length that is no plain number", "Content-Length: 2x\r\n\r\n", "{}"},
      {"a length beyond any number", "Content-Length: 184467440737095516160\r\n\r\n", "{}"},
      {"a length beyond the largest body", "Content-Length: 999999999999\r\n\r\n", "{}",
       "HTTP/1.1 413 Payload Too Large"},
      {"a chunk size that is no number", chunked, "zz\r\n{}\r\n0\r\n\r\n"},
      {"a negative chunk size", chunked, "-2\r\n{}\r\n0\r\n\r\n"},
      {"a chunk size followed by other text", chunked, "2x\r\n{}\r\n0\r\n\r\n"},
      {"a chunk size beyond any number", chunked, "10000000000000002\r\n{}\r\n0\r\n\r\n"},
      {"a chunk beyond the largest body", chunked, "7fffffff\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"a folded header", "X-Note: one\r\n two\r\nContent-Length: 2\r\n\r\n", "{}"},
      {"a NUL in a header", std::string("X-Note: o\0ne\r\nContent-Length: 2\r\n\r\n", 33), "{}"},
      {"a header line without a name", "X-Note one\r\nContent-Length: 2\r\n\r\n", "{}"},
  };
  // A second request behind each, which a service that misread the first would answer too.
  const std::string behind = "GET /v2/devices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const Case& c : cases) {
    TlsClient client("127.0.0.1", server_->port());
    ASSERT_TRUE(client.handshake()) << c.name;
    auto start = SteadyClock::now();
    client.send("POST /v2/login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.head + c.body + behind);
    std::string answer = client.read_to_end();
    EXPECT_LT(seconds_since(start), 2.0) << c.name;
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status) << c.name;
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << c.name << ": " << answer;
  }
  // Two equal lengths say one thing, and an honest chunked body is read as it should be.
  const Case honest[] = {
      {"two equal lengths", "Content-Length: 2\r\nContent-Length: 2\r\n\r\n", "{}"},
      {"chunks", chunked, "1;note=x\r\n{\r\n1\r\n}\r\n0\r\n\r\n"},
  };
  for (const Case& c : honest) {
    TlsClient client("127.0.0.1", server_->port());
    ASSERT_TRUE(client.handshake()) << c.name;
    client.send("POST /v2/login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.head + c.body +
                "GET /v2/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string answer = client.read_to_end();
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 401 Unauthorized") << c.name;
    EXPECT_NE(answer.find("HTTP/1.1 401 Unauthorized", 1), std::string::npos) << c.name;
  }
}

TEST_F(ConnectionTest, TheLogWritesEachTargetAsItCameWithControlBytesEscaped) {
  struct Case {
    const char* name;
    std::string target;
    std::string line;
  };
  const Case cases[] = {
      {"an encoded line break", "/v2/devices%0AGET%20/v2/admin/export%20200",
       "GET /v2/devices%0AGET%20/v2/admin/export%20200 404"},
      {"raw control bytes", "/v2/dev\x1b[2K\x7f\x01ices", "GET /v2/dev\\x1b[2K\\x7f\\x01ices 404"},
      {"a backslash, so that an escape cannot be forged", "/v2/a\\x0ab", "GET /v2/a\\\\x0ab 404"},
  };
  for (const Case& c : cases) {
    TlsClient client("127.0.0.1", server_->port());
    ASSERT_TRUE(client.handshake()) << c.name;
    client.send("GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    client.read_to_end();
  }
  std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], cases[i].line) << cases[i].name;
}

TEST_F(ConnectionTest, ANewConnectionFloodFromOneAddressCostsFewHandshakes) {
  json owner = register_shop("+221 77 000 11 22");
  const int port = server_->port();
  const std::uint64_t before = server_->handshakes_begun();

  // One address connecting and hanging up as fast as four threads can, for 2 s. The bound holds
  // from before its first connection until the count is read.
  const auto start = SteadyClock::now();
  std::atomic<bool> flooding{true};
  std::atomic<int> attempts{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 4; ++i) {
    flood.emplace_back([&] {
      while (flooding) {
        int fd = connect_from("127.0.0.9", port);
        if (fd >= 0) ::close(fd);
        ++attempts;
      }
    });
  }
  // Meanwhile, devices elsewhere are answered as usual.
  int ordinary = 0;
  while (SteadyClock::now() - start < 2s) {
    auto asked = SteadyClock::now();
    Reply r = post_from("127.0.2." + std::to_string(1 + ordinary++ % 8), "/sync",
                        sync_body(owner, 0), token(owner));
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(seconds_since(asked), 1.0);
    std::this_thread::sleep_for(100ms);
  }
  flooding = false;
  for (std::thread& t : flood) t.join();
  // The flood's last connections are still being accepted for a moment.
  std::this_thread::sleep_for(300ms);

  const double seconds = seconds_since(start);
  const ServerOptions defaults;
  const double allowed = static_cast<double>(defaults.new_connections_burst) +
                         static_cast<double>(defaults.new_connections_per_second) * seconds;
  const std::uint64_t flood_handshakes =
      server_->handshakes_begun() - before - static_cast<std::uint64_t>(ordinary);
  EXPECT_LE(static_cast<double>(flood_handshakes), allowed)
      << attempts << " connections in " << seconds << " s";

  // Once it slows down, the address is let in again.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(TlsClient("127.0.0.9", port).status_line("/v2/devices"), "HTTP/1.1 401 Unauthorized");
}

class ConnectionRateTest : public ServiceTest {
 protected:
  ConnectionRateTest()
      : ServiceTest([](ServerOptions& options) {
          options.new_connections_burst = 3;
          options.new_connections_per_second = 1;
        }) {}
};

TEST_F(ConnectionRateTest, ABurstIsLetInThenOneConnectionAtTheRate) {
  const int port = server_->port();
  // Connected one right after the other, so that the bucket has no time to refill.
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(connect_from("127.0.0.3", port));
  int over = connect_from("127.0.0.3", port);
  EXPECT_TRUE(closed_within(over, 1s)) << "beyond the burst";
  ::close(over);
  for (int fd : held) EXPECT_FALSE(closed_within(fd, 100ms)) << "within the burst";
  const std::uint64_t burst = server_->handshakes_begun();
  EXPECT_EQ(burst, 3u) << "the one beyond was closed before any TLS work";
  EXPECT_EQ(TlsClient("127.0.0.4", port).status_line("/v2/devices"), "HTTP/1.1 401 Unauthorized")
      << "another address has a burst of its own";

  std::this_thread::sleep_for(1100ms);
  held.push_back(connect_from("127.0.0.3", port));
  EXPECT_FALSE(closed_within(held.back(), 200ms)) << "one more a second later";
  for (int fd : held) ::close(fd);
}

// A service whose log runs out of memory on one path, as any step of an exchange may.
class FailingExchangeTest : public ServiceTest {
 protected:
  FailingExchangeTest()
      : ServiceTest([](ServerOptions& options) {
          options.log = [](const std::string& line) {
            if (line.find("/v2/out-of-memory") != std::string::npos) throw std::bad_alloc();
          };
        }) {}
};

TEST_F(FailingExchangeTest, AnExceptionEndsItsConnectionAndServingGoesOn) {
  TlsClient("127.0.0.1", server_->port()).status_line("/v2/out-of-memory");
  EXPECT_EQ(get("/devices", "").status, 401);
}

TEST_F(ConnectionTest, StoppingWaitsForNoSlowClient) {
  const int port = server_->port();
  int silent = connect_from("127.0.0.1", port);
  ASSERT_GE(silent, 0);
  TlsClient slow("127.0.0.1", port);
  ASSERT_TRUE(slow.handshake());
  ASSERT_TRUE(slow.send("GET /v2/dev"));
  std::this_thread::sleep_for(200ms);

  auto start = SteadyClock::now();
  server_->stop();
  EXPECT_LT(seconds_since(start), 1.0);
  ::close(silent);
}

TEST_F(ConnectionTest, Tls12OffersOnlyForwardSecretAuthenticatedSuites) {
  // Each suite a TLS 1.2 client may offer alone, and whether the service agrees to it. The test
  // certificate's key is an elliptic curve one, so the ECDSA form of each suite is the one that
  // could be agreed.
  const std::pair<const char*, bool> offers[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"ECDHE-ECDSA-AES128-SHA", false},
      {"ECDHE-ECDSA-AES256-SHA", false},
      {"ECDHE-ECDSA-AES128-SHA256", false},
      {"ECDHE-ECDSA-AES256-SHA384", false},
      {"AES128-SHA", false},
      {"AES256-SHA", false},
      {"AES128-GCM-SHA256", false},
  };
  for (const auto& [suite, accepted] : offers) {
    TlsClient client("127.0.0.1", server_->port(), {TLS1_2_VERSION, TLS1_2_VERSION, suite});
    EXPECT_EQ(client.handshake(), accepted) << suite;
  }
  EXPECT_TRUE(
      TlsClient("127.0.0.1", server_->port(), {TLS1_3_VERSION, TLS1_3_VERSION}).handshake());
  EXPECT_FALSE(
      TlsClient("127.0.0.1", server_->port(), {TLS1_1_VERSION, TLS1_1_VERSION, "ALL:@SECLEVEL=0"})
          .handshake());
}

}  // namespace
}  // namespace kuv::cloud::testing
