#include "labels/labels.hpp"

#include "stock/db.hpp"

namespace kuv {

std::optional<std::string> label_code_of(db::Connection& conn, std::int64_t product) {
  db::Statement st = conn.query("SELECT code FROM label_codes WHERE product=?", product);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

}  // namespace kuv
