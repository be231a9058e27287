#pragma once
// The state snapshot built the plain way, as one JSON document of the row readers, for the tests
// that check that the snapshot written as text says exactly the same.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kuv::db {
class Connection;
}

namespace kuv::testing {

// Every list of the snapshot read into a document.
nlohmann::json snapshot_document(db::Connection& conn);

// value.dump() as the page's bridge always wrote it: invalid UTF-8 replaced.
std::string page_text(const nlohmann::json& value);

}  // namespace kuv::testing
