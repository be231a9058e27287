#pragma once
// The rules every online account operation shares: how a payload field goes into a request body,
// how a cloud answer is judged, and which names a successful answer gives.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kuv::unified {

// The payload's field as it is, or null when the payload has none.
nlohmann::json body_field(const nlohmann::json& payload, std::string_view name);

// A password field: its text, or the empty text when it is missing or not a text.
std::string password_field(const nlohmann::json& payload, std::string_view name);

// One exchange with the cloud service (see cloud_request). A transport failure throws Refusal
// with the client's text; an answer whose status is above 399 throws Refusal with the answer's
// `error` when it is a JSON text, else with `refusal`. Any status below 400 answers the body.
nlohmann::json call_cloud(std::string_view base_url, std::string_view path, std::string_view method,
                          const std::optional<std::string>& token,
                          const std::optional<nlohmann::json>& body, std::string_view refusal);

// The member when it is a JSON text; a cloud answer is read with checks only.
std::optional<std::string> answer_text(const nlohmann::json& answer, std::string_view name);

// `ownerName` of an answer, "Propriétaire" when it has none.
std::string answer_owner_name(const nlohmann::json& answer);

// `shopName` of an answer, else the (possibly defaulted) owner name.
std::string answer_shop_name(const nlohmann::json& answer);

}  // namespace kuv::unified
