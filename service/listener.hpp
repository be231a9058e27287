#pragma once
// The service's front door: the listening socket, the count of open connections per source
// address, and each connection's TLS with its deadlines. The HTTP library only parses and
// answers requests on a connection handed to it; it never sees a connection that has not
// finished its handshake, and every read it makes ends at the connection's current deadline.
//
// Each accepted connection gets a thread of its own, from accept to close, so that clients that
// connect and stay silent, or send their request a byte at a time, cost a sleeping thread until
// their deadline and hold no other client back. The caps of ServerOptions bound how many there
// can be, and how many new ones an address may open a second: beyond, a connection is closed
// before any TLS work, which would cost the service far more than it costs the client. A connection
// that is only waiting (for its handshake, or for its next request) holds its place only while
// there is room: when new clients need it, a waiting connection of the address that holds the most
// of them is dropped for the newcomer.

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <httplib.h>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service/server.hpp"

namespace kuv::cloud {

class ChunkCheck;
class ConnectionBook;

// How long a connection may wait for its next request once it has had an answer, and how many
// requests it may make; the HTTP library announces both in its Keep-Alive header.
inline constexpr std::chrono::seconds kIdleBetweenRequests{5};
inline constexpr std::size_t kRequestsPerConnection = 100;

// One accepted connection after its TLS handshake, as the HTTP library reads and writes it.
// Reads fail once the current request's deadline has passed or the listener is stopping;
// an answer must be written within its own deadline. Used by one thread at a time.
class TlsConnection : public httplib::Stream {
 public:
  ~TlsConnection() override;
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Waits for the first byte of the next request (the first one right after the handshake,
  // within the request deadline; a later one within kIdleBetweenRequests) and starts that
  // request's deadline. False when none came or the listener is stopping.
  bool next_request(bool first);
  // The head of the current request has arrived and announces a body of `length` bytes: the
  // deadline grows so that a body sent at a slow line's rate still arrives in time.
  void expect_body(std::size_t length);
  // The body comes in chunks instead: each chunk's size line is checked as it passes, and reads
  // fail once one is malformed or the sizes add up past `limit`; framing_fault() tells which.
  // The library's own reading is lenient (a size followed by other text passes), and a size it
  // cannot take would be waited for until the deadline.
  void expect_chunks(std::size_t limit);
  enum class Fault { none, malformed, too_large };
  Fault framing_fault() const { return chunks_fault_; }

  // The current request's head as it came: its request line and headers, up to and with the
  // empty line that ends them (shorter when it never ended).
  const std::string& head() const { return head_; }

  // The answer to the current request is the connection's last. What the client still sends is
  // read and dropped for a moment before the socket closes, so that the client, which may still
  // be sending a body nobody reads, is given the answer rather than a reset.
  void end_after_answer() { ending_ = true; }
  bool ending() const { return ending_; }
  // Our check of the current request's head ran and found its framing sound. A request the
  // library answered by itself, before asking us, never gets here, and its connection ends.
  void head_checked() { head_checked_ = true; }
  bool head_was_checked() const { return head_checked_; }

  // The connection a request handed to the HTTP library came from (through its `ssl` member);
  // null for a request that did not come through this listener.
  static TlsConnection* of(const httplib::Request& request);
  SSL* ssl() const { return ssl_; }
  // What the client's address counts as for the caps and the throttles: the IPv4 address, or
  // the /64 network of an IPv6 one.
  const std::string& source_key() const { return source_key_; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  friend class TlsListener;
  using Deadline = std::chrono::steady_clock::time_point;

  TlsConnection(int fd, SSL_CTX* ctx, int stop_fd, std::string remote_ip, int remote_port,
                std::string source_key, std::chrono::milliseconds request_deadline,
                ConnectionBook& book, std::uint64_t id);
  bool handshake(std::chrono::milliseconds limit);
  // Waits until the socket is ready for `events`; false at `deadline`, on stop (when watched)
  // or on a failed poll.
  bool wait(short events, Deadline deadline, bool watch_stop) const;
  // Carries out one OpenSSL call's wish to read or write first; false when it failed instead.
  bool retry(int result, Deadline deadline, bool watch_stop);
  // Keeps the head of the current request from what a read brought.
  void record_head(const char* data, std::size_t size);
  // Reads and drops what the client still sends, for a moment, once nothing more is written.
  void linger();

  int fd_;
  SSL* ssl_;
  int stop_fd_;
  std::string remote_ip_;
  int remote_port_;
  std::string source_key_;
  std::chrono::milliseconds request_deadline_;
  // Where this connection's place is kept, and its number there.
  ConnectionBook& book_;
  std::uint64_t id_;
  Deadline read_deadline_{};
  std::optional<Deadline> write_deadline_;
  bool established_ = false;
  bool failed_ = false;
  bool head_checked_ = false;
  bool ending_ = false;
  std::string head_;
  bool in_head_ = false;
  // What came in the same read as the end of the head: the first bytes of the body.
  std::string after_head_;
  std::unique_ptr<ChunkCheck> chunks_;
  Fault chunks_fault_ = Fault::none;
};

class TlsListener {
 public:
  // Loads the certificate and key and binds options.host:options.port (port 0 takes a free
  // one). Throws std::runtime_error with a French sentence when either fails, and a sentence of
  // its own when another program holds the port.
  explicit TlsListener(const ServerOptions& options);
  ~TlsListener();
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  int port() const { return port_; }
  // The TLS handshakes begun since the start, whether they succeeded or not.
  std::uint64_t handshakes_begun() const {
    return handshakes_begun_.load(std::memory_order_relaxed);
  }

  // Accepts connections until stop(), handing each one, once its handshake is done, to `serve`
  // on the connection's own thread; returns once every connection has ended.
  void run(const std::function<void(TlsConnection&)>& serve);
  // Ends run(): no connection is accepted any more, connections waiting for a request end at
  // once, answers being worked on are finished. Any thread may call it, at any time, and it
  // holds for every later run().
  void stop();
  bool stopping() const;

 private:
  void admit(int fd, const sockaddr_storage& from,
             const std::function<void(TlsConnection&)>& serve);

  ServerOptions options_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::unique_ptr<ConnectionBook> connections_;
  std::atomic<std::uint64_t> handshakes_begun_{0};
};

}  // namespace kuv::cloud
