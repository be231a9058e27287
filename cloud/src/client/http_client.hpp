#pragma once
// The HTTPS client of the cloud API, on libcurl.
//
// Failures are values, not exceptions: every function here answers std::expected, whose error is
// a text. The callers (the account operations and the sync round) treat any such text as a
// transport failure and turn it into their own handling; nothing here throws for a bad network,
// a bad certificate or a bad answer.
//
// Thread safety: any thread may call these functions at the same time; each exchange has its own
// libcurl handle and shares nothing with another.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// CloudReply holds a JSON value, so the full type is needed here.
#include <nlohmann/json.hpp>

namespace kuv::cloud {

// The fixed sentences of a cloud exchange.
inline constexpr std::string_view kForeignServer = "Serveur étranger à KUV POS refusé.";
inline constexpr std::string_view kNoConnection = "Connexion Internet indisponible.";
inline constexpr std::string_view kUnreadableReply = "Réponse serveur illisible.";

inline constexpr std::chrono::milliseconds kConnectTimeout{5'000};
inline constexpr std::chrono::milliseconds kExchangeTimeout{30'000};
// An answer of the cloud service is never larger; what lies beyond is not read.
inline constexpr std::size_t kCloudReplyLimit = 4 * 1024 * 1024;

// One request of an exchange. The caller forms the URL; headers are whole "Name: value" lines.
struct HttpRequest {
  enum class Method { kGet, kPost };
  Method method = Method::kPost;
  std::string url;
  std::vector<std::string> headers;
  // Sent as it is; without one nothing is sent as body.
  std::optional<std::string> body;
};

struct HttpResponse {
  std::uint16_t status = 0;
  // At most the client's body limit.
  std::string body;
  // The server sent more than the limit: the body was cut there and the rest was not read.
  bool over_limit = false;
};

struct HttpFailure {
  enum class Kind {
    // Nothing usable came back: no connection, name resolution, proxy, TLS, a time-out before
    // the answer's head, or a request that could not be formed. The text is kNoConnection.
    kSend,
    // The head came back but the body did not come whole (a reset, a closed connection, the
    // time-out). The text is kNoConnection too: to the user the connection was lost.
    kRead,
  };
  Kind kind;
  std::string text;
};

// A blocking client for exactly one exchange: a new connection each time, nothing kept after
// it, nothing retried. Settings: connect time-out 5 s, total time-out 30 s, redirects returned
// as they are, no User-Agent, "Accept: */*", HTTP/1.1, TLS 1.2 to 1.3 checked against the
// built-in root certificates only, proxies from the environment only (libcurl reads
// http_proxy, HTTPS_PROXY, ALL_PROXY and NO_PROXY itself).
class HttpClient {
 public:
  HttpClient(HttpClient&&) noexcept = default;
  HttpClient& operator=(HttpClient&&) noexcept = default;

  // Replaces the 30-second limit of the whole exchange.
  void set_total_timeout(std::chrono::milliseconds timeout);
  // Replaces the 4 MiB limit of the answer body.
  void set_body_limit(std::size_t bytes) { body_limit_ = bytes; }

  // Performs the exchange. Any HTTP status is a response, not a failure.
  std::expected<HttpResponse, HttpFailure> perform(const HttpRequest& request) &&;

 private:
  struct HandleDeleter {
    void operator()(void* handle) const;
  };

  explicit HttpClient(void* handle) : handle_(handle) {}
  friend std::expected<HttpClient, std::string> build_http_client();

  std::unique_ptr<void, HandleDeleter> handle_;
  std::size_t body_limit_ = kCloudReplyLimit;
};

// The cloud base URL this build speaks to (a test's loopback server while a test overrides it):
// the only one cloud_request accepts and the one an active account link must be bound with.
std::string builtin_base_url();

// A client with the settings above, or libcurl's text when it cannot be made.
std::expected<HttpClient, std::string> build_http_client();

struct CloudReply {
  std::uint16_t status;
  nlohmann::json body;
};

// One exchange with the cloud service: `method` "GET" (exactly) sends a GET, any other text a
// POST, to base_url + "/v2" + path. A token adds "Authorization: Bearer <token>"; a body is sent
// as compact JSON with "content-type: application/json".
//
// Nothing is sent unless base_url is byte for byte the built-in cloud base URL and path is
// non-empty, starts with "/" and holds no ".." anywhere (kForeignServer). Then the error is
// kNoConnection when the exchange could not be made or the body did not come whole (cut,
// reset or stalled past the time-out), libcurl's text when the client could not be built, and
// kUnreadableReply when the body is empty, is not JSON or is longer than 4 MiB. Every HTTP status
// with a JSON body is a CloudReply: the caller judges it.
std::expected<CloudReply, std::string> cloud_request(std::string_view base_url,
                                                     std::string_view path, std::string_view method,
                                                     const std::optional<std::string>& token,
                                                     const std::optional<nlohmann::json>& body);

}  // namespace kuv::cloud
