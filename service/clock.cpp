#include "service/clock.hpp"

#include <chrono>

namespace kuv::cloud {

std::int64_t SystemUnixClock::now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kuv::cloud
