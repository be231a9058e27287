#include "unified/approval.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>

#include "client/http_client.hpp"
#include "stock/errors.hpp"
#include "stock/readers.hpp"
#include "unified/binding.hpp"
#include "unified/cloud_rules.hpp"
#include "unified/online_login.hpp"
#include "unified/sync_round.hpp"

namespace kuv::unified {

using nlohmann::json;

namespace {

constexpr std::uint16_t kFirstRefusalStatus = 400;
constexpr const char* kOwner = "owner";

// A std::mutex is never poisoned; its lock fails only on a system error, which is an internal
// fault of this op and not something the page can explain to anyone.
constexpr const char* kInternalFault = "Service temporairement indisponible.";

std::optional<PendingApproval> load_pending(UnifiedService& service) {
  try {
    return service.pending_approval.load();
  } catch (const std::system_error&) {
    throw Refusal(kInternalFault);
  }
}

void store_pending(UnifiedService& service, std::optional<PendingApproval> record) {
  try {
    service.pending_approval.store(std::move(record));
  } catch (const std::system_error&) {
    throw Refusal(kInternalFault);
  }
}

}  // namespace

json request_approval(UnifiedService& service, SharedLocal& /*local*/, const std::string& /*key*/,
                      const json& payload) {
  const std::string new_password = password_field(payload, "newPassword");
  json body = {{"phone", body_field(payload, "phone")},
               {"newPassword", new_password},
               {"deviceLabel", body_field(payload, "deviceLabel")}};
  const json& phone = payload_field(payload, "phone");
  if (phone.is_string()) {
    add_held_token(service, body, phone.get_ref<const std::string&>(), kOwner, kOwner);
  }
  const json answer = call_cloud(service.base_url, "/approval/request", "POST", std::nullopt, body,
                                 "Demande impossible.");

  store_pending(service, PendingApproval{
                             .approval_id = answer_text(answer, "approvalId").value_or(""),
                             .candidate_token = answer_text(answer, "candidateToken").value_or(""),
                             .new_password = new_password,
                             .base_url = service.base_url,
                         });
  return json{{"approvalId", payload_field(answer, "approvalId")},
              {"verifyCode", payload_field(answer, "verifyCode")},
              {"expiresIn", payload_field(answer, "expiresIn")}};
}

json poll_approval(UnifiedService& service, SharedLocal& local, const std::string& /*key*/,
                   const json& /*payload*/) {
  const std::optional<PendingApproval> pending = load_pending(service);
  if (!pending) throw Refusal("Aucune demande d’approbation en cours.");

  const json body = {{"approvalId", pending->approval_id},
                     {"candidateToken", pending->candidate_token}};
  auto reply =
      cloud::cloud_request(pending->base_url, "/approval/poll", "POST", std::nullopt, body);
  // Without an answer nothing is known of the owner's decision: the request stays.
  if (!reply) throw Refusal(reply.error());

  const json& answer = reply->body;
  if (reply->status >= kFirstRefusalStatus) {
    store_pending(service, std::nullopt);
    throw Refusal(answer_text(answer, "error").value_or("Demande refusée ou expirée."));
  }
  const std::optional<std::string> status = answer_text(answer, "status");
  if (!status || *status != "approved") return json{{"status", "pending"}};

  store_pending(service, std::nullopt);
  const std::string owner_name = answer_owner_name(answer);
  const std::string shop_name = answer_shop_name(answer);
  // The device token is the one the service reserved for this device when it asked; the poll
  // carries no credential, so a token in its answer is not taken.
  const std::optional<std::string> notice =
      push_profile_being_left(service, local, answer, kOwner, kOwner);
  const json login = bind_vault_to_profile(service, local, answer, kOwner, kOwner,
                                           pending->new_password, pending->candidate_token);
  run_follow_up_round(service, local);
  json approved{{"status", "approved"},  {"key", login.at("key")},
                {"role", kOwner},        {"login", kOwner},
                {"name", owner_name},    {"ownerName", owner_name},
                {"shopName", shop_name}, {"phone", payload_field(answer, "phone")}};
  if (notice) approved["notice"] = *notice;
  return approved;
}

}  // namespace kuv::unified
