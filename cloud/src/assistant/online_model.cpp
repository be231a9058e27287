/*
 * Turns a free question into a checked plan through one blocking exchange with a chat-completions
 * server. ask_online_model drives the work: it reduces the typed address to an origin, checks the
 * other payload values, sends the request, then unwraps the answer in two parses, first the HTTP
 * body and then the JSON text held inside it. Nothing is sent until the whole payload has passed,
 * and the first step that fails ends the call with its reason. The model's words are matched
 * against fixed tables before they reach a ModelPlan.
 */
#include "assistant/online_model.hpp"

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "client/http_client.hpp"
#include "stock/readers.hpp"
#include "stock/text.hpp"

namespace kuv::assistant {

namespace {

using nlohmann::json;

// Covers the whole exchange in place of the client's 30 seconds; the 5-second connect limit set by
// build_http_client still applies within it.
constexpr std::chrono::milliseconds kModelTimeout{12'000};
// A body of exactly 65,536 bytes is accepted; one byte more sets over_limit.
constexpr std::size_t kModelReplyLimit = 65'536;
constexpr int kMaxTokens = 160;
// Counted in characters, while the two limits below count bytes, so an accented letter weighs more
// in a model name than in a question.
constexpr std::size_t kMaxQuestionChars = 500;
constexpr std::size_t kMaxModelBytes = 128;
constexpr std::size_t kMaxSecretBytes = 1'024;

// These three tables and the words listed in kSystemPrompt must change together: a word offered
// only in the prompt would make check_model_reply refuse the whole plan.
constexpr std::array<std::string_view, 9> kTopics = {
    "summary", "sales", "team", "profit", "gaps", "stock", "products", "trends", "help"};
constexpr std::array<std::string_view, 6> kPeriods = {"selected", "today", "yesterday",
                                                      "week",     "month", "year"};
constexpr std::array<std::string_view, 6> kTips = {"none",   "count",   "mobile",
                                                   "margin", "reorder", "inventory"};

// The model only reads the question and names a plan; the figures never leave the device.
constexpr std::string_view kSystemPrompt =
    "Tu es KUV Assist, l’assistant d’une supérette francophone. Interprète la question en lecture "
    "seule et réponds uniquement par un objet JSON de la forme "
    "{\"topics\":[\"summary\"],\"period\":\"selected\",\"tip\":\"none\"}. topics : 1 à 4 mots "
    "parmi summary (bilan), sales (ventes), team (vendeurs), profit (marge), gaps (anomalies), "
    "stock (réassort), products (classement), trends (comparaison), help (question inconnue ou "
    "demande d’action). period : selected par défaut, sinon today, yesterday, week, month ou year "
    "si la question en nomme une. tip : none (aucun), count (recompter la caisse), mobile "
    "(rapprocher les paiements mobiles), margin (examiner coûts et remises), reorder (vérifier "
    "les délais fournisseurs), inventory (compter le stock physique). Ne propose aucune action "
    "sur la base de données, aucun chiffre, aucune accusation.";

template <std::size_t N>
bool is_one_of(const json& value, const std::array<std::string_view, N>& words) {
  // get_ref throws on a value of another type, so a number or null from the model has to leave
  // here.
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return std::find(words.begin(), words.end(), text) != words.end();
}

// A text trimmed of Unicode white space; nullopt when it is not UTF-8.
std::optional<std::string> trimmed(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  return trim_unicode(text);
}

// A payload text, trimmed; a missing or non-text value is empty.
std::optional<std::string> payload_text(const json& payload, std::string_view field) {
  // Callers rely on two distinct outcomes: an absent secret comes back empty and is allowed, while
  // nullopt marks a broken text and ends the call.
  const auto& value = payload_field(payload, field);
  if (!value.is_string()) return std::string();
  return trimmed(value.get_ref<const std::string&>());
}

bool has_control_char(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // the cast lets accented UTF-8 text through. A tab (0x09) is refused, a space (0x20) is not.
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The part, or nullopt when the URL has none (or libcurl cannot give it).
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  // libcurl allocates the part, so it is copied and then released with curl_free.
  std::string text(value);
  curl_free(value);
  return text;
}

// The host in its ASCII form, so that the origin names one server whichever way it was typed.
// libcurl's own conversion (CURLU_PUNYCODE) reads the text in the process's locale, and only
// works under a UTF-8 one; GLib's takes UTF-8 whatever the locale.
std::optional<std::string> ascii_host(const std::string& host) {
  const bool ascii = std::all_of(host.begin(), host.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return lower_ascii(host);
  char* converted = g_hostname_to_ascii(host.c_str());
  if (converted == nullptr) return std::nullopt;
  std::string text(converted);
  g_free(converted);
  return text;
}

// The reply text of a chat-completions answer: choices[0].message.content.
const std::string* reply_content(const json& body) {
  // Each level is checked because the server may answer with any JSON. The pointer returned points
  // into `body`, which must outlive it.
  if (!body.is_object()) return nullptr;
  auto choices = body.find("choices");
  if (choices == body.end() || !choices->is_array() || choices->empty()) return nullptr;
  const json& first = choices->front();
  if (!first.is_object()) return nullptr;
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return nullptr;
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return nullptr;
  return &content->get_ref<const std::string&>();
}

// Models often wrap JSON in a Markdown fence; only a "```json" fence is taken off.
std::string without_fence(std::string text) {
  constexpr std::string_view kOpening = "```json";
  constexpr std::string_view kClosing = "```";
  // "```json\n{}\n```" becomes "\n{}\n", then "{}". The fences are matched only at the very ends
  // of the text, so the caller trims it beforehand.
  if (text.starts_with(kOpening)) text.erase(0, kOpening.size());
  while (text.ends_with(kClosing)) text.erase(text.size() - kClosing.size());
  return trim_unicode(text);
}

}  // namespace

json model_plan_json(const ModelPlan& plan) {
  return json{{"period", plan.period}, {"tip", plan.tip}, {"topics", plan.topics}};
}

std::expected<std::string, std::string> normalize_base_url(std::string_view text) {
  const auto invalid = [] { return std::unexpected(std::string(kInvalidAddress)); };
  const auto refused = [] { return std::unexpected(std::string(kHttpsWithoutPath)); };

  // 1. A URL at all. libcurl reads a C string, so a NUL would cut the text short.
  auto address = trimmed(text);
  if (!address || address->find('\0') != std::string::npos) return invalid();
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  // No flag asks libcurl to guess a scheme, so "example.com" typed alone fails here with
  // kInvalidAddress.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address->c_str(), 0) != CURLUE_OK) {
    return invalid();
  }
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  if (!scheme) return invalid();
  std::string host;
  if (auto typed = url_part(url.get(), CURLUPART_HOST)) {
    auto ascii = ascii_host(*typed);
    if (!ascii) return invalid();
    host = std::move(*ascii);
  }

  // 2. An origin and nothing else.
  const std::string lower_scheme = lower_ascii(*scheme);
  // An empty user name or password passes, but it goes no further: the origin is rebuilt from
  // scheme, host and port alone.
  auto user = url_part(url.get(), CURLUPART_USER);
  auto password = url_part(url.get(), CURLUPART_PASSWORD);
  if ((user && !user->empty()) || (password && !password->empty())) return refused();
  if (url_part(url.get(), CURLUPART_PATH).value_or("/") != "/") return refused();
  // libcurl reports no part for an empty query or fragment ("/?", "/#"): the typed marks are
  // refused as they stand.
  if (url_part(url.get(), CURLUPART_QUERY) || url_part(url.get(), CURLUPART_FRAGMENT) ||
      address->find_first_of("?#") != std::string::npos) {
    return refused();
  }
  if (host.empty()) return refused();
  const bool https = lower_scheme == "https";
  const bool loopback_http = lower_scheme == "http" && host == "127.0.0.1";
  if (!https && !loopback_http) return refused();

  // 3.
  std::string origin = lower_scheme + "://" + host;
  if (auto port = url_part(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) {
    origin += ":" + *port;
  }
  return origin;
}

std::expected<ModelPlan, std::string> check_model_reply(const json& reply) {
  const json& topics = payload_field(reply, "topics");
  if (!topics.is_array() || topics.empty() || topics.size() > 4) {
    return std::unexpected(std::string(kInvalidAnalysis));
  }
  const json& period = payload_field(reply, "period");
  const json& tip = payload_field(reply, "tip");
  // One unknown word refuses the whole plan: ["sales", "foo"] is not cut down to "sales". Passing
  // this test also proves that every value is a string, so the get calls below cannot throw.
  const bool known = std::all_of(topics.begin(), topics.end(),
                                 [](const json& topic) { return is_one_of(topic, kTopics); }) &&
                     is_one_of(period, kPeriods) && is_one_of(tip, kTips);
  if (!known) return std::unexpected(std::string(kUnknownPlan));

  ModelPlan plan;
  // Topics keep the model's order, and repeated ones are kept.
  for (const auto& topic : topics) plan.topics.push_back(topic.get<std::string>());
  plan.period = period.get<std::string>();
  plan.tip = tip.get<std::string>();
  return plan;
}

std::expected<ModelPlan, std::string> ask_online_model(const json& payload) {
  // 1.
  auto address = payload_text(payload, "url");
  if (!address) return std::unexpected(std::string(kInvalidAddress));
  auto origin = normalize_base_url(*address);
  if (!origin) return std::unexpected(std::move(origin.error()));

  // 2. The key goes into a header line, so it may hold no control character.
  auto question = payload_text(payload, "question");
  auto model = payload_text(payload, "model");
  auto secret = payload_text(payload, "secret");
  const json& consent = payload_field(payload, "consent");
  // Only the JSON value true counts as consent; the text "true" or the number 1 does not.
  const bool consented = consent.is_boolean() && consent.get<bool>();
  // The optionals are tested before they are dereferenced, so this order matters. The limits apply
  // to trimmed texts: 500 characters pass, 501 do not. An empty secret is allowed, for a server
  // that needs no key.
  if (!consented || !question || !model || !secret || question->empty() ||
      count_chars(*question) > kMaxQuestionChars || model->empty() ||
      model->size() > kMaxModelBytes || secret->size() > kMaxSecretBytes ||
      has_control_char(*secret)) {
    return std::unexpected(std::string(kBadParameters));
  }

  // 3.
  const json body = {
      {"model", *model},
      {"messages", json::array({json{{"role", "system"}, {"content", std::string(kSystemPrompt)}},
                                json{{"role", "user"}, {"content", *question}}})},
      {"max_tokens", kMaxTokens},
  };

  // 4.
  auto client = cloud::build_http_client();
  if (!client) return std::unexpected(std::move(client.error()));
  client->set_total_timeout(kModelTimeout);
  client->set_body_limit(kModelReplyLimit);
  cloud::HttpRequest request;
  request.url = *origin + "/v1/chat/completions";
  request.headers.emplace_back("Content-Type: application/json");
  if (!secret->empty()) request.headers.push_back("Authorization: Bearer " + *secret);
  // dump throws on text that is not UTF-8; the question and the model name were already checked by
  // payload_text.
  request.body = body.dump();
  // perform consumes the client and closes its handle, so both limits are set before it and
  // another request would need a new client.
  auto response = std::move(*client).perform(request);
  if (!response) return std::unexpected(std::move(response.error().text));

  // 5.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(std::string(kServiceUnavailable));
  }
  // 6.
  if (response->over_limit) return std::unexpected(std::string(kReplyTooLong));
  // With exceptions off, a malformed body yields a discarded value instead of throwing. Testing
  // over_limit first keeps a body cut at the limit from being reported as unreadable.
  const json reply = json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded()) return std::unexpected(std::string(kReplyUnreadable));

  // 7.
  const std::string* content = reply_content(reply);
  if (content == nullptr) return std::unexpected(std::string(kReplyMissing));

  // 8.
  auto text = trimmed(*content);
  if (!text) return std::unexpected(std::string(kReplyUnreadable));
  // The content is a string that itself holds JSON, hence a second parse; any prose around the
  // object makes it fail.
  const json plan = json::parse(without_fence(std::move(*text)), nullptr, false);
  if (plan.is_discarded()) return std::unexpected(std::string(kReplyUnreadable));

  // 9.
  return check_model_reply(plan);
}

}  // namespace kuv::assistant
