// kuv-ui-harness --data ROOT [--port P]: the page of ui/ served on 127.0.0.1 to a browser, with
// the desktop program's own commands behind an HTTP bridge, for the browser tests.
//
// Everything behind the bridge is the real program: the set-up step on a data root under ROOT,
// the command dispatcher, and the cloud service running in-process behind TLS with a CA of its
// own, which the cloud client is told to trust. The first line printed is the page's URL; the
// harness serves until it receives SIGINT or SIGTERM.
//
// Beside the page it answers:
//   POST /__bridge         {command, args} -> {"ok": value} or {"err": sentence}
//   POST /__harness/cloud  {"up": bool}    stops or restarts the cloud service (same port), so
//                                          a test can watch the page go offline for real.

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "client/test_overrides.hpp"
#include "lib/app.hpp"
#include "lib/app_config.hpp"
#include "lib/commands.hpp"
#include "lib/setup.hpp"
#include "lib/web_assets.hpp"
#include "service/clock.hpp"
#include "service/server.hpp"
#include "service/store.hpp"
#include "tool_support.hpp"
#include "unified/service.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const kBridgePath = "/__bridge";
const char* const kBridgeScriptPath = "/__bridge.js";
const char* const kCloudControlPath = "/__harness/cloud";
const char* const kUnknownCommand = "Commande inconnue.";
const char* const kBadRequest = "Requête invalide.";

// The same window.kuvShell.invoke the window injects, carried by fetch. Served as a file of its
// own because the page's policy runs no inline script.
const char* const kBridgeScript = R"js((function () {
  'use strict';
  function invoke(command, args) {
    var body;
    try {
      body = JSON.stringify({command: String(command), args: args === undefined ? {} : args});
    } catch (error) {
      return Promise.reject('Requête invalide.');
    }
    return fetch('/__bridge', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: body
    }).then(function (response) {
      return response.json();
    }).then(function (answer) {
      if (Object.prototype.hasOwnProperty.call(answer, 'err')) throw answer.err;
      return answer.ok;
    }, function () {
      throw 'Service temporairement indisponible.';
    });
  }
  Object.defineProperty(window, 'kuvShell', {value: Object.freeze({invoke: invoke})});
})();
)js";

struct Options {
  fs::path data;
  int port = 0;
};

const char* const kUsage = "kuv-ui-harness --data ROOT [--port P]";

Options parse_options(int argc, char** argv) {
  std::map<std::string, std::string> flags =
      kuv::tools::parse_flags(argc, argv, {"--data", "--port"}, kUsage);
  Options options;
  options.data = flags["--data"];
  if (flags.contains("--port")) {
    try {
      options.port = std::stoi(flags["--port"]);
    } catch (const std::exception&) {
      kuv::tools::fail_usage(argv[0], "bad port", kUsage);
    }
  }
  if (options.data.empty()) kuv::tools::fail_usage(argv[0], "--data is required", kUsage);
  return options;
}

using kuv::tools::read_file;

// The window's policy, with this origin allowed to connect so that the bridge's fetch goes out.
std::string harness_policy() {
  std::string policy = kuv::app::build_app_config().content_security_policy;
  const std::string directive = "connect-src ";
  std::size_t at = policy.find(directive);
  if (at == std::string::npos) throw std::runtime_error("the window's policy has no connect-src");
  policy.insert(at + directive.size(), "'self' ");
  return policy;
}

// The bridge script goes first in the head, so that it is defined before any script of the page
// runs, as the window's injected one is.
std::string with_bridge(std::string page) {
  const std::string head = "<head>";
  std::size_t at = page.find(head);
  if (at == std::string::npos) throw std::runtime_error("index.html has no <head>");
  page.insert(at + head.size(),
              std::string("\n  <script src=\"") + kBridgeScriptPath + "\"></script>");
  return page;
}

// The development CA and server certificate, made once per data root.
fs::path make_certs(const fs::path& root) {
  const fs::path out = root / "certs";
  const std::string command =
      std::string("bash '") + KUV_DEV_CERTS_SCRIPT + "' '" + out.string() + "' >/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make-dev-certs.sh failed");
  return out;
}

// The cloud service in-process, stoppable and restartable on the port it first took.
class Cloud {
 public:
  Cloud(const fs::path& root, fs::path certs)
      : certs_(std::move(certs)), store_(kuv::cloud::open_sqlite_store(root / "cloud.sqlite3")) {
    start();
  }
  ~Cloud() { stop(); }

  int port() const { return port_; }

  void set_up(bool up) {
    std::lock_guard lock(mutex_);
    if (up && !server_) start();
    if (!up && server_) stop();
  }

 private:
  void start() {
    kuv::cloud::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = port_;
    options.cert = certs_ / "server.pem";
    options.key = certs_ / "server.key";
    options.threads = 8;
    server_ =
        std::make_unique<kuv::cloud::CloudServer>(kuv::cloud::ApiContext{*store_, clock_}, options);
    port_ = server_->port();
    thread_ = std::thread([server = server_.get()] { server->run(); });
  }

  void stop() {
    if (!server_) return;
    server_->stop();
    thread_.join();
    server_.reset();
  }

  fs::path certs_;
  std::unique_ptr<kuv::cloud::CloudStore> store_;
  kuv::cloud::SystemUnixClock clock_;
  std::mutex mutex_;
  std::unique_ptr<kuv::cloud::CloudServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// One command of the page, answered when its reply arrives (from this thread or a worker).
std::string run_command(kuv::app::App& app, const std::string& body) {
  json message = json::parse(body, nullptr, false);
  if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
    return kuv::app::reply_envelope(std::unexpected(std::string(kBadRequest)));
  }
  std::optional<kuv::app::CommandResult> answer = kuv::tools::run_command(
      app, message["command"].get<std::string>(), message.value("args", json::object()));
  if (!answer) return kuv::app::reply_envelope(std::unexpected(std::string(kUnknownCommand)));
  return kuv::app::reply_envelope(*answer);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);

  // SIGINT and SIGTERM are taken by one thread that stops the server, so no handler runs inside
  // a library call. Blocked before any thread starts, so every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    fs::create_directories(options.data);
    const fs::path root = fs::absolute(options.data);
    const fs::path certs = make_certs(root);
    Cloud cloud(root, certs);
    const std::string cloud_url = "https://127.0.0.1:" + std::to_string(cloud.port());
    // The real set-up, on a data root of the harness's own.
    std::unique_ptr<kuv::app::App> device =
        kuv::tools::set_up_device(root, cloud_url, read_file(certs / "ca.pem"));
    kuv::app::App& app = *device;

    const fs::path ui = KUV_UI_DIR;
    const std::string policy = harness_policy();
    httplib::Server server;
    server.set_tcp_nodelay(true);

    server.Post(kBridgePath, [&app](const httplib::Request& req, httplib::Response& res) {
      res.set_content(run_command(app, req.body), "application/json; charset=utf-8");
    });
    server.Post(kCloudControlPath, [&cloud](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("up") || !body["up"].is_boolean()) {
        res.status = 400;
        return;
      }
      cloud.set_up(body["up"].get<bool>());
      res.set_content("{}", "application/json");
    });
    server.Get(".*", [&ui, &policy](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Content-Security-Policy", policy);
      res.set_header("Cache-Control", "no-store");
      if (req.path == kBridgeScriptPath) {
        res.set_content(kBridgeScript, "text/javascript; charset=utf-8");
        return;
      }
      std::optional<std::string> file = kuv::app::asset_for_request_path(req.path);
      std::error_code error;
      if (!file || !fs::is_regular_file(ui / *file, error)) {
        res.status = 404;
        return;
      }
      std::string content = read_file(ui / *file);
      if (*file == "index.html") content = with_bridge(std::move(content));
      res.set_content(content, kuv::app::asset_content_type(*file));
    });

    const int port = options.port == 0
                         ? server.bind_to_any_port("127.0.0.1")
                         : (server.bind_to_port("127.0.0.1", options.port) ? options.port : -1);
    if (port < 0) {
      std::fprintf(stderr, "kuv-ui-harness: cannot listen on port %d\n", options.port);
      return 1;
    }
    std::printf("http://127.0.0.1:%d/\n", port);
    std::fflush(stdout);

    std::thread stopper([&server, &stop_signals] {
      int signal = 0;
      sigwait(&stop_signals, &signal);
      server.stop();
    });
    server.listen_after_bind();
    // listen_after_bind only returns once stopped, or when it failed: wake the stopper either way.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    kuv::cloud::detail::set_test_overrides(std::nullopt);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kuv-ui-harness: %s\n", e.what());
    return 1;
  }
}
