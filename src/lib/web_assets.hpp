#pragma once
// Which embedded file of the page a request names, and the type it is served with. The shell
// serves the pages from inside the program; these rules are all it decides about a request.

#include <optional>
#include <string>
#include <string_view>

namespace kuv::app {

// The file, relative to the embedded pages, that the path of a request for the page's own
// origin names: "" and "/" name "index.html"; the path is percent-decoded first. None for a
// path with a "." or ".." segment, an empty segment, a backslash, or an escape that does not
// decode to a plain character.
std::optional<std::string> asset_for_request_path(std::string_view path);

// The Content-Type of a page file, by its extension (in any case); text types in UTF-8.
// WebKit refuses a script or a style sheet served with any other type.
std::string asset_content_type(std::string_view file);

}  // namespace kuv::app
