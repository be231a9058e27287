#pragma once
// The endpoints of the cloud API as plain functions: a request (its JSON body and, for the
// authenticated ones, the bearer token) in, a status and a JSON object out. Sockets, TLS and
// the size limit of a body live in server.cpp; everything a client can get wrong is answered
// here, so most of the service is tested without a network.
//
// Every answer is an object. Refusals (400 to 499) carry `error`, one French sentence the client
// shows as it is; an internal failure is 500 {"error": "Service temporairement indisponible."}.
// No function throws.
//
// Threading: any number of threads may call at once; the store serialises what must be.

#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "service/clock.hpp"
#include "service/password_work.hpp"
#include "service/store.hpp"

namespace kuv::cloud {

// The largest request body taken, in bytes.
inline constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;
// The largest payload of one event, as compact JSON text: far above the largest sale a device
// writes, so that no single event can block a shop.
inline constexpr std::size_t kMaxEventPayloadBytes = 256 * 1024;
// The largest /sync answer body, under the 4 MiB a device reads.
inline constexpr std::size_t kMaxPullBytes = 3 * 1024 * 1024;
// The bytes one shop may keep on the service: every stored byte of its events.
inline constexpr std::int64_t kShopStorageBytes = std::int64_t{512} * 1024 * 1024;
// The events one shop may store within a minute: a device pushes at most 1 250 in one sync
// round, so even a large catalogue import by several devices goes through in a few minutes,
// while a flood cannot fill the disk at the speed of the network.
inline constexpr std::int64_t kShopEventsPerMinute = 3000;

// Password hashes one address, and one shop, may cause in a minute: a shop's morning of logins
// and a full page of cashier passwords fit many times over, a flood does not.
inline constexpr std::int64_t kPasswordHashesPerMinute = 60;
// Hashes running at once: the other request turns of the server stay free for the requests
// that hash nothing.
inline constexpr std::ptrdiff_t kHashesAtOnce = 4;

// What the service allows each shop and each address; tests make them small.
struct ServiceLimits {
  std::int64_t shop_storage_bytes = kShopStorageBytes;
  std::int64_t shop_events_per_minute = kShopEventsPerMinute;
  std::int64_t password_hashes_per_minute = kPasswordHashesPerMinute;
};

struct ApiContext {
  CloudStore& store;
  UnixClock& clock;
  ServiceLimits limits{};
  // Shared by the copies of a context, as they serve the same clients.
  std::shared_ptr<PasswordWork> password_work =
      std::make_shared<PasswordWork>(limits.password_hashes_per_minute, kHashesAtOnce);
};

struct ApiReply {
  int status = 200;
  std::string body;  // a JSON object as compact text
};

// No token. `source` is the client's network address, which the throttles count by.
ApiReply register_shop(ApiContext& ctx, const nlohmann::json& body, std::string_view source);
ApiReply login(ApiContext& ctx, const nlohmann::json& body, std::string_view source);
ApiReply staff_join(ApiContext& ctx, const nlohmann::json& body, std::string_view source);
ApiReply recover_password(ApiContext& ctx, const nlohmann::json& body, std::string_view source);
ApiReply request_approval(ApiContext& ctx, const nlohmann::json& body, std::string_view source);
ApiReply poll_approval(ApiContext& ctx, const nlohmann::json& body);

// A device token; the owner's for the owner endpoints.
ApiReply logout(ApiContext& ctx, std::string_view token, const nlohmann::json& body);
ApiReply list_devices(ApiContext& ctx, std::string_view token);
ApiReply revoke_devices(ApiContext& ctx, std::string_view token, const nlohmann::json& body);
// These hash passwords: the client's address is counted as well (empty for a caller that has
// none, which all such callers share).
ApiReply decide_approval(ApiContext& ctx, std::string_view token, const nlohmann::json& body,
                         std::string_view source = {});
ApiReply invite_cashier(ApiContext& ctx, std::string_view token, const nlohmann::json& body);
ApiReply rotate_recovery(ApiContext& ctx, std::string_view token, const nlohmann::json& body,
                         std::string_view source = {});
ApiReply sync(ApiContext& ctx, std::string_view token, const nlohmann::json& body,
              std::string_view source = {});

// One whole exchange: the method, the path (with its "/v2" prefix), the Authorization header's
// value (empty when absent), the raw body and the client's address. Routes to the endpoint; an
// unknown path or method answers 404, a body that is not a JSON object 400.
ApiReply handle_request(ApiContext& ctx, std::string_view method, std::string_view path,
                        std::string_view authorization, std::string_view body,
                        std::string_view source);

// The sentence of a status that no endpoint filled in (used by the server for the refusals that
// happen before an endpoint runs: a body too large, a malformed request line).
const char* sentence_for_status(int status);

}  // namespace kuv::cloud
