/*
 * Keeps one process-wide clock pointer, null until one is installed; each call looks it up afresh,
 * so an installed clock also receives the wrong-password pause and decides whether the thread
 * really sleeps.
 */
#include "stock/clock.hpp"

#include <atomic>
#include <thread>

namespace kuv {

namespace {

class SystemClock : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

SystemClock system_clock;
std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& active_clock() {
  Clock* clock = installed.load();
  return clock ? *clock : system_clock;
}

void install_clock(Clock* clock) {
  installed.store(clock);
}

void pause_after_wrong_password() {
  active_clock().sleep_for(kWrongPasswordDelay);
}

}  // namespace kuv
