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
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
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
// The longest head recorded for the framing checks; the HTTP library refuses heads far shorter.
constexpr std::size_t kLongestHead = 64 * 1024;
// How long the bytes a client still sends are read and dropped before a connection closes on a
// refused request, and how long its size or trailer lines may be.
constexpr std::chrono::seconds kLinger{1};
constexpr std::size_t kLongestChunkLine = 4096;
// How long a handshake goes uncounted against its address's cap of handshakes.
constexpr std::chrono::seconds kHandshakeGrace{1};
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

// ---- chunked bodies ----

// Follows a chunked body as its bytes pass, strictly: a size is one to sixteen hex digits,
// followed by nothing or by an extension after ';', then CRLF; each chunk's data ends with CRLF;
// the last chunk (size 0) is followed by trailer lines and an empty line.
class ChunkCheck {
 public:
  explicit ChunkCheck(std::size_t limit) : limit_(limit) {}

  // Takes the next bytes; the fault once they cannot be (the start of) a body within the limit.
  TlsConnection::Fault feed(const char* data, std::size_t size) {
    for (std::size_t at = 0; at < size && fault_ == TlsConnection::Fault::none;) {
      if (part_ == Part::data) {
        const std::size_t taken =
            static_cast<std::size_t>(std::min<std::uint64_t>(left_, size - at));
        left_ -= taken;
        at += taken;
        if (left_ == 0) part_ = Part::data_end;
        continue;
      }
      if (part_ == Part::done) break;
      line_ += data[at++];
      if (line_.size() > kLongestChunkLine) fault_ = TlsConnection::Fault::malformed;
      if (line_.back() == '\n') end_line();
    }
    return fault_;
  }

 private:
  enum class Part { size_line, data, data_end, trailer, done };

  void end_line() {
    const bool crlf = line_.size() >= 2 && line_[line_.size() - 2] == '\r';
    const std::string_view text(line_.data(), line_.size() - 2);
    if (!crlf) {
      fault_ = TlsConnection::Fault::malformed;
    } else if (part_ == Part::data_end) {
      if (!text.empty()) fault_ = TlsConnection::Fault::malformed;
      part_ = Part::size_line;
    } else if (part_ == Part::trailer) {
      if (text.empty()) part_ = Part::done;
    } else {
      take_size(text);
    }
    line_.clear();
  }

  void take_size(std::string_view text) {
    const std::size_t digits = std::min(text.find(';'), text.size());
    std::uint64_t chunk = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + digits, chunk, 16);
    if (digits == 0 || digits > 16 || error != std::errc{} || end != text.data() + digits ||
        text[0] == '-' || text[0] == '+') {
      fault_ = TlsConnection::Fault::malformed;
      return;
    }
    if (chunk > limit_ - total_) {
      fault_ = TlsConnection::Fault::too_large;
      return;
    }
    total_ += chunk;
    left_ = chunk;
    part_ = chunk == 0 ? Part::trailer : Part::data;
  }

  std::size_t limit_;
  std::uint64_t total_ = 0;
  std::uint64_t left_ = 0;
  Part part_ = Part::size_line;
  std::string line_;
  TlsConnection::Fault fault_ = TlsConnection::Fault::none;
};

// ---- the places ----

// Each open connection's place: from where, what it is doing and since when, and its thread,
// joined once it has ended. A place is given back when its connection ends, or at once when it
// is dropped for a newcomer: its socket is then shut down, so that its thread, which only waits
// on it, ends in a moment.
class ConnectionBook {
 public:
  enum class Stage { handshake, idle, busy };

  explicit ConnectionBook(const ServerOptions& options) : options_(options) {}

  // Guards everything below; the listener holds it from taking a place to storing its thread.
  std::mutex mutex;

  // With `mutex` held: a place for a new connection from `key` on `fd`, for which a waiting
  // connection may have been dropped; nothing when the newcomer must be refused.
  std::optional<std::uint64_t> take(const std::string& key, int fd) {
    Count& mine = per_address_[key];
    if (mine.open >= options_.connections_per_address ||
        lasting_handshakes(mine) >= options_.handshakes_per_address || !within_rate(key) ||
        (all_.handshakes.size() >= options_.handshakes && !drop_for(key, Stage::handshake)) ||
        (all_.open >= options_.connections && !drop_for(key, Stage::idle))) {
      if (mine.open == 0) per_address_.erase(key);
      return std::nullopt;
    }
    const std::uint64_t id = next_id_++;
    Place& place =
        places_.emplace(id, Place{id, key, fd, Stage::handshake, ++tick_, SteadyClock::now()})
            .first->second;
    count(place, +1);
    return id;
  }

  // With `mutex` held: the connection `id` runs on `thread`.
  void keep_thread(std::uint64_t id, std::thread thread) { threads_[id] = std::move(thread); }

  // With `mutex` held: the place of a connection that got no thread is given back.
  void give_back(std::uint64_t id) {
    count(places_.at(id), -1);
    places_.erase(id);
  }

  // From the connection's thread: it now does `stage`. False when it has been dropped.
  bool enter(std::uint64_t id, Stage stage) {
    std::lock_guard lock(mutex);
    Place& place = places_.at(id);
    if (place.dropped) return false;
    count(place, -1);
    place.stage = stage;
    place.since = ++tick_;
    count(place, +1);
    return true;
  }

  // From the connection's thread, before its socket is closed (a drop shuts the socket down by
  // its number, which must not name another connection's by then).
  void leave(std::uint64_t id) {
    std::lock_guard lock(mutex);
    Place& place = places_.at(id);
    if (!place.dropped) count(place, -1);
    places_.erase(id);
    ended_.push_back(id);
  }

  // Joins the threads of connections that have ended (all of them with `all`).
  void join(bool all) {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mutex);
      if (all) {
        for (auto& [id, thread] : threads_) done.push_back(std::move(thread));
        threads_.clear();
      } else {
        for (std::uint64_t id : ended_) {
          done.push_back(std::move(threads_.at(id)));
          threads_.erase(id);
        }
      }
      ended_.clear();
    }
    for (std::thread& thread : done) thread.join();
  }

 private:
  struct Count {
    std::size_t open = 0;
    std::size_t waiting = 0;  // in a handshake, or idle before a request
    // The places in their handshake, oldest first (ids grow with admission), with when they
    // were let in.
    std::map<std::uint64_t, SteadyClock::time_point> handshakes;
  };
  struct Place {
    std::uint64_t id;
    std::string key;
    int fd;
    Stage stage;
    std::uint64_t since;  // when it entered its stage, in ticks of this book
    SteadyClock::time_point admitted;
    bool dropped = false;
  };

  // The handshakes of an address that have lasted long enough to count against its cap: an
  // honest one ends within milliseconds, so that a burst of new connections (the devices of a
  // shop behind one router, a program opening a few at once) is let in, while a silent one
  // counts from its first second on. Only the oldest few need looking at.
  std::size_t lasting_handshakes(const Count& count) const {
    const auto settled = SteadyClock::now() - kHandshakeGrace;
    std::size_t lasting = 0;
    for (const auto& [id, admitted] : count.handshakes) {
      if (admitted > settled) break;
      ++lasting;
    }
    return lasting;
  }

  // Takes one of the new connections `key` may open now, when it has one left. One refused
  // here takes none: an address that keeps trying too fast is let in again at the rate, not
  // only once it stops.
  bool within_rate(const std::string& key) {
    const auto now = SteadyClock::now();
    forget_full_buckets(now);
    const double burst = static_cast<double>(options_.new_connections_burst);
    Bucket& bucket = buckets_.try_emplace(key, Bucket{burst, now}).first->second;
    bucket.left = std::min(burst, bucket.left + refill(now - bucket.since));
    bucket.since = now;
    if (bucket.left < 1) return false;
    bucket.left -= 1;
    return true;
  }

  double refill(SteadyClock::duration elapsed) const {
    return std::chrono::duration<double>(elapsed).count() *
           static_cast<double>(options_.new_connections_per_second);
  }

  // Once a second, the buckets that have filled up again are dropped: a newcomer gets a full
  // one anyway, and addresses that came once leave nothing behind.
  void forget_full_buckets(SteadyClock::time_point now) {
    if (now - last_sweep_ < std::chrono::seconds(1)) return;
    last_sweep_ = now;
    const double burst = static_cast<double>(options_.new_connections_burst);
    std::erase_if(buckets_, [&](const auto& entry) {
      return entry.second.left + refill(now - entry.second.since) >= burst;
    });
  }

  // What counts against a cap: handshakes alone, or every waiting connection.
  static std::size_t held(const Count& count, Stage kind) {
    return kind == Stage::handshake ? count.handshakes.size() : count.waiting;
  }
  static bool is(const Place& place, Stage kind) {
    return kind == Stage::handshake ? place.stage == Stage::handshake : place.stage != Stage::busy;
  }

  void count(const Place& place, int sign) {
    const auto add = [&](Count& c) {
      c.open += sign;
      if (place.stage != Stage::busy) c.waiting += sign;
      if (place.stage != Stage::handshake) return;
      if (sign > 0) {
        c.handshakes.emplace(place.id, place.admitted);
      } else {
        c.handshakes.erase(place.id);
      }
    };
    add(all_);
    auto at = per_address_.try_emplace(place.key).first;
    add(at->second);
    if (at->second.open == 0) per_address_.erase(at);
  }

  // Makes room for a newcomer from `key` by dropping the oldest connection of `kind` of the
  // address that holds the most of them, as long as that address still holds at least as many
  // as the newcomer's once it is done. The oldest alone would let one who reconnects as fast as
  // he is dropped cycle through every place, an honest handshake in progress among them; by
  // address, he only ever drops his own once he holds his share. False when nothing was dropped.
  bool drop_for(const std::string& key, Stage kind) {
    const std::string* most = nullptr;
    std::size_t most_held = 0;
    for (const auto& [address, c] : per_address_) {
      if (held(c, kind) > most_held) {
        most = &address;
        most_held = held(c, kind);
      }
    }
    const auto mine = per_address_.find(key);
    const std::size_t newcomer = mine == per_address_.end() ? 0 : held(mine->second, kind);
    if (!most || most_held <= newcomer + 1) return false;
    Place* oldest = nullptr;
    for (auto& [id, place] : places_) {
      if (!place.dropped && place.key == *most && is(place, kind) &&
          (!oldest || place.since < oldest->since))
        oldest = &place;
    }
    count(*oldest, -1);
    oldest->dropped = true;
    ::shutdown(oldest->fd, SHUT_RDWR);
    return true;
  }

  // The new connections an address may still open at once, as of `since`.
  struct Bucket {
    double left;
    SteadyClock::time_point since;
  };

  const ServerOptions& options_;
  std::map<std::string, Bucket> buckets_;
  SteadyClock::time_point last_sweep_{};
  std::map<std::uint64_t, Place> places_;
  std::map<std::string, Count> per_address_;
  Count all_;
  std::uint64_t next_id_ = 0;
  std::uint64_t tick_ = 0;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> ended_;
};

// ---- one connection ----

TlsConnection::TlsConnection(int fd, SSL_CTX* ctx, int stop_fd, std::string remote_ip,
                             int remote_port, std::string source_key,
                             std::chrono::milliseconds request_deadline, ConnectionBook& book,
                             std::uint64_t id)
    : fd_(fd),
      ssl_(SSL_new(ctx)),
      stop_fd_(stop_fd),
      remote_ip_(std::move(remote_ip)),
      remote_port_(remote_port),
      source_key_(std::move(source_key)),
      request_deadline_(request_deadline),
      book_(book),
      id_(id) {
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
  if (ending_) linger();
  ERR_clear_error();
  book_.leave(id_);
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

void TlsConnection::linger() {
  ::shutdown(fd_, SHUT_WR);
  const Deadline until = SteadyClock::now() + kLinger;
  char dropped[16 * 1024];
  while (wait(POLLIN, until, true) && ::recv(fd_, dropped, sizeof dropped, 0) > 0) {
  }
}

bool TlsConnection::next_request(bool first) {
  write_deadline_.reset();
  head_.clear();
  head_checked_ = false;
  after_head_.clear();
  in_head_ = true;
  chunks_.reset();
  chunks_fault_ = Fault::none;
  const auto now = SteadyClock::now();
  read_deadline_ =
      now + (first ? request_deadline_ : std::chrono::milliseconds(kIdleBetweenRequests));
  // Waiting for a request, the connection may be dropped for a newcomer; once one has begun, it
  // is not.
  if (SSL_pending(ssl_) == 0) {
    if (!book_.enter(id_, ConnectionBook::Stage::idle)) return false;
    if (!wait(POLLIN, read_deadline_, true)) return false;
  }
  if (!book_.enter(id_, ConnectionBook::Stage::busy)) return false;
  read_deadline_ = (first ? now : SteadyClock::now()) + request_deadline_;
  return true;
}

void TlsConnection::expect_body(std::size_t length) {
  const auto needed = std::chrono::milliseconds(length * 1000 / kSlowestBodyBytesPerSecond);
  read_deadline_ = std::max(read_deadline_, SteadyClock::now() + needed);
}

void TlsConnection::expect_chunks(std::size_t limit) {
  chunks_ = std::make_unique<ChunkCheck>(limit);
  // Bytes of the body read with the end of the head have passed already.
  chunks_fault_ = chunks_->feed(after_head_.data(), after_head_.size());
}

void TlsConnection::record_head(const char* data, std::size_t size) {
  const std::string_view incoming(data, size);
  const std::size_t before = head_.size();
  head_.append(incoming.substr(0, kLongestHead - before));
  // The end may straddle this read and the one before.
  const std::size_t end = head_.find("\r\n\r\n", before < 3 ? 0 : before - 3);
  if (end != std::string::npos) {
    const std::size_t length = end + 4;
    after_head_.assign(incoming.substr(length - before));
    head_.resize(length);
    in_head_ = false;
  } else if (head_.size() == kLongestHead) {
    in_head_ = false;
  }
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
    if (chunks_fault_ != Fault::none) return -1;
    int result = SSL_read(ssl_, ptr, wanted);
    if (result > 0) {
      if (in_head_) record_head(ptr, static_cast<std::size_t>(result));
      if (chunks_ &&
          (chunks_fault_ = chunks_->feed(ptr, static_cast<std::size_t>(result))) != Fault::none)
        return -1;
      return result;
    }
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

TlsListener::TlsListener(const ServerOptions& options)
    : options_(options), connections_(std::make_unique<ConnectionBook>(options_)) {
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
  ConnectionBook& book = *connections_;
  const std::string key = cap_key(from);
  std::lock_guard lock(book.mutex);
  const std::optional<std::uint64_t> id = book.take(key, fd);
  if (!id) {
    ::close(fd);
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto [ip, port] = address_of(from);
  try {
    book.keep_thread(*id, std::thread([this, fd, ip, port, key, &serve, &book, id = *id] {
      try {
        TlsConnection connection(fd, ctx_, stop_fd_, ip, port, key, options_.request_deadline, book,
                                 id);
        handshakes_begun_.fetch_add(1, std::memory_order_relaxed);
        if (connection.handshake(options_.handshake_deadline)) serve(connection);
      } catch (...) {
        // A failure outside every answer's own handling (memory above all) ends this
        // connection, closed on the way out, and nothing else: the others go on being served.
      }
    }));
  } catch (const std::system_error&) {
    // No thread to be had: this connection is refused like one over the cap, and its place
    // is given back at once.
    book.give_back(*id);
    ::close(fd);
  }
}

}  // namespace kuv::cloud
