/*
 * Checks two lookups for the embedded web pages: from a request path to a file name, and from a
 * file name to its content type.
 */
#include "lib/web_assets.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kuv::app {
namespace {

TEST(WebAssets, RequestPathNamesAnEmbeddedFile) {
  struct Case {
    const char* path;
    std::optional<std::string> file;
  };
  // Percent escapes are decoded before the path is judged: %2e%2e is refused just like two plain
  // dots, and %2F like a slash. Dot segments, empty segments, backslashes, an encoded zero byte
  // and a malformed escape such as %ZZ are refused outright and not tidied up, so /./app.js does
  // not become app.js.
  const Case cases[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"/app.js", "app.js"},
      {"/vendor/zxing/index.min.js", "vendor/zxing/index.min.js"},
      {"/logo%20clair.png", "logo clair.png"},
      {"/caf%C3%A9.css", "café.css"},
      // Nothing outside the embedded pages, however it is spelt.
      {"/../stock.sqlite3", std::nullopt},
      {"/vendor/../../stock.sqlite3", std::nullopt},
      {"/%2e%2e/stock.sqlite3", std::nullopt},
      {"/..%2Fstock.sqlite3", std::nullopt},
      {"/vendor%2F..%2F..%2Fstock.sqlite3", std::nullopt},
      {"/..", std::nullopt},
      {"/./app.js", std::nullopt},
      {"/vendor//app.js", std::nullopt},
      {"/vendor/", std::nullopt},
      {"/..\\stock.sqlite3", std::nullopt},
      {"/app.js%00.png", std::nullopt},
      {"/app%ZZ.js", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asset_for_request_path(c.path), c.file) << c.path;
  }
}

TEST(WebAssets, ContentTypeFollowsTheExtension) {
  struct Case {
    const char* file;
    const char* type;
  };
  // Only the last extension of the last path segment counts, in either case: lib.js.map is typed
  // by .map. Unknown or missing extensions fall back to application/octet-stream.
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"vendor/zxing/index.min.js", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"PRINT.CSS", "text/css; charset=utf-8"},
      {"logo.png", "image/png"},
      {"icon.svg", "image/svg+xml"},
      {"font.woff2", "font/woff2"},
      {"lib.js.map", "application/json"},
      {"LICENSE", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      // The dot of a folder is no extension of the file.
      {"vendor.css/README", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asset_content_type(c.file), c.type) << c.file;
  }
}

}  // namespace
}  // namespace kuv::app
