/*
 * Turns untyped payload fields into checked numbers and texts. The field readers share one lookup
 * that answers null for what is absent, and each then decides what null means: the integer reader
 * refuses it, the text reader takes it as empty, and the required reader refuses that empty text.
 */
#include "stock/readers.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "stock/errors.hpp"
#include "stock/text.hpp"

namespace kuv {

namespace {

const char* const kIntRefusal = "Indiquez un entier de 0 à 999 999 999.";
const char* const kTextRefusal = "Texte trop long ou caractère interdit.";

// A static value, because payload_field answers a reference that must outlive the call.
const nlohmann::json& null_json() {
  static const nlohmann::json null_value;
  return null_value;
}

// C0 controls, DEL and the C1 controls, read from the UTF-8 bytes: U+0080..U+009F are encoded
// as 0xC2 0x80..0x9F, and no other character starts with those two bytes.
bool has_control_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0085, bytes C2 85, is caught here, while the no-break space U+00A0, bytes C2 A0, passes.
    if (byte == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

const nlohmann::json& payload_field(const nlohmann::json& payload, std::string_view field) {
  if (!payload.is_object()) return null_json();
  auto it = payload.find(field);
  return it == payload.end() ? null_json() : *it;
}

std::optional<std::int64_t> json_int64(const nlohmann::json& value) {
  // Tested first because is_number_integer is also true for unsigned values: 9223372036854775808,
  // one past the signed maximum, must give nullopt rather than wrap to a negative number.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

nlohmann::json parse_stored_json(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw Refusal(e.what());
  }
}

std::int64_t read_int_field(const nlohmann::json& payload, std::string_view field) {
  auto value = json_int64(payload_field(payload, field));
  // 0 and 999999999 pass; -1, 1000000000, 5.0, the text "5" and an absent field are refused alike.
  if (!value || *value < 0 || *value > kMaxAmount) throw Refusal(kIntRefusal);
  return *value;
}

std::string read_text_field(const nlohmann::json& payload, std::string_view field) {
  const auto& value = payload_field(payload, field);
  if (!value.is_string()) return {};
  const auto& raw = value.get_ref<const std::string&>();
  // The encoding is checked before the trim and the control scan, which read the bytes as UTF-8.
  if (!is_valid_utf8(raw)) throw Refusal(kTextRefusal);
  std::string text = trim_unicode(raw);
  // The limit applies to bytes after trimming: 150 "é" make 300 and pass, 151 make 302 and are
  // refused.
  if (text.size() > kMaxTextBytes || has_control_char(text)) throw Refusal(kTextRefusal);
  return text;
}

std::string read_required_text_field(const nlohmann::json& payload, std::string_view field) {
  std::string text = read_text_field(payload, field);
  if (text.empty()) {
    throw Refusal("Champ obligatoire manquant (" + std::string(field) + ").");
  }
  return text;
}

}  // namespace kuv
