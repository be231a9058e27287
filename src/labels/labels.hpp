#pragma once
// Internal label codes: "KUV" and a number, at most one per product.

#include <cstdint>
#include <optional>
#include <string>

namespace kuv::db {
class Connection;
}

namespace kuv {

// The product's internal label code, if it has one.
std::optional<std::string> label_code_of(db::Connection& conn, std::int64_t product);

}  // namespace kuv
