#pragma once
// The service running in-process on loopback behind real TLS, and a small libcurl client that
// trusts only the development CA made for the test program. The service reads a manual clock,
// so expiries and the throttle window are crossed without waiting.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/clock.hpp"
#include "service/server.hpp"
#include "service/store.hpp"
#include "support/shop_fixture.hpp"

namespace kuv::cloud::testing {

using nlohmann::json;

// The CA and server certificate of this test program, made once with the project's script.
inline const std::filesystem::path& dev_certs() {
  static const kuv::testing::TempFolder folder;
  static const std::filesystem::path certs = [] {
    std::filesystem::path out = folder.path() / "certs";
    std::string command = std::string("bash '") + KUV_DEV_CERTS_SCRIPT + "' '" + out.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("make-dev-certs.sh failed");
    return out;
  }();
  return certs;
}

struct Reply {
  long status = 0;
  std::string text;
  std::string content_type;
  json body;  // discarded when the text is not JSON
};

inline std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One exchange on a new connection, as the desktop client makes them.
inline Reply https_exchange(int port, const std::string& method, const std::string& path,
                            const std::string* body, const std::string& token,
                            const std::vector<std::string>& extra_headers = {},
                            const std::string& source = "") {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::string url = "https://127.0.0.1:" + std::to_string(port) + path;
  std::string ca = (dev_certs() / "ca.pem").string();
  Reply reply;
  curl_slist* headers = nullptr;
  if (!token.empty())
    headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  if (body) headers = curl_slist_append(headers, "content-type: application/json");
  for (const std::string& header : extra_headers)
    headers = curl_slist_append(headers, header.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  // Another loopback address (127.0.0.2, ...) stands for a client elsewhere on the network.
  if (!source.empty()) curl_easy_setopt(curl.get(), CURLOPT_INTERFACE, source.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.text);
  if (method == "GET") {
    curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (body) {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body->size()));
  }
  CURLcode rc = curl_easy_perform(curl.get());
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    ADD_FAILURE() << method << " " << path << ": " << curl_easy_strerror(rc);
    return reply;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  char* type = nullptr;
  curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &type);
  if (type) reply.content_type = type;
  reply.body = json::parse(reply.text, nullptr, false);
  return reply;
}

// A fresh service: its own SQLite file, a manual clock, a server on a free loopback port.
class ServiceTest : public ::testing::Test {
 protected:
  explicit ServiceTest(ServiceLimits limits = {}) : ServiceTest(limits, [](ServerOptions&) {}) {}
  // For a test that needs other limits than the service's own.
  explicit ServiceTest(const std::function<void(ServerOptions&)>& adjust)
      : ServiceTest(ServiceLimits{}, adjust) {}
  ServiceTest(ServiceLimits limits, const std::function<void(ServerOptions&)>& adjust)
      : limits_(limits) {
    SqliteStoreOptions store_options;
    store_options.volume = [this] { return VolumeSpace{volume_available_, volume_total_}; };
    store_ = open_sqlite_store(folder_.path() / "cloud.sqlite3", std::move(store_options));
    ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.cert = dev_certs() / "server.pem";
    options.key = dev_certs() / "server.key";
    options.threads = 8;
    options.log = [this](const std::string& line) {
      std::lock_guard lock(log_mutex_);
      log_.push_back(line);
    };
    adjust(options);
    server_ = std::make_unique<CloudServer>(ApiContext{*store_, clock_, limits_}, options);
    thread_ = std::thread([this] { server_->run(); });
  }

  ~ServiceTest() override {
    server_->stop();
    thread_.join();
  }

  Reply post(const std::string& path, const json& body, const std::string& token = "") {
    std::string text = body.dump();
    return https_exchange(server_->port(), "POST", "/v2" + path, &text, token);
  }
  // The same request sent from another address of the loopback range.
  Reply post_from(const std::string& source, const std::string& path, const json& body,
                  const std::string& token = "") {
    std::string text = body.dump();
    return https_exchange(server_->port(), "POST", "/v2" + path, &text, token, {}, source);
  }
  Reply post_text(const std::string& path, const std::string& text, const std::string& token = "") {
    return https_exchange(server_->port(), "POST", "/v2" + path, &text, token);
  }
  Reply get(const std::string& path, const std::string& token) {
    return https_exchange(server_->port(), "GET", "/v2" + path, nullptr, token);
  }

  std::vector<std::string> log_lines() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  // A shop registered by its owner, each from an address of its own as real shops are (one
  // address registers only a few); answers the owner's session.
  json register_shop(const std::string& phone, const std::string& password = "mot-de-passe-1",
                     const std::string& owner = "Awa", const std::string& shop = "Chez Awa") {
    const std::string source = "127.0.2." + std::to_string(1 + registrations_++ % 250);
    Reply r = post_from(source, "/register-shop",
                        {{"phone", phone},
                         {"shopName", shop},
                         {"ownerName", owner},
                         {"password", password},
                         {"deviceLabel", "PC Windows"}});
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body;
  }

  json login_owner(const std::string& phone, const std::string& password,
                   const std::string& label = "PC Windows") {
    Reply r = post("/login", {{"role", "owner"},
                              {"phone", phone},
                              {"login", nullptr},
                              {"password", password},
                              {"deviceLabel", label}});
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body;
  }

  // The sync request of a session answer.
  static json sync_body(const json& session, std::int64_t after, json events = json::array(),
                        json staff = json::array()) {
    return json{{"shopId", session["shopId"]}, {"role", session["role"]},
                {"login", session["login"]},   {"after", after},
                {"events", std::move(events)}, {"staffUpdates", std::move(staff)}};
  }

  Reply sync(const json& session, std::int64_t after, json events = json::array(),
             json staff = json::array()) {
    return post("/sync", sync_body(session, after, std::move(events), std::move(staff)),
                session["deviceToken"].get<std::string>());
  }

  static json event(const std::string& id, json payload = json::object(), std::int64_t ts = 1000,
                    const std::string& kind = "checkout") {
    return json{{"eventId", id}, {"kind", kind}, {"payload", std::move(payload)}, {"ts", ts}};
  }

  static json staff_update(const std::string& login, const std::string& name, bool enabled,
                           const std::string& password = "") {
    json update{{"login", login}, {"name", name}, {"enabled", enabled}};
    if (!password.empty()) update["password"] = password;
    return update;
  }

  // A cashier pushed by the owner's device, invited and joined; answers the cashier's session.
  json join_cashier(const json& owner, const std::string& login, const std::string& name,
                    const std::string& password = "caisse-pass-1") {
    EXPECT_EQ(sync(owner, 0, json::array(), json::array({staff_update(login, name, true)})).status,
              200);
    Reply invite = post("/staff/invite", {{"login", login}}, token(owner));
    EXPECT_EQ(invite.status, 200) << invite.text;
    Reply joined = post("/staff/join", {{"code", invite.body["qrPayload"]["code"]},
                                        {"password", password},
                                        {"deviceLabel", "Téléphone Android"}});
    EXPECT_EQ(joined.status, 200) << joined.text;
    return joined.body;
  }

  static std::string token(const json& session) {
    return session["deviceToken"].get<std::string>();
  }

  kuv::testing::TempFolder folder_;
  // The volume the store reads: ample room unless a test says otherwise, whatever the disk of
  // the machine that runs the tests.
  std::atomic<std::uint64_t> volume_available_{std::uint64_t{100} << 30};
  std::atomic<std::uint64_t> volume_total_{std::uint64_t{200} << 30};
  ManualUnixClock clock_;
  ServiceLimits limits_;
  int registrations_ = 0;
  std::unique_ptr<CloudStore> store_;
  std::unique_ptr<CloudServer> server_;
  std::thread thread_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

}  // namespace kuv::cloud::testing
