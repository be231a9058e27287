#pragma once
// The assistant's online model call: the owner's free question goes to a chat-completions model
// the owner chose, with a fixed system prompt and nothing of the shop's figures, and the answer
// must be a plan naming what the panel shows (it fills the plan with the figures computed on the
// device).
//
// Failures are values: every function answers std::expected whose error is an internal reason.
// The command turns each of them into "Service IA indisponible"; the reasons are for tests.
// The call touches no database and no shared state, so any thread may make it.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kuv::assistant {

// The fixed sentences and internal reasons of the call.
inline constexpr std::string_view kInvalidAddress = "Adresse du serveur invalide.";
inline constexpr std::string_view kHttpsWithoutPath = "Utilisez une adresse HTTPS sans chemin.";
inline constexpr std::string_view kBadParameters = "Paramètres IA à vérifier";
inline constexpr std::string_view kServiceUnavailable = "Service IA indisponible";
inline constexpr std::string_view kReplyTooLong = "Réponse trop longue";
inline constexpr std::string_view kReplyMissing = "Réponse absente";
inline constexpr std::string_view kReplyUnreadable = "Réponse illisible";
inline constexpr std::string_view kInvalidAnalysis = "Analyse invalide";
inline constexpr std::string_view kUnknownPlan = "Réponse non reconnue";

// The plan the model answers with, its values as received.
struct ModelPlan {
  std::vector<std::string> topics;
  std::string period;
  std::string tip;
  bool operator==(const ModelPlan&) const = default;
};

// {"period", "tip", "topics"}, as the page receives it.
nlohmann::json model_plan_json(const ModelPlan& plan);

// The origin of the address the owner typed: scheme, "://", the host in ASCII (punycode) form,
// and ":port" unless the port is the scheme's default. kInvalidAddress when the text is not a
// URL; kHttpsWithoutPath when it has a user name or password, a path other than "/", a query, a
// fragment or no host, or when it is not https (plain http only for the host 127.0.0.1).
std::expected<std::string, std::string> normalize_base_url(std::string_view text);

// The plan in the parsed reply: `topics` an array of 1 to 4 (kInvalidAnalysis), each of them a
// known topic word, `period` a known period and `tip` a known tip (kUnknownPlan).
std::expected<ModelPlan, std::string> check_model_reply(const nlohmann::json& reply);

// Asks the model of the payload {url, question, model, secret, consent}: POST to the origin +
// "/v1/chat/completions" with a 12-second limit, and the plan of its reply. Blocks for the
// whole exchange.
std::expected<ModelPlan, std::string> ask_online_model(const nlohmann::json& payload);

}  // namespace kuv::assistant
