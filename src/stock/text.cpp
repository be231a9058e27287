#include "stock/text.hpp"

#include <glib.h>

namespace kuv {

namespace {

// Unicode's White_Space property: GLib's test covers the separators and the ASCII blanks but
// the line tabulation (U+000B) and NEL (U+0085), which are white space all the same.
bool is_unicode_space(gunichar c) {
  return g_unichar_isspace(c) || c == 0x0b || c == 0x85;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

std::string trim_unicode(std::string_view text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end && is_unicode_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* last = g_utf8_find_prev_char(begin, end);
    if (last == nullptr || !is_unicode_space(g_utf8_get_char(last))) break;
    end = last;
  }
  return std::string(begin, end);
}

std::string upper_unicode(std::string_view text) {
  gchar* upper = g_utf8_strup(text.data(), static_cast<gssize>(text.size()));
  std::string result(upper);
  g_free(upper);
  return result;
}

std::size_t count_chars(std::string_view text) {
  return static_cast<std::size_t>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())));
}

std::string lower_ascii(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

}  // namespace kuv
