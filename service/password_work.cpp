/*
 * Per-minute hash counts for addresses and shops share one map under one mutex; charge() checks
 * both through spent() before adding to either, so a refusal leaves no partial charge.
 */
#include "service/password_work.hpp"

namespace kuv::cloud {

namespace {

constexpr std::int64_t kMinute = 60;

}  // namespace

// With zero places, run() would wait forever, so anything below 1 becomes 1.
PasswordWork::PasswordWork(std::int64_t per_minute, std::ptrdiff_t at_once)
    : per_minute_(per_minute), places_(at_once > 0 ? at_once : 1) {}

// Takes no lock itself: charge() already holds mutex_, which is not recursive.
std::int64_t PasswordWork::spent(const std::string& key, std::int64_t minute) const {
  auto found = spent_.find(key);
  if (found == spent_.end() || found->second.minute != minute) return 0;
  return found->second.hashes;
}

bool PasswordWork::charge(std::int64_t now, std::string_view source, std::string_view shop,
                          std::int64_t hashes) {
  const std::int64_t minute = now / kMinute;
  const std::string address_key = "a:" + std::string(source);
  // The prefixes keep an address and a shop of equal text apart; an empty key means no shop.
  const std::string shop_key = shop.empty() ? std::string() : "s:" + std::string(shop);
  std::lock_guard lock(mutex_);
  // Counts of minutes gone by are dropped once a minute, so that many addresses leave no trace.
  if (minute != swept_minute_) {
    std::erase_if(spent_, [&](const auto& entry) { return entry.second.minute != minute; });
    swept_minute_ = minute;
  }
  // With a budget of 10 and 8 spent, 2 more pass and 3 are refused.
  if (spent(address_key, minute) + hashes > per_minute_) return false;
  if (!shop_key.empty() && spent(shop_key, minute) + hashes > per_minute_) return false;
  for (const std::string* key : {&address_key, &shop_key}) {
    if (key->empty()) continue;
    Spent& entry = spent_[*key];
    // A key just inserted carries minute 0; unstamped, spent() would keep reading it as 0.
    if (entry.minute != minute) entry = Spent{minute, 0};
    entry.hashes += hashes;
  }
  return true;
}

}  // namespace kuv::cloud
