#pragma once
// The one seam for time that passes: the monotonic instant of a session's last use and the
// pause after a wrong password. Tests install a clock they advance by hand, so the idle rule
// is checked at exact seconds and no test sleeps.

#include <chrono>
#include <cstdint>

namespace kuv {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual Instant now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The clock in use: the system's steady clock unless a test installed another.
Clock& active_clock();
// Installs a clock (nullptr restores the system's); the caller keeps it alive meanwhile.
void install_clock(Clock* clock);

// A failed password check costs this long before its answer, to slow down guessing.
inline constexpr std::chrono::milliseconds kWrongPasswordDelay{700};
void pause_after_wrong_password();

// A clock for tests: time moves only when told, and a pause moves it by its length.
class ManualClock : public Clock {
 public:
  Instant now() override { return now_; }
  void sleep_for(std::chrono::milliseconds duration) override {
    now_ += duration;
    slept_ += duration;
  }
  void advance(std::chrono::seconds duration) { now_ += duration; }
  std::chrono::milliseconds slept() const { return slept_; }

 private:
  Instant now_{};
  std::chrono::milliseconds slept_{0};
};

// The current Unix time in seconds from the wall clock (stored times, event times); 0 when the
// clock reads before 1970.
inline std::int64_t unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

}  // namespace kuv
