/*
 * Runs an HTTPS server on a thread of its own and answers GET and POST requests from a table the
 * test fills, recording what reaches the handler. Building the fake binds a port, starts the
 * thread and points the client's test overrides at it; destroying it frees a held request, stops
 * the thread and clears the overrides. The server's threads and the test share the table, the
 * record and the held path under one mutex, and a condition variable lets a held request and the
 * test wait for each other.
 */
#include "unified/fake_cloud.hpp"

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "client/test_overrides.hpp"
#include "support/shop_fixture.hpp"
#include "unified/test_authority.hpp"

namespace kuv::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kApiPrefix = "/v2";

struct Canned {
  int status = 0;
  std::string body;
};

std::optional<std::string> header(const httplib::Request& in, const char* name) {
  if (!in.has_header(name)) return std::nullopt;
  return in.get_header_value(name);
}

// Refuses the handshake while the fake is offline. The connection then closes without a status
// line, which the client takes for a network that is down.
int client_hello(SSL*, int* alert, void* offline) {
  // The pointer is the address of Impl::offline given to SSL_CTX_set_client_hello_cb, read afresh
  // at each new handshake; a connection already open is not touched.
  if (!static_cast<std::atomic<bool>*>(offline)->load()) return SSL_CLIENT_HELLO_SUCCESS;
  *alert = SSL_AD_HANDSHAKE_FAILURE;
  return SSL_CLIENT_HELLO_ERROR;
}

}  // namespace

json CloudCall::body_json() const {
  // Parsing without exceptions turns bad text into a discarded value, which becomes null here; a
  // body that is the JSON text null gives the same result.
  json parsed = json::parse(body, nullptr, false);
  return parsed.is_discarded() ? json() : parsed;
}

struct FakeCloud::Impl {
  Impl() : server(test_authority().server_pem.c_str(), test_authority().server_key.c_str()) {
    // A proxy of the environment would take the loopback requests elsewhere.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    auto handler = [this](const httplib::Request& in, httplib::Response& out) { serve(in, out); };
    server.set_tcp_nodelay(true);
    SSL_CTX_set_client_hello_cb(server.ssl_context(), client_hello, &offline);
    server.Get(".*", handler);
    server.Post(".*", handler);
    port = server.bind_to_any_port("127.0.0.1");
    // Checked before the thread starts: a constructor that throws never runs ~Impl, and a
    // std::thread destroyed while joinable ends the process.
    if (port <= 0) throw std::runtime_error("the fake cloud found no port");
    base_url = "https://127.0.0.1:" + std::to_string(port);
    thread = std::thread([this] {
      server.listen_after_bind();
      finished = true;
    });
    cloud::detail::set_test_overrides(cloud::detail::TestOverrides{
        .base_url = base_url, .root_certificates = test_authority().ca_pem});
  }

  ~Impl() {
    // First, because stop() joins the server thread, which cannot end while a held request still
    // waits in serve().
    release();
    stop();
    cloud::detail::set_test_overrides(std::nullopt);
  }

  void stop() {
    // Makes a second stop harmless, as when the destructor follows go_offline(). The wait after it
    // is there because a stop sent before the server runs would be lost; `finished` ends that wait
    // if listening is already over.
    if (!thread.joinable()) return;
    while (!server.is_running() && !finished) std::this_thread::yield();
    server.stop();
    thread.join();
  }

  void release() {
    std::lock_guard lock(mutex);
    held_path.reset();
    changed.notify_all();
  }

  void serve(const httplib::Request& in, httplib::Response& out) {
    const bool under_api = in.path.starts_with(kApiPrefix);
    std::string path = in.path;
    if (under_api) path.erase(0, std::string(kApiPrefix).size());
    std::unique_lock lock(mutex);
    // Recorded before the hold and the lookup, so held requests and those that get 404 are in the
    // record too. A request for /v2/login has the path /login and the raw_path /v2/login.
    calls.push_back({in.method, path, in.path, header(in, "Authorization"),
                     header(in, "Content-Type"), in.body});
    if (held_path == path) {
      held_arrived = true;
      changed.notify_all();
      changed.wait(lock, [&] { return held_path != path; });
    }
    // Looked up only after the wait, which gives the mutex back: an answer set while the request
    // was held is the one it gets.
    auto found = under_api ? canned.find(path) : canned.end();
    if (found == canned.end()) {
      out.status = 404;
      out.set_content(R"({"error":"Chemin inconnu du service de test."})", "application/json");
      return;
    }
    out.status = found->second.status;
    if (!found->second.body.empty()) out.set_content(found->second.body, "application/json");
  }

  httplib::SSLServer server;
  int port = 0;
  std::string base_url;
  std::thread thread;
  std::atomic<bool> finished{false};
  std::atomic<bool> offline{false};

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Canned> canned;
  std::vector<CloudCall> calls;
  std::optional<std::string> held_path;
  bool held_arrived = false;
};

FakeCloud::FakeCloud() : impl_(std::make_unique<Impl>()) {}
FakeCloud::~FakeCloud() = default;

const std::string& FakeCloud::base_url() const {
  return impl_->base_url;
}

void FakeCloud::answer(const std::string& path, int status, const nlohmann::json& body) {
  answer_raw(path, status, body.dump());
}

void FakeCloud::answer_raw(const std::string& path, int status, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->canned[path] = Canned{status, std::move(body)};
}

void FakeCloud::hold(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  impl_->held_path = path;
  // Cleared so that an arrival under an earlier hold does not satisfy wait_for_held() for this
  // one. A single path is held at a time.
  impl_->held_arrived = false;
}

bool FakeCloud::wait_for_held(std::chrono::seconds limit) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->held_arrived; });
}

void FakeCloud::release() {
  impl_->release();
}

void FakeCloud::go_offline() {
  impl_->release();
  impl_->stop();
}

void FakeCloud::set_offline(bool offline) {
  impl_->offline = offline;
}

std::vector<CloudCall> FakeCloud::calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

std::vector<CloudCall> FakeCloud::calls_to(const std::string& path) const {
  std::vector<CloudCall> out;
  for (CloudCall& call : calls()) {
    if (call.path == path) out.push_back(std::move(call));
  }
  return out;
}

json owner_session_answer(const std::string& shop_id) {
  return json{{"shopId", shop_id},        {"role", "owner"},         {"login", "owner"},
              {"phone", "+221770001122"}, {"deviceId", "dev-owner"}, {"deviceToken", "tok-owner"},
              {"ownerName", "Awa"},       {"userName", "Awa"},       {"shopName", "Boutique Awa"}};
}

json cashier_session_answer(const std::string& login, const std::string& shop_id) {
  json answer = owner_session_answer(shop_id);
  answer["role"] = "cashier";
  answer["login"] = login;
  answer["deviceId"] = "dev-" + login;
  answer["deviceToken"] = "tok-" + login;
  answer["userName"] = "Fatou Diop";
  return answer;
}

}  // namespace kuv::testing
