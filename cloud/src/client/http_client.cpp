#include "client/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "client/build_config.hpp"
#include "client/builtin_roots.hpp"
#include "client/test_overrides.hpp"

namespace kuv::cloud {

namespace {

std::mutex overrides_mutex;
std::optional<detail::TestOverrides> overrides;

std::string trusted_roots() {
  std::lock_guard lock(overrides_mutex);
  if (overrides && overrides->root_certificates) return *overrides->root_certificates;
  return std::string(builtin_root_certificates());
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The body of one answer, cut at the limit. Returning less than was given makes libcurl stop
// the transfer, so nothing past the limit is read.
struct BodySink {
  std::string bytes;
  std::size_t limit;
  bool over_limit = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t length = size * count;
  const std::size_t room = sink->limit - sink->bytes.size();
  if (length > room) {
    sink->bytes.append(data, room);
    sink->over_limit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  sink->bytes.append(data, length);
  return length;
}

// A header line with CR, LF or NUL would split the request; such a request is never formed.
bool is_header_line(std::string_view line) {
  return line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool climbs_or_escapes(std::string_view path) {
  return path.empty() || path.front() != '/' || path.find("..") != std::string_view::npos;
}

HttpFailure send_failure() {
  return {HttpFailure::Kind::kSend, std::string(kNoConnection)};
}

}  // namespace

std::string builtin_base_url() {
  std::lock_guard lock(overrides_mutex);
  if (overrides && overrides->base_url) return *overrides->base_url;
  return std::string(kBuiltinCloudBaseUrl);
}

void detail::set_test_overrides(std::optional<TestOverrides> values) {
  std::lock_guard lock(overrides_mutex);
  overrides = std::move(values);
}

void HttpClient::HandleDeleter::operator()(void* handle) const {
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

void HttpClient::set_total_timeout(std::chrono::milliseconds timeout) {
  curl_easy_setopt(static_cast<CURL*>(handle_.get()), CURLOPT_TIMEOUT_MS,
                   static_cast<long>(timeout.count()));
}

std::expected<HttpClient, std::string> build_http_client() {
  init_curl_once();
  CURL* raw = curl_easy_init();
  if (raw == nullptr) return std::unexpected(curl_easy_strerror(CURLE_FAILED_INIT));
  HttpClient client(raw);

  // Only the built-in roots: the CA path and file are cleared, or libcurl would also trust the
  // system's store beside the blob.
  const std::string roots = trusted_roots();
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};

  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(raw, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(kExchangeTimeout.count()));
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Implicit conversions: GCC warns about a cast of these enumerators.
  constexpr long kLowestTls = CURL_SSLVERSION_TLSv1_2;
  constexpr long kHighestTls = CURL_SSLVERSION_MAX_TLSv1_3;
  set(CURLOPT_SSLVERSION, kLowestTls | kHighestTls);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAINFO_BLOB, &blob);
  if (code != CURLE_OK) return std::unexpected(curl_easy_strerror(code));
  return client;
}

std::expected<HttpResponse, HttpFailure> HttpClient::perform(const HttpRequest& request) && {
  CURL* curl = static_cast<CURL*>(handle_.get());
  BodySink sink{.bytes = {}, .limit = body_limit_};

  // libcurl's own defaults would add a form content type to every POST and an
  // "Expect: 100-continue" round trip to large ones; an empty value removes a header.
  std::vector<std::string> lines = {"Accept: */*", "Expect:"};
  if (!request.body) lines.emplace_back("Content-Type:");
  lines.insert(lines.end(), request.headers.begin(), request.headers.end());
  Slist headers;
  for (const auto& line : lines) {
    if (!is_header_line(line)) return std::unexpected(send_failure());
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return std::unexpected(send_failure());
    headers.release();
    headers.reset(grown);
  }
  // The handle points into this frame (body, header lines): it is cleaned up, and
  // its connection closed, before they go.
  struct Closer {
    std::unique_ptr<void, HandleDeleter>& handle;
    ~Closer() { handle.reset(); }
  } closer{handle_};

  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEFUNCTION, &write_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  const bool get = request.method == HttpRequest::Method::kGet;
  if (request.body) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    set(CURLOPT_POSTFIELDS, request.body->data());
    if (get) set(CURLOPT_CUSTOMREQUEST, "GET");
  } else if (get) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set(CURLOPT_POSTFIELDS, "");
  }
  if (code != CURLE_OK) return std::unexpected(send_failure());

  code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Without a status line nothing usable came back: that is a failure to send.
  if (status <= 0) return std::unexpected(send_failure());
  // A body cut by a reset, a closed connection or the time-out is a lost connection to the user;
  // libcurl's own text (in English) is never shown.
  if (code != CURLE_OK && !sink.over_limit) {
    return std::unexpected(HttpFailure{HttpFailure::Kind::kRead, std::string(kNoConnection)});
  }
  return HttpResponse{.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L)),
                      .body = std::move(sink.bytes),
                      .over_limit = sink.over_limit};
}

std::expected<CloudReply, std::string> cloud_request(std::string_view base_url,
                                                     std::string_view path, std::string_view method,
                                                     const std::optional<std::string>& token,
                                                     const std::optional<nlohmann::json>& body) {
  // 1. Only the built-in service, and only below its API.
  if (base_url != builtin_base_url() || climbs_or_escapes(path)) {
    return std::unexpected(std::string(kForeignServer));
  }

  // 2. The URL.
  std::string_view origin = base_url;
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  HttpRequest request;
  request.url = std::string(origin) + "/v2" + std::string(path);

  // 3. The client.
  auto client = build_http_client();
  if (!client) return std::unexpected(std::move(client.error()));

  // 4. The request.
  request.method = method == "GET" ? HttpRequest::Method::kGet : HttpRequest::Method::kPost;
  if (token) request.headers.push_back("Authorization: Bearer " + *token);
  if (body) {
    try {
      request.body = body->dump();
    } catch (const nlohmann::json::exception& e) {
      // A text that is not UTF-8 cannot be written as JSON; nothing is sent.
      return std::unexpected(std::string(e.what()));
    }
    request.headers.emplace_back("content-type: application/json");
  }

  // 5 and 6. The exchange, the status and at most 4 MiB of body.
  auto response = std::move(*client).perform(request);
  if (!response) return std::unexpected(std::move(response.error().text));

  // 7. One JSON value, whole.
  if (response->over_limit || response->body.empty()) {
    return std::unexpected(std::string(kUnreadableReply));
  }
  auto parsed = nlohmann::json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::unexpected(std::string(kUnreadableReply));

  // 8.
  return CloudReply{.status = response->status, .body = std::move(parsed)};
}

}  // namespace kuv::cloud
