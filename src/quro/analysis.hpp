#pragma once
// The assistant's figures, computed on the device from the period's tickets and the catalogue:
// the best-selling articles and their margins, the products at or below their alert threshold,
// and the products with stock that did not sell. Reads only; nothing leaves the device.

#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "dashboard/int128.hpp"

namespace kuv::db {
class Connection;
}

namespace kuv {

// One article sold in the period.
struct ArticleTally {
  Int128 qty = 0;
  Int128 margin = 0;
  // The name on the newest ticket of the period that holds the article.
  std::string name;
  // A line of this article had a price or a cost below 1, so its margin means nothing.
  bool unknown_price_or_cost = false;
};

// {"articles": {"best", "margins"}, "low": [...], "slow": [...]} for the payload's `from`
// (inclusive) and `to` (exclusive), in Unix seconds. Throws Refusal with "Début absent",
// "Fin absente", "Ticket incomplet", "Quantité absente" or the parser's text for a stored detail
// that is not JSON; store failures pass through.
nlohmann::json local_analysis(db::Connection& conn, const nlohmann::json& payload);

// {"best": up to 5 {name, qty}, "margins": up to 5 {name, margin} or null when any tally's price
// or cost was unknown}, both by descending sum, written as decimal text. Equal quantities keep
// the byte order of the keys; equal margins keep the order of `best`.
nlohmann::json rank_articles(const std::map<std::string, ArticleTally>& tallies);

}  // namespace kuv
