#pragma once
// A large, realistic shop for the benchmarks: ten thousand products with their barcodes and
// label codes, ninety days of journal, tickets, credit sales with their repayments and refunds.
// The same seed and end day give the same shop, row for row.

#include <cstdint>
#include <filesystem>
#include <string>

namespace kuv::bench {

inline constexpr const char* kOwnerName = "Awa Koné";
inline constexpr const char* kOwnerPassword = "banc-essai-2024";

struct ShopShape {
  int products = 10'000;
  int journal = 100'000;  // every journal row, creations, labels and sales included
  int tickets = 30'000;
  int contacts = 300;
  int repayments = 2'000;
  int refunds = 200;
  int cashiers = 3;  // each day one of them runs the till; about half the tickets are theirs
  int expenses_per_day = 3;
  int discards_per_day = 1;
  int label_percent = 20;  // share of the products that carry an internal label code
  int days = 90;
  // The history ends at this Unix time; the benchmarks pass the start of the current day.
  std::int64_t end_ts = 0;
  std::uint64_t seed = 20'240'601;
};

struct ShopSummary {
  std::int64_t products = 0;
  std::int64_t codes = 0;
  std::int64_t label_codes = 0;
  std::int64_t journal = 0;
  std::int64_t tickets = 0;
  std::int64_t ticket_lines = 0;
  std::int64_t credit_tickets = 0;
  std::int64_t contacts = 0;
  std::int64_t repayments = 0;
  std::int64_t refunds = 0;
  std::int64_t cashiers = 0;
  std::int64_t till_sessions = 0;
  std::int64_t expenses = 0;
  std::int64_t discarded = 0;
};

// Midnight (UTC) at the start of the current day.
std::int64_t start_of_today();

// True when the folder already holds a shop database.
bool shop_exists(const std::filesystem::path& folder);

// Creates the shop in a folder that holds none: the store is opened (which creates the schema),
// the owner is set up through the router, then every row is written in one transaction. Throws
// std::runtime_error when the folder already holds a shop or anything fails.
ShopSummary generate_shop(const std::filesystem::path& folder, const ShopShape& shape);

// One line per table with its row count.
std::string describe(const ShopSummary& summary);

}  // namespace kuv::bench
