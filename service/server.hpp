#pragma once
// The HTTPS side of kuv-cloud: TLS 1.2 at least (with forward secrecy and authenticated
// encryption only), bodies of 4 MiB at most, every answer a JSON object, one log line per
// request (method, the target as it came with control bytes escaped, status: never a header or
// a body, so no token, password or code reaches the log). Slow and silent clients are cut at
// deadlines and capped per address, so that they hold no other client back (service/listener.hpp).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "service/api.hpp"

namespace kuv::cloud {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8443;  // 0 takes any free port; port() tells which
  std::filesystem::path cert;
  std::filesystem::path key;
  // Requests worked on at once (the endpoints hash passwords and write the store); the others
  // wait for a turn once their body is read. Connections themselves are not limited by it. A
  // password hash takes 19 MiB, so the turns also bound what a flood of logins can take.
  std::size_t threads = 16;
  // A connection that has not finished its TLS handshake within the first deadline, or a
  // request whose head and body have not arrived within the second, is cut. A large body gets
  // more time, at a floor rate a slow mobile line still reaches.
  std::chrono::milliseconds handshake_deadline{10'000};
  std::chrono::milliseconds request_deadline{10'000};
  // Open connections at once from one source address (one IPv6 /64), and in all. Beyond the
  // cap of all, a new connection takes the place of one that is only waiting (service/
  // listener.hpp); when none can be dropped, and always beyond the cap of its address, it is
  // closed as soon as it is accepted.
  std::size_t connections_per_address = 32;
  std::size_t connections = 1024;
  // Of those, connections still before the end of their TLS handshake, from one address and in
  // all. Such a connection costs its client nothing to hold, so fewer of them are let in. An
  // honest client finishes its handshake within milliseconds, so the cap of one address counts
  // only handshakes that have lasted a second: a burst of new connections from one address (the
  // devices of a shop behind one router) is let in up to the cap of the address. Beyond the cap
  // of all, a newcomer takes the place of a handshake as above.
  std::size_t handshakes_per_address = 24;
  std::size_t handshakes = 256;
  // New connections one address (one IPv6 /64) may open: a burst at once, refilled at so many a
  // second. Beyond, a connection is closed as soon as it is accepted, before any TLS work: a
  // handshake costs the service far more than its client, and one who reconnects as fast as he
  // can would otherwise keep cores busy with handshakes alone, even while every one of his
  // requests is refused. Honest use opens many, though: the desktop client opens a connection
  // per exchange (a sync round makes up to 25 back to back), and the devices of a shop behind
  // one router share an address: ten busy tills, each pulling five times a second and pushing
  // now and then, open about 60 a second together.
  std::size_t new_connections_burst = 128;
  std::size_t new_connections_per_second = 100;
  // Receives one line per request; empty writes no log.
  std::function<void(const std::string&)> log;
};

class CloudServer {
 public:
  // Loads the certificate and key and binds the address. Throws std::runtime_error with a French
  // reason when either fails (among them, a port another program already listens on). Sets
  // SIGPIPE to be ignored in the whole process.
  CloudServer(ApiContext ctx, const ServerOptions& options);
  ~CloudServer();
  CloudServer(const CloudServer&) = delete;
  CloudServer& operator=(const CloudServer&) = delete;

  int port() const;
  // The TLS handshakes begun since the start, whether they succeeded or not.
  std::uint64_t handshakes_begun() const;

  // Serves until stop(), then waits for the connections to end; answers true.
  bool run();
  // Stops accepting, lets the requests being worked on finish (a request still arriving is cut)
  // and returns once run() has returned. Any thread may call it, any number of times, before or
  // during run().
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::mutex stop_mutex_;
  std::atomic<bool> running_{false};
};

}  // namespace kuv::cloud
