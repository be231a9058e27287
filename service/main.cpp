// kuv-cloud --listen ADDR:PORT --cert FILE --key FILE --data FILE
// Serves the cloud API over HTTPS until SIGTERM or SIGINT; the requests in flight finish first.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "service/server.hpp"

namespace {

using kuv::cloud::ServerOptions;

constexpr const char* kUsage =
    "usage : kuv-cloud --listen ADRESSE:PORT --cert FICHIER --key FICHIER --data FICHIER";

struct Arguments {
  ServerOptions server;
  std::string data;
};

struct ArgumentError {
  std::string reason;
};

bool readable(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return file.good() && file.peek() != std::ifstream::traits_type::eof();
}

// "127.0.0.1:8443", "localhost:8443" or "[::1]:8443"; port 0 takes a free port, which the
// start-up line tells.
void parse_listen(const std::string& text, ServerOptions& server) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    throw ArgumentError{"adresse d’écoute invalide « " + text + " » (ADRESSE:PORT attendu)."};
  }
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string port = text.substr(colon + 1);
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || value > 65535) {
      throw ArgumentError{"port invalide « " + port + " »."};
    }
    value = value * 10 + (c - '0');
  }
  if (value > 65535) throw ArgumentError{"port invalide « " + port + " »."};
  server.host = host;
  server.port = value;
}

Arguments parse_arguments(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag != "--listen" && flag != "--cert" && flag != "--key" && flag != "--data") {
      throw ArgumentError{"option inconnue « " + flag + " »."};
    }
    if (i + 1 >= argc) throw ArgumentError{"valeur manquante après " + flag + "."};
    flags[flag] = argv[++i];
  }
  const std::pair<const char*, const char*> required[] = {
      {"--listen", "adresse d’écoute manquante (--listen ADRESSE:PORT)."},
      {"--cert", "certificat TLS manquant (--cert FICHIER)."},
      {"--key", "clé TLS manquante (--key FICHIER)."},
      {"--data", "fichier de données manquant (--data FICHIER)."},
  };
  for (const auto& [flag, reason] : required) {
    if (flags[flag].empty()) throw ArgumentError{reason};
  }
  Arguments args;
  parse_listen(flags["--listen"], args.server);
  args.server.cert = flags["--cert"];
  args.server.key = flags["--key"];
  if (!readable(flags["--cert"])) {
    throw ArgumentError{"certificat TLS illisible : " + flags["--cert"] + "."};
  }
  if (!readable(flags["--key"])) {
    throw ArgumentError{"clé TLS illisible : " + flags["--key"] + "."};
  }
  args.data = flags["--data"];
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  try {
    args = parse_arguments(argc, argv);
  } catch (const ArgumentError& e) {
    std::cerr << "kuv-cloud : " << e.reason << "\n" << kUsage << "\n";
    return 2;
  }

  // Each connection has a thread of its own, and glibc gives threads arenas of their own that
  // keep what is freed in them; it also raises its mmap threshold after each large block is
  // freed, so that later bodies and answers of a few MiB stay in those arenas for good. The peak
  // memory then grows with every thread that ever held a large body (950 MB where 160 MB were in
  // use, measured by kuv-bench-hostile). A few arenas and a fixed threshold keep it to what is
  // in use.
  mallopt(M_ARENA_MAX, 8);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // Every open connection holds a descriptor, and the usual soft limit of 1024 would be
  // reached before the service's own cap on connections.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  // Blocked before any thread starts, so only the waiting thread below ever receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::unique_ptr<kuv::cloud::CloudStore> store;
  std::unique_ptr<kuv::cloud::CloudServer> server;
  kuv::cloud::SystemUnixClock clock;
  try {
    store = kuv::cloud::open_sqlite_store(args.data);
    args.server.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    server = std::make_unique<kuv::cloud::CloudServer>(kuv::cloud::ApiContext{*store, clock},
                                                       args.server);
  } catch (const std::exception& e) {
    std::cerr << "kuv-cloud : " << e.what() << "\n";
    return 1;
  }

  std::thread waiter([&] {
    int received = 0;
    sigwait(&signals, &received);
    server->stop();
  });
  std::cerr << "kuv-cloud : à l’écoute sur " << args.server.host << ":" << server->port() << "\n";
  bool served = server->run();
  // Wakes the waiter when the server ended by itself.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  server.reset();
  store.reset();
  if (!served) {
    std::cerr << "kuv-cloud : le service n’a pas pu démarrer.\n";
    return 1;
  }
  return 0;
}
