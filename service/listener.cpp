#include "service/listener.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace kuv::cloud {

namespace {

using SteadyClock = std::chrono::steady_clock;

// TLS 1.2 is offered only with ephemeral key exchange and authenticated encryption, so that a
// recorded exchange cannot be read later with the server's key and no suite needs the CBC
// constructions that padding-oracle attacks feed on. TLS 1.3 suites all meet this already.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// A whole answer (at most a pull page of a few MiB) must be taken by the client within this
// time; the desktop client gives a whole exchange 30 s.
constexpr std::chrono::seconds kAnswerDeadline{30};
// The slowest rate at which a body is still awaited: a client's largest push at this rate takes
// longer than the client itself waits for its exchange, so no honest push is cut by us first.
constexpr std::size_t kSlowestBodyBytesPerSecond = 64 * 1024;
// How often the accepting loop wakes without a connection, to join the threads of connections
// that have ended.
constexpr int kReapMillis = 1000;

int milliseconds_until(SteadyClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

std::string host_and_port(const std::string& host, int port) {
  bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The address as text and its port.
std::pair<std::string, int> address_of(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  return {text, port};
}

// What the per-address cap counts by: the IPv4 address (also when it comes mapped into IPv6),
// or the /64 network of an IPv6 address, since one subscriber is given a whole /64.
std::string cap_key(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      in6_addr network = v6.sin6_addr;
      std::memset(network.s6_addr + 8, 0, 8);
      char text[INET6_ADDRSTRLEN] = "";
      inet_ntop(AF_INET6, &network, text, sizeof text);
      return std::string(text) + "/64";
    }
    in_addr v4;
    std::memcpy(&v4, v6.sin6_addr.s6_addr + 12, 4);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &v4, text, sizeof text);
    return text;
  }
  return address_of(address).first;
}

SSL_CTX* server_context(const ServerOptions& options) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  const bool loaded =
      ctx && SSL_CTX_use_certificate_chain_file(ctx, options.cert.c_str()) == 1 &&
      SSL_CTX_use_PrivateKey_file(ctx, options.key.c_str(), SSL_FILETYPE_PEM) == 1 &&
      SSL_CTX_check_private_key(ctx) == 1;
  ERR_clear_error();
  if (!loaded) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("Certificat ou clé TLS illisible : " + options.cert.string() + ", " +
                             options.key.string() + ".");
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, kTls12Suites);
  // A renegotiation costs the server a handshake each time the client asks for one.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Writes return what went out, so that a slow reader is waited for with a deadline.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

// Binds without SO_REUSEPORT: with it, a second service would share the port and the kernel
// would split the connections between two databases. SO_REUSEADDR alone lets a restarted
// service bind while its old connections linger, and no two listen at once.
int bind_listening(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const std::string where = host_and_port(host, port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
    throw std::runtime_error("Adresse d’écoute indisponible : " + where + ".");
  }
  int fd = -1;
  bool in_use = false;
  for (addrinfo* at = found; at && fd < 0; at = at->ai_next) {
    fd = ::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, at->ai_addr, at->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      in_use = in_use || errno == EADDRINUSE;
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0 && in_use) {
    throw std::runtime_error("Le port " + where + " est déjà utilisé par un autre programme.");
  }
  if (fd < 0) throw std::runtime_error("Adresse d’écoute indisponible : " + where + ".");
  return fd;
}

}  // namespace

// ---- one connection ----

TlsConnection::TlsConnection(int fd, SSL_CTX* ctx, int stop_fd, std::string remote_ip,
                             int remote_port, std::string source_key,
                             std::chrono::milliseconds request_deadline)
    : fd_(fd),
      ssl_(SSL_new(ctx)),
      stop_fd_(stop_fd),
      remote_ip_(std::move(remote_ip)),
      remote_port_(remote_port),
      source_key_(std::move(source_key)),
      request_deadline_(request_deadline) {
  if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) {
    failed_ = true;
    return;
  }
  SSL_set_app_data(ssl_, this);
}

TlsConnection::~TlsConnection() {
  if (ssl_) {
    // One attempt at a polite close; the socket closes anyway and the client has its answer.
    if (established_ && !failed_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  ERR_clear_error();
  ::close(fd_);
}

bool TlsConnection::wait(short events, Deadline deadline, bool watch_stop) const {
  for (;;) {
    pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
    int ready = ::poll(fds, watch_stop ? 2 : 1, milliseconds_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (watch_stop && fds[1].revents != 0)) return false;
    return fds[0].revents != 0;
  }
}

bool TlsConnection::retry(int result, Deadline deadline, bool watch_stop) {
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return wait(POLLIN, deadline, watch_stop);
    case SSL_ERROR_WANT_WRITE:
      return wait(POLLOUT, deadline, watch_stop);
    case SSL_ERROR_ZERO_RETURN:
      return false;
    default:
      // A broken or refused TLS session must not be shut down politely.
      failed_ = true;
      return false;
  }
}

bool TlsConnection::handshake(std::chrono::milliseconds limit) {
  if (failed_) return false;
  const Deadline deadline = SteadyClock::now() + limit;
  for (;;) {
    ERR_clear_error();
    int result = SSL_accept(ssl_);
    if (result == 1) break;
    if (!retry(result, deadline, true)) return false;
  }
  established_ = true;
  return true;
}

bool TlsConnection::next_request(bool first) {
  write_deadline_.reset();
  const auto now = SteadyClock::now();
  read_deadline_ =
      now + (first ? request_deadline_ : std::chrono::milliseconds(kIdleBetweenRequests));
  if (SSL_pending(ssl_) == 0 && !wait(POLLIN, read_deadline_, true)) return false;
  read_deadline_ = (first ? now : SteadyClock::now()) + request_deadline_;
  return true;
}

void TlsConnection::expect_body(std::size_t length) {
  const auto needed = std::chrono::milliseconds(length * 1000 / kSlowestBodyBytesPerSecond);
  read_deadline_ = std::max(read_deadline_, SteadyClock::now() + needed);
}

TlsConnection* TlsConnection::of(const httplib::Request& request) {
  if (!request.ssl) return nullptr;
  return static_cast<TlsConnection*>(SSL_get_app_data(request.ssl));
}

bool TlsConnection::is_readable() const {
  return SSL_pending(ssl_) > 0 || wait(POLLIN, read_deadline_, true);
}

bool TlsConnection::is_writable() const {
  return wait(POLLOUT, write_deadline_.value_or(SteadyClock::now() + kAnswerDeadline), false);
}

ssize_t TlsConnection::read(char* ptr, size_t size) {
  const int wanted = static_cast<int>(std::min<size_t>(size, INT_MAX));
  for (;;) {
    ERR_clear_error();
    int result = SSL_read(ssl_, ptr, wanted);
    if (result > 0) return result;
    if (SSL_get_error(ssl_, result) == SSL_ERROR_ZERO_RETURN) return 0;
    if (!retry(result, read_deadline_, true)) return -1;
  }
}

ssize_t TlsConnection::write(const char* ptr, size_t size) {
  // Stopping does not cut an answer: the request it answers has been worked on.
  if (!write_deadline_) write_deadline_ = SteadyClock::now() + kAnswerDeadline;
  size_t done = 0;
  while (done < size) {
    ERR_clear_error();
    int result =
        SSL_write(ssl_, ptr + done, static_cast<int>(std::min<size_t>(size - done, INT_MAX)));
    if (result > 0) {
      done += static_cast<size_t>(result);
    } else if (!retry(result, *write_deadline_, false)) {
      return -1;
    }
  }
  return static_cast<ssize_t>(size);
}

void TlsConnection::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = remote_ip_;
  port = remote_port_;
}

void TlsConnection::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0) return;
  std::tie(ip, port) = address_of(local);
}

// ---- the listener ----

// The open connections: how many per address, and their threads, joined once they end.
struct TlsListener::Connections {
  std::mutex mutex;
  std::map<std::string, std::size_t> per_address;
  std::size_t open = 0;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::thread> threads;
  std::vector<std::uint64_t> ended;

  // Joins the threads of connections that have ended (all of them with `all`).
  void join(bool all) {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mutex);
      if (all) {
        for (auto& [id, thread] : threads) done.push_back(std::move(thread));
        threads.clear();
      } else {
        for (std::uint64_t id : ended) {
          done.push_back(std::move(threads.at(id)));
          threads.erase(id);
        }
      }
      ended.clear();
    }
    for (std::thread& thread : done) thread.join();
  }
};

TlsListener::TlsListener(const ServerOptions& options)
    : options_(options), connections_(std::make_unique<Connections>()) {
  ctx_ = server_context(options);
  try {
    listen_fd_ = bind_listening(options.host, options.port);
  } catch (...) {
    SSL_CTX_free(ctx_);
    throw;
  }
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &size);
  port_ = address_of(bound).second;
  if (stop_fd_ < 0 || port_ == 0) {
    ::close(listen_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
    SSL_CTX_free(ctx_);
    throw std::runtime_error(
        "Adresse d’écoute indisponible : " + host_and_port(options.host, options.port) + ".");
  }
}

TlsListener::~TlsListener() {
  stop();
  connections_->join(true);
  ::close(listen_fd_);
  ::close(stop_fd_);
  SSL_CTX_free(ctx_);
}

void TlsListener::stop() {
  std::uint64_t one = 1;
  // The counter only has to become non-zero; a full counter is just as readable.
  [[maybe_unused]] ssize_t written = ::write(stop_fd_, &one, sizeof one);
}

bool TlsListener::stopping() const {
  pollfd p{stop_fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void TlsListener::run(const std::function<void(TlsConnection&)>& serve) {
  while (!stopping()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, kReapMillis);
    connections_->join(false);
    if (ready <= 0) continue;
    for (;;) {
      sockaddr_storage from{};
      socklen_t size = sizeof from;
      int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&from), &size,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors: the pending connections wait in the queue until some close,
        // rather than the loop spinning on them.
        if (errno == EMFILE || errno == ENFILE)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        break;
      }
      admit(fd, from, serve);
    }
  }
  connections_->join(true);
}

void TlsListener::admit(int fd, const sockaddr_storage& from,
                        const std::function<void(TlsConnection&)>& serve) {
  Connections& all = *connections_;
  const std::string key = cap_key(from);
  std::lock_guard lock(all.mutex);
  std::size_t& from_address = all.per_address[key];
  if (from_address >= options_.connections_per_address || all.open >= options_.connections) {
    if (from_address == 0) all.per_address.erase(key);
    ::close(fd);
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ++from_address;
  ++all.open;
  const std::uint64_t id = all.next_id++;
  auto [ip, port] = address_of(from);
  auto release = [&all, key, id] {
    std::lock_guard done(all.mutex);
    if (--all.per_address[key] == 0) all.per_address.erase(key);
    --all.open;
    all.ended.push_back(id);
  };
  try {
    all.threads.emplace(id, std::thread([this, fd, ip, port, key, &serve, release] {
                          {
                            TlsConnection connection(fd, ctx_, stop_fd_, ip, port, key,
                                                     options_.request_deadline);
                            if (connection.handshake(options_.handshake_deadline))
                              serve(connection);
                          }
                          release();
                        }));
  } catch (const std::system_error&) {
    // No thread to be had: this connection is refused like one over the cap, and its place
    // is given back at once (the lock is already held, so not through `release`).
    if (--from_address == 0) all.per_address.erase(key);
    --all.open;
    ::close(fd);
  }
}

}  // namespace kuv::cloud
