#pragma once
// The password hashing the service does for its clients, bounded twice: how many hashes each
// address and each shop may cause in a minute, and how many run at once. A hash takes tens of
// milliseconds and 19 MiB; without the first bound one address keeps the processors busy, and
// without the second a crowd of hashing requests holds every request turn of the server.
//
// Threading: every member may be called from any thread at once.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <unordered_map>

#include "service/clock.hpp"

namespace kuv::cloud {

class PasswordWork {
 public:
  // `per_minute` hashes for each address and each shop in each minute of the clock; `at_once`
  // hashes running together.
  PasswordWork(std::int64_t per_minute, std::ptrdiff_t at_once);

  // Charges `hashes` to the address and, unless `shop` is empty, to the shop, for the minute of
  // `now`. False, with nothing charged, when either would pass its budget.
  bool charge(std::int64_t now, std::string_view source, std::string_view shop,
              std::int64_t hashes);

  // Runs `work` (one hash) holding one of the places for hashing. A request that must wait for a
  // place waits through `clock.wait`, which lets the server give its turn to another request
  // meanwhile.
  template <typename Work>
  decltype(auto) run(UnixClock& clock, Work&& work) {
    if (!places_.try_acquire()) clock.wait([this] { places_.acquire(); });
    Place held(places_);
    return work();
  }

 private:
  struct Place {
    explicit Place(std::counting_semaphore<>& places) : places_(places) {}
    ~Place() { places_.release(); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    std::counting_semaphore<>& places_;
  };
  struct Spent {
    std::int64_t minute = 0;
    std::int64_t hashes = 0;
  };

  // The hashes of `key` in `minute` so far.
  std::int64_t spent(const std::string& key, std::int64_t minute) const;

  const std::int64_t per_minute_;
  std::counting_semaphore<> places_;
  std::mutex mutex_;
  std::unordered_map<std::string, Spent> spent_;  // "a:" address or "s:" shop
  std::int64_t swept_minute_ = 0;
};

}  // namespace kuv::cloud
