/*
 * Decides by kind what a cashier device may push, and cuts payloads down to what a till receives.
 * Both payload functions end in compact_form, which dumps what unified::till_payload returns; the
 * stored variant asks till_receives first, so a kind that is refused there is not parsed.
 */
#include "service/event_forms.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "unified/till_form.hpp"

namespace kuv::cloud {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 5> kCashierKinds{"checkout", "park", "discard", "openTill",
                                                        "closeTill"};

std::optional<std::string> compact_form(std::string_view kind, const json& payload,
                                        bool own_login) {
  std::optional<json> form = unified::till_payload(kind, payload, own_login);
  if (!form) return std::nullopt;
  // Invalid UTF-8 in a string becomes the replacement character; the default handler would make
  // dump throw.
  return form->dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

bool cashier_may_send(std::string_view kind) {
  for (std::string_view listed_kind : kCashierKinds) {
    if (listed_kind == kind) return true;
  }
  return false;
}

std::optional<std::string> other_till_payload(std::string_view kind, const json& payload) {
  return compact_form(kind, payload, /*own_login=*/false);
}

std::optional<std::string> till_payload_of_stored(std::string_view kind, std::string_view payload,
                                                  bool own_login) {
  if (!unified::till_receives(kind, own_login)) return std::nullopt;
  // Stored payloads are the service's own compact dump, so they parse.
  json value = json::parse(payload, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a failed parse yields a discarded value, caught here before compact_form
  // can read it.
  if (value.is_discarded()) return std::string("{}");
  return compact_form(kind, value, own_login);
}

}  // namespace kuv::cloud
