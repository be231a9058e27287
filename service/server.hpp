#pragma once
// The HTTPS side of kuv-cloud: TLS 1.2 at least, bodies of 4 MiB at most, every answer a JSON
// object, one log line per request (method, path, status: never a header or a body, so no
// token, password or code reaches the log).

#include <atomic>
#include <cstddef>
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
  // Each exchange holds a thread from its TLS handshake to its answer; requests beyond wait.
  std::size_t threads = 32;
  // Receives one line per request; empty writes no log.
  std::function<void(const std::string&)> log;
};

class CloudServer {
 public:
  // Loads the certificate and key and binds the address. Throws std::runtime_error with a French
  // reason when either fails. Sets SIGPIPE to be ignored in the whole process.
  CloudServer(ApiContext ctx, const ServerOptions& options);
  ~CloudServer();
  CloudServer(const CloudServer&) = delete;
  CloudServer& operator=(const CloudServer&) = delete;

  int port() const { return port_; }

  // Serves until stop(); answers false when the server could not run.
  bool run();
  // Stops accepting, lets the requests in flight finish and returns once run() has returned.
  // Any thread may call it, any number of times, before or during run().
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::mutex stop_mutex_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> running_{false};
};

}  // namespace kuv::cloud
