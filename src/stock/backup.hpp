#pragma once
// The checked copy of the day: "stock-YYYY-MM-DD.sqlite3" in the profile folder, the date being
// the database engine's local date.

#include <filesystem>

namespace kuv::db {
class Connection;
}

namespace kuv {

// Writes the database to a fresh temporary file, checks it, and moves it over the day's copy.
// With `force` false nothing happens when the day's copy already exists. Throws with the
// sentence or the store's or file system's text; the day's file is then left as it was.
void daily_backup(db::Connection& conn, const std::filesystem::path& folder, bool force);

}  // namespace kuv
