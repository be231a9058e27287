#include "client/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client/builtin_roots.hpp"
#include "client/test_overrides.hpp"
#include "support/shop_fixture.hpp"

namespace kuv::cloud {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A CA and a server certificate for 127.0.0.1 signed by it.
struct Authority {
  std::string ca_pem;
  fs::path server_pem;
  fs::path server_key;
};

Authority make_authority(const fs::path& folder) {
  const std::string command = "bash '" KUV_MAKE_DEV_CERTS "' '" + folder.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make-dev-certs.sh failed");
  return {read_file(folder / "ca.pem"), folder / "server.pem", folder / "server.key"};
}

// A proxy of the environment would take the loopback requests elsewhere.
void bypass_environment_proxies() {
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
}

struct Seen {
  std::string method;
  std::string path;
  std::string version;
  httplib::Headers headers;
  std::string body;

  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// What the server answers to every request of a test.
struct Canned {
  int status = 200;
  std::string body = "{}";
  std::string location;
  // Announce a longer body than is sent, then close the connection.
  bool cut_short = false;
  // Send the head and the start of the body, then nothing for this long before closing.
  std::chrono::milliseconds stall{0};
};

// The cloud service stand-in: HTTPS on 127.0.0.1 with a certificate of the trusted test CA,
// recording every request; cloud_request is pointed at it through the test overrides.
class CloudRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bypass_environment_proxies();
    folder_ = new kuv::testing::TempFolder();
    trusted_ = make_authority(folder_->path() / "trusted");
    foreign_ = make_authority(folder_->path() / "foreign");
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  CloudRequestTest() : server_(trusted_.server_pem.c_str(), trusted_.server_key.c_str()) {
    auto handler = [this](const httplib::Request& in, httplib::Response& out) { answer(in, out); };
    server_.set_tcp_nodelay(true);
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      finished_ = true;
    });
    trust(trusted_.ca_pem);
  }

  ~CloudRequestTest() override {
    detail::set_test_overrides(std::nullopt);
    while (!server_.is_running() && !finished_) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }

  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

  void trust(std::optional<std::string> roots) {
    detail::set_test_overrides(
        detail::TestOverrides{.base_url = base_url(), .root_certificates = std::move(roots)});
  }

  void answer_with(int status, std::string body, std::string location = "") {
    std::lock_guard lock(mutex_);
    canned_ = Canned{status, std::move(body), std::move(location), false};
  }
  void cut_bodies_short(std::chrono::milliseconds stall = std::chrono::milliseconds(0)) {
    std::lock_guard lock(mutex_);
    canned_.cut_short = true;
    canned_.stall = stall;
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  std::expected<CloudReply, std::string> request(
      std::string_view path, std::string_view method = "POST",
      const std::optional<std::string>& token = std::nullopt,
      const std::optional<json>& body = std::nullopt) {
    return cloud_request(base_url(), path, method, token, body);
  }

  int port_ = 0;
  static inline kuv::testing::TempFolder* folder_ = nullptr;
  static inline Authority trusted_;
  static inline Authority foreign_;

 private:
  void answer(const httplib::Request& in, httplib::Response& out) {
    std::lock_guard lock(mutex_);
    seen_.push_back({in.method, in.path, in.version, in.headers, in.body});
    out.status = canned_.status;
    if (!canned_.location.empty()) out.set_header("Location", canned_.location);
    if (canned_.cut_short) {
      out.set_content_provider(
          100, "application/json",
          [stall = canned_.stall](std::size_t, std::size_t, httplib::DataSink& sink) {
            sink.write("{\"a\":", 5);
            std::this_thread::sleep_for(stall);
            return false;
          });
    } else if (!canned_.body.empty()) {
      out.set_content(canned_.body, "application/json");
    }
  }

  httplib::SSLServer server_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  mutable std::mutex mutex_;
  Canned canned_;
  std::vector<Seen> seen_;
};

// A JSON text of exactly `bytes` bytes.
std::string json_text_of_size(std::size_t bytes) {
  return '"' + std::string(bytes - 2, 'a') + '"';
}

TEST_F(CloudRequestTest, EveryStatusWithAJsonBodyIsAReply) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"success", 200, R"({"shopId":"s1"})"},
      {"refusal", 401, R"({"error":"Appareil non reconnu."})"},
      {"server error", 500, R"({"error":"Service temporairement indisponible."})"},
      {"not an object", 200, R"([1,"deux"])"},
      {"a bare text", 409, R"("déjà")"},
      {"exactly 4 MiB", 200, json_text_of_size(kCloudReplyLimit)},
  };
  for (const auto& c : cases) {
    answer_with(c.status, c.body);
    auto reply = request("/login");
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error();
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->body, json::parse(c.body)) << c.name;
  }
}

TEST_F(CloudRequestTest, UnreadableBodiesFail) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"204 without body", 204, ""},
      {"200 without body", 200, ""},
      {"not JSON", 200, "<html>Bienvenue</html>"},
      {"two JSON values", 200, "{} {}"},
      {"JSON cut at 4 MiB", 200, json_text_of_size(kCloudReplyLimit + 1)},
  };
  for (const auto& c : cases) {
    answer_with(c.status, c.body);
    auto reply = request("/login");
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_EQ(reply.error(), kUnreadableReply) << c.name;
  }
}

TEST_F(CloudRequestTest, ARedirectIsReturnedNotFollowed) {
  answer_with(302, R"({"moved":true})", base_url() + "/v2/ailleurs");
  auto reply = request("/devices", "GET", "jeton");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(reply->body, json({{"moved", true}}));
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].path, "/v2/devices");
}

TEST_F(CloudRequestTest, ATokenAndABodyAreSentAsGiven) {
  const json body = {{"shopId", "s1"}, {"after", 0}, {"events", json::array()}, {"nom", "Aïssa"}};
  ASSERT_TRUE(request("/sync", "POST", "jeton-1", body).has_value());
  ASSERT_EQ(seen().size(), 1u);
  const Seen s = seen()[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.path, "/v2/sync");
  EXPECT_EQ(s.version, "HTTP/1.1");
  EXPECT_EQ(s.header("Authorization"), "Bearer jeton-1");
  EXPECT_EQ(s.header("Content-Type"), "application/json");
  EXPECT_EQ(s.body, R"({"after":0,"events":[],"nom":"Aïssa","shopId":"s1"})");
  EXPECT_EQ(s.header("Accept"), "*/*");
  EXPECT_FALSE(s.has("User-Agent"));
  EXPECT_FALSE(s.has("Expect"));
}

TEST_F(CloudRequestTest, TheMethodTextChoosesGetOnlyWhenExact) {
  struct Case {
    const char* name;
    const char* method;
    const char* sent;
  };
  const Case cases[] = {
      {"GET", "GET", "GET"}, {"lower-case get", "get", "POST"},    {"POST", "POST", "POST"},
      {"empty", "", "POST"}, {"GET with a blank", "GET ", "POST"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(request("/devices", c.method).has_value()) << c.name;
    const Seen s = seen().back();
    EXPECT_EQ(s.method, c.sent) << c.name;
    // Neither a token nor a body was given: no credential, no content type, nothing sent.
    EXPECT_FALSE(s.has("Authorization")) << c.name;
    EXPECT_FALSE(s.has("Content-Type")) << c.name;
    EXPECT_EQ(s.body, "") << c.name;
  }
}

TEST_F(CloudRequestTest, AForeignTargetSendsNothing) {
  struct Case {
    const char* name;
    std::string base_url;
    std::string path;
  };
  const std::string port = std::to_string(port_);
  const Case cases[] = {
      {"trailing slash on the base", base_url() + "/", "/login"},
      {"same server by name", "https://localhost:" + port, "/login"},
      {"upper-case scheme", "HTTPS://127.0.0.1:" + port, "/login"},
      {"plain http", "http://127.0.0.1:" + port, "/login"},
      {"empty base", "", "/login"},
      {"empty path", base_url(), ""},
      {"path without a leading slash", base_url(), "login"},
      {"climbing segment", base_url(), "/../v1/login"},
      {"climbing at the end", base_url(), "/devices/.."},
      {"two dots inside a name", base_url(), "/a..b"},
  };
  for (const auto& c : cases) {
    auto reply = cloud_request(c.base_url, c.path, "POST", "jeton", json::object());
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_EQ(reply.error(), kForeignServer) << c.name;
  }
  EXPECT_TRUE(seen().empty());
}

TEST_F(CloudRequestTest, OnlyTheTrustedRootsAreAccepted) {
  struct Case {
    const char* name;
    std::optional<std::string> roots;
  };
  const Case cases[] = {
      {"a certificate of another CA", foreign_.ca_pem},
      {"the built-in roots, which did not sign the test server", std::nullopt},
  };
  for (const auto& c : cases) {
    trust(c.roots);
    auto reply = request("/login");
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_EQ(reply.error(), kNoConnection) << c.name;
  }
  EXPECT_TRUE(seen().empty());
}

// The user reads these sentences: a cut or stalled answer is a lost connection, never the
// library's own (English) text.
TEST_F(CloudRequestTest, ABodyCutByTheServerIsALostConnection) {
  cut_bodies_short();
  auto reply = request("/login");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), kNoConnection);
}

TEST_F(CloudRequestTest, AnAnswerThatStallsPastTheTimeOutIsALostConnection) {
  cut_bodies_short(std::chrono::milliseconds(1500));
  auto client = build_http_client();
  ASSERT_TRUE(client.has_value()) << client.error();
  client->set_total_timeout(std::chrono::milliseconds(300));
  HttpRequest stalled;
  stalled.url = base_url() + "/v2/login";
  auto response = std::move(*client).perform(stalled);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpFailure::Kind::kRead);
  EXPECT_EQ(response.error().text, kNoConnection);
}

TEST(CloudRequest, NothingListeningIsNoConnection) {
  bypass_environment_proxies();
  // A port the system just handed out and that nobody listens on.
  int port = 0;
  {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
    close(probe);
  }
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  detail::set_test_overrides(detail::TestOverrides{.base_url = base, .root_certificates = {}});
  auto reply = cloud_request(base, "/login", "POST", std::nullopt, json::object());
  detail::set_test_overrides(std::nullopt);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), kNoConnection);
}

// The DER form of every certificate of a PEM text, in order.
std::vector<std::string> certificates_of(std::string_view pem) {
  std::vector<std::string> found;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    if (length > 0)
      found.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    X509_free(cert);
  }
  BIO_free(bio);
  return found;
}

bool holds(const std::vector<std::string>& set, const std::string& cert) {
  return std::find(set.begin(), set.end(), cert) != set.end();
}

// The default build must reach a real HTTPS service (the assistant's model) as well as the
// development cloud: the public roots it was built with and the development CA, both embedded.
TEST(BuiltinRoots, HoldThePublicRootsAndTheDevelopmentAuthority) {
#if !defined(KUV_DEV_CA_FILE) || !defined(KUV_PUBLIC_ROOTS_FILE)
  GTEST_SKIP() << "this build was given its own root certificates";
#else
  const std::vector<std::string> builtin = certificates_of(builtin_root_certificates());
  const std::vector<std::string> dev = certificates_of(read_file(KUV_DEV_CA_FILE));
  const std::vector<std::string> public_roots = certificates_of(read_file(KUV_PUBLIC_ROOTS_FILE));
  ASSERT_EQ(dev.size(), 1u);
  ASSERT_FALSE(public_roots.empty());
  EXPECT_TRUE(holds(builtin, dev.front()));
  const auto missing =
      std::count_if(public_roots.begin(), public_roots.end(),
                    [&](const std::string& root) { return !holds(builtin, root); });
  EXPECT_EQ(missing, 0) << "of " << public_roots.size() << " public roots";
  EXPECT_EQ(builtin.size(), public_roots.size() + 1);
#endif
}

}  // namespace
}  // namespace kuv::cloud
