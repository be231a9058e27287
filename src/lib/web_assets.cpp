/*
 * Maps a request path to a relative file name and a file name to its content type, using the path
 * text alone. The path is decoded before its segments are checked, so an escaped ".." is refused
 * like a plain one. Neither function looks whether the file exists.
 */
#include "lib/web_assets.hpp"

#include <glib.h>

#include <array>
#include <utility>

#include "stock/text.hpp"

namespace kuv::app {

namespace {

const char* const kIndexFile = "index.html";
const char* const kUnknownType = "application/octet-stream";

constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
    {"html", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"wasm", "application/wasm"},
}};

// GLib's decoder; an escape of "/" or of NUL is refused, so that what is checked below is
// exactly the path that is looked up.
std::optional<std::string> percent_decoded(std::string_view path) {
  std::string escaped(path);
  // GLib returns null for an escape it refuses, and otherwise a new string that must be released
  // with g_free once copied.
  char* decoded = g_uri_unescape_string(escaped.c_str(), "/");
  if (decoded == nullptr) return std::nullopt;
  std::string text(decoded);
  g_free(decoded);
  return text;
}

}  // namespace

std::optional<std::string> asset_for_request_path(std::string_view path) {
  auto decoded = percent_decoded(path);
  if (!decoded) return std::nullopt;
  std::string_view rest(*decoded);
  // Just one leading slash is dropped, so "//a" still starts with an empty segment and is refused.
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return std::string(kIndexFile);
  if (rest.find('\\') != std::string_view::npos) return std::nullopt;

  std::size_t start = 0;
  // The bound includes the size itself so that a trailing slash is seen: for "a/", the second
  // round starts at 2 and finds an empty segment.
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view segment = rest.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  return std::string(rest);
}

std::string asset_content_type(std::string_view file) {
  std::size_t slash = file.rfind('/');
  // The dot is searched in the last segment only, so "v1.2/readme" has no extension.
  std::string_view name = slash == std::string_view::npos ? file : file.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return kUnknownType;
  const std::string extension = lower_ascii(name.substr(dot + 1));
  for (const auto& [known, type] : kTypes) {
    if (known == extension) return std::string(type);
  }
  return kUnknownType;
}

}  // namespace kuv::app
