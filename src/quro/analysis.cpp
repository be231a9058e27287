#include "quro/analysis.hpp"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "stock/db.hpp"
#include "stock/errors.hpp"
#include "stock/readers.hpp"

namespace kuv {

namespace {

using nlohmann::json;

__extension__ using UInt128 = unsigned __int128;

constexpr std::size_t kRankedArticles = 5;

const char* const kPeriodTickets =
    "SELECT detail FROM tickets WHERE ts>=? AND ts<? ORDER BY id DESC";
const char* const kLowStock =
    "SELECT name,qty-reserved,threshold,unit FROM products WHERE archived=0 AND "
    "qty-reserved<=threshold ORDER BY qty-reserved,name";
const char* const kSlowSellers =
    "SELECT name FROM products p WHERE archived=0 AND qty>reserved AND NOT EXISTS(SELECT 1 FROM "
    "journal j WHERE j.product=p.id AND j.kind='Vente' AND j.ts>=? AND j.ts<?) ORDER BY name "
    "LIMIT 6";

// Details also arrive from other devices, so a line may hold any 64-bit figures. Sums of real
// sales never come near 2^127; absurd ones wrap around instead of overflowing a signed type.
Int128 wrapping_add(Int128 sum, UInt128 term) {
  return static_cast<Int128>(static_cast<UInt128>(sum) + term);
}

std::string text_or_empty(const json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::int64_t int64_or_zero(const json& line, const char* field) {
  return json_int64(payload_field(line, field)).value_or(0);
}

// The product id when the line carries a usable one; otherwise sku and name stand for the
// article, so lines written without an id still count, as articles of their own.
std::string article_key(const json& line) {
  if (auto id = json_int64(payload_field(line, "id"))) return std::to_string(*id);
  return text_or_empty(payload_field(line, "sku")) + "/" +
         text_or_empty(payload_field(line, "name"));
}

void tally_line(std::map<std::string, ArticleTally>& tallies, const json& line) {
  auto [it, inserted] = tallies.try_emplace(article_key(line));
  ArticleTally& tally = it->second;
  // Tickets come newest first: the first name seen is the newest one.
  if (inserted) tally.name = text_or_empty(payload_field(line, "name"));

  std::optional<std::int64_t> qty = json_int64(payload_field(line, "qty"));
  if (!qty) throw Refusal("Quantité absente");
  std::int64_t cost = int64_or_zero(line, "cost");
  std::int64_t price = int64_or_zero(line, "price");
  std::int64_t discount = int64_or_zero(line, "discount");

  UInt128 gain = static_cast<UInt128>(static_cast<Int128>(price) - cost);
  UInt128 line_margin =
      static_cast<UInt128>(static_cast<Int128>(*qty)) * gain - static_cast<UInt128>(discount);
  tally.qty = wrapping_add(tally.qty, static_cast<UInt128>(static_cast<Int128>(*qty)));
  tally.margin = wrapping_add(tally.margin, line_margin);
  if (price < 1 || cost < 1) tally.unknown_price_or_cost = true;
}

std::map<std::string, ArticleTally> tally_period(db::Connection& conn, std::int64_t from,
                                                 std::int64_t to) {
  std::map<std::string, ArticleTally> tallies;
  db::Statement st = conn.query(kPeriodTickets, from, to);
  while (st.step()) {
    const json detail = parse_stored_json(st.text(0));
    const json& lines = payload_field(detail, "lines");
    if (!lines.is_array()) throw Refusal("Ticket incomplet");
    for (const json& line : lines) tally_line(tallies, line);
  }
  return tallies;
}

json low_stock(db::Connection& conn) {
  json rows = json::array();
  db::Statement st = conn.prepare(kLowStock);
  while (st.step()) {
    rows.push_back(json{{"name", st.text(0)},
                        {"available", st.int64(1)},
                        {"threshold", st.int64(2)},
                        {"unit", st.text(3)}});
  }
  return rows;
}

json slow_sellers(db::Connection& conn, std::int64_t from, std::int64_t to) {
  json names = json::array();
  db::Statement st = conn.query(kSlowSellers, from, to);
  while (st.step()) names.push_back(st.text(0));
  return names;
}

}  // namespace

json rank_articles(const std::map<std::string, ArticleTally>& tallies) {
  std::vector<const ArticleTally*> list;
  list.reserve(tallies.size());
  for (const auto& entry : tallies) list.push_back(&entry.second);
  const bool unknown = std::any_of(list.begin(), list.end(),
                                   [](const ArticleTally* t) { return t->unknown_price_or_cost; });
  const std::size_t shown = std::min(list.size(), kRankedArticles);

  std::stable_sort(list.begin(), list.end(),
                   [](const ArticleTally* a, const ArticleTally* b) { return a->qty > b->qty; });
  json best = json::array();
  for (std::size_t i = 0; i < shown; ++i) {
    best.push_back(json{{"name", list[i]->name}, {"qty", int128_decimal(list[i]->qty)}});
  }

  // Sorted again from the quantity order, so that equal margins rank the better seller first.
  std::stable_sort(list.begin(), list.end(), [](const ArticleTally* a, const ArticleTally* b) {
    return a->margin > b->margin;
  });
  json margins = json::array();
  for (std::size_t i = 0; i < shown; ++i) {
    margins.push_back(json{{"name", list[i]->name}, {"margin", int128_decimal(list[i]->margin)}});
  }

  // One unknown price or cost makes every margin of the period doubtful: none is shown.
  return json{{"best", std::move(best)}, {"margins", unknown ? json(nullptr) : std::move(margins)}};
}

json local_analysis(db::Connection& conn, const json& payload) {
  std::optional<std::int64_t> from = json_int64(payload_field(payload, "from"));
  if (!from) throw Refusal("Début absent");
  std::optional<std::int64_t> to = json_int64(payload_field(payload, "to"));
  if (!to) throw Refusal("Fin absente");

  json articles = rank_articles(tally_period(conn, *from, *to));
  return json{{"articles", std::move(articles)},
              {"low", low_stock(conn)},
              {"slow", slow_sellers(conn, *from, *to)}};
}

}  // namespace kuv
