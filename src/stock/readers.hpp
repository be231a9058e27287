#pragma once
// The readers of an operation's untyped payload. They fix what a valid number and a valid text
// are for every op; a refusal throws Refusal with the reader's sentence. A field that is absent
// (or a payload that is not an object) reads as JSON null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kuv {

inline constexpr std::int64_t kMaxAmount = 999'999'999;
inline constexpr std::size_t kMaxTextBytes = 300;

// The field's value, or null when the payload has no such field.
const nlohmann::json& payload_field(const nlohmann::json& payload, std::string_view field);

// A JSON integer from 0 to 999 999 999; anything else is refused with
// "Indiquez un entier de 0 à 999 999 999.".
std::int64_t read_int_field(const nlohmann::json& payload, std::string_view field);

// A JSON text, trimmed, of at most 300 bytes and without control characters; any value that is
// not a text reads as the empty text. Refused with "Texte trop long ou caractère interdit.".
std::string read_text_field(const nlohmann::json& payload, std::string_view field);

// read_text_field, and not empty: "Champ obligatoire manquant (<field>).".
std::string read_required_text_field(const nlohmann::json& payload, std::string_view field);

// The value as a signed 64-bit integer when it is a JSON integer within that range.
std::optional<std::int64_t> json_int64(const nlohmann::json& value);

// A JSON text the shop stored (a ticket detail, a basket). Details also arrive from other
// devices, so one that does not parse is refused with the parser's own text.
nlohmann::json parse_stored_json(std::string_view text);

}  // namespace kuv
