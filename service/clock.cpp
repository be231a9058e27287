/*
 * Reads Unix seconds from the system clock, dropping the fraction, and pauses by putting the
 * calling thread to sleep.
 */
#include "service/clock.hpp"

#include <chrono>
#include <thread>

namespace kuv::cloud {

std::int64_t SystemUnixClock::now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SystemUnixClock::pause(std::int64_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace kuv::cloud
