#pragma once
// The account operations that log the device in with the cloud service and bind the local vault
// to the account that answers: shop registration, online login (with its offline way back into
// the remembered account), joining as a cashier with a QR invitation, and password recovery.
//
// Each has the shape of UnifiedOp (requests.hpp) and runs under the sync guard. None holds the
// Local mutex during its cloud exchange; the binding takes it afterwards. Each answers the
// session answer {key, role, login, name, ownerName, shopName, phone}, or throws Refusal: the
// exchange's transport text, the service's `error` text, the operation's own sentence, or the
// binding's refusal. A refused or failed operation changes nothing locally. After the binding,
// every op but registration runs one sync round whose outcome it ignores (run_follow_up_round).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "stock/store.hpp"
#include "unified/service.hpp"

namespace kuv::unified {

// Creates the shop and its owner; answers the session answer without `login`, with the
// `recoveryCode` the service issued. Wakes the sync worker.
nlohmann::json register_shop(UnifiedService& service, SharedLocal& local, const std::string& key,
                             const nlohmann::json& payload);

// Logs in as the owner, or as the cashier `login` when `role` is exactly "cashier". When the
// service cannot be reached and the payload names the remembered account (same role and login,
// the same phone digits, not disconnected), reopens it locally as `unlock` does.
nlohmann::json login_online(UnifiedService& service, SharedLocal& local, const std::string& key,
                            const nlohmann::json& payload);

// Joins the shop as the cashier that the invitation `code` names, with a new password.
nlohmann::json join_qr(UnifiedService& service, SharedLocal& local, const std::string& key,
                       const nlohmann::json& payload);

// Gives the owner `newPassword` with the recovery code; answers the new `recoveryCode`.
nlohmann::json recover_password(UnifiedService& service, SharedLocal& local, const std::string& key,
                                const nlohmann::json& payload);

// The ASCII digits and "+" of the text, in their order; everything else is dropped.
std::string phone_digits(std::string_view text);

// The device token that a live profile of this device holds for the account (the phone's
// digits, the role and the login) at the service `base_url`, if any. Sent with a login, a
// recovery, a join or an approval request, it lets the service replace this device's row and
// token instead of adding a second one.
std::optional<std::string> held_device_token(const std::filesystem::path& data_dir,
                                             std::string_view base_url, std::string_view phone,
                                             std::string_view role, std::string_view login);

// Adds that token to a request body as `deviceToken`, when the device holds one.
void add_held_token(const UnifiedService& service, nlohmann::json& body, std::string_view phone,
                    std::string_view role, std::string_view login);

}  // namespace kuv::unified
