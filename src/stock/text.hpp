#pragma once
// Unicode text helpers over GLib: no hand-made tables.

#include <cstddef>
#include <string>
#include <string_view>

namespace kuv {

bool is_valid_utf8(std::string_view text);
// Removes Unicode white space at both ends. The text must be valid UTF-8.
std::string trim_unicode(std::string_view text);
// Unicode upper-casing (ß becomes SS, é becomes É). The text must be valid UTF-8.
std::string upper_unicode(std::string_view text);
// The number of code points of a valid UTF-8 text.
std::size_t count_chars(std::string_view text);
// ASCII letters only, for identifiers.
std::string lower_ascii(std::string_view text);

}  // namespace kuv
