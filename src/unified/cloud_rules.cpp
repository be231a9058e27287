/*
 * Sends a request to the cloud service and turns transport failures and refused statuses into
 * Refusal, so a caller that gets a body back knows the status was below 400. The payload readers
 * prepare the request, and the answer readers pick names from the body with fallbacks.
 */
#include "unified/cloud_rules.hpp"

#include "client/http_client.hpp"
#include "stock/errors.hpp"
#include "stock/readers.hpp"

namespace kuv::unified {

using nlohmann::json;

namespace {

constexpr std::uint16_t kFirstRefusalStatus = 400;

}  // namespace

json body_field(const json& payload, std::string_view name) {
  return payload_field(payload, name);
}

std::string password_field(const json& payload, std::string_view name) {
  const json& value = payload_field(payload, name);
  // Passed on untrimmed, since blanks can be part of a password.
  return value.is_string() ? value.get<std::string>() : std::string();
}

json call_cloud(std::string_view base_url, std::string_view path, std::string_view method,
                const std::optional<std::string>& token, const std::optional<json>& body,
                std::string_view refusal) {
  auto reply = cloud::cloud_request(base_url, path, method, token, body);
  // Must come before the status test: without a reply there is no status or body to read.
  if (!reply) throw Refusal(reply.error());
  if (reply->status >= kFirstRefusalStatus) {
    const json& error = payload_field(reply->body, "error");
    throw Refusal(error.is_string() ? error.get<std::string>() : std::string(refusal));
  }
  // A member of a local is not moved implicitly on return, so without std::move the body would be
  // copied.
  return std::move(reply->body);
}

std::optional<std::string> answer_text(const json& answer, std::string_view name) {
  const json& value = payload_field(answer, name);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::string answer_owner_name(const json& answer) {
  return answer_text(answer, "ownerName").value_or("Propriétaire");
}

std::string answer_shop_name(const json& answer) {
  // Falls back from shopName to ownerName to the fixed text. An empty shopName is still a text and
  // is returned as it is.
  return answer_text(answer, "shopName").value_or(answer_owner_name(answer));
}

}  // namespace kuv::unified
