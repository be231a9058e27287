/*
 * Turns the loosely typed JSON of a pulled event into checked values. The text and integer readers
 * look a field up through `payload_field` and test its type before taking it; `read_remote_event`
 * builds the whole frame from them, putting a default where a field is missing or mistyped. The
 * frame points into the event for its payload, and `time` goes back through that pointer.
 */
#include "unified/remote_event.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "stock/clock.hpp"
#include "stock/random.hpp"
#include "stock/readers.hpp"
#include "stock/text.hpp"
#include "unified/binding.hpp"

namespace kuv::unified {

using nlohmann::json;

namespace {

constexpr std::size_t kUnusablePasswordBytes = 16;
constexpr const char* kOwnerRole = "owner";

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// The Unicode trim needs valid UTF-8; a text that is not (it cannot come out of the JSON parser,
// but a value may be built by hand) loses only its ASCII blanks.
std::string trim_text(std::string_view text) {
  if (is_valid_utf8(text)) return trim_unicode(text);
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> field_text(const json& object, std::string_view key) {
  const json& value = payload_field(object, key);
  if (!value.is_string()) return std::nullopt;
  return value.get_ref<const std::string&>();
}

std::optional<std::int64_t> field_int(const json& object, std::string_view key) {
  return json_int64(payload_field(object, key));
}

// White space alone gives an empty text, not none: none means the field is missing or is no text.
std::optional<std::string> field_trimmed(const json& object, std::string_view key) {
  std::optional<std::string> text = field_text(object, key);
  if (!text) return std::nullopt;
  return trim_text(*text);
}

std::int64_t add_saturated(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum overflows only when both terms have the same sign, so `b` alone tells which end was
  // passed: max + 1 stays max, min + (-1) stays min.
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::int64_t sub_saturated(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  // Taking away a negative can only overflow upwards: 0 - min gives max.
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::string unusable_password_hash() {
  return hash_password(hex_lower(random_bytes(kUnusablePasswordBytes)));
}

std::int64_t RemoteEvent::time() const {
  // `payload` must be set: a default-built RemoteEvent holds a null pointer here.
  return field_int(*payload, "ts").value_or(ts);
}

RemoteEvent read_remote_event(const json& event) {
  return RemoteEvent{.id = field_text(event, "eventId").value_or(""),
                     .kind = field_text(event, "kind").value_or(""),
                     .author = field_text(event, "author").value_or(""),
                     .login = field_text(event, "login"),
                     .from_owner = field_text(event, "role").value_or("") == kOwnerRole,
                     .ts = field_int(event, "ts").value_or(unix_now()),
                     .payload = &payload_field(event, "payload")};
}

}  // namespace kuv::unified
