#pragma once
// The service's one seam for time: Unix seconds, and the pauses that slow a phone's logins down
// under attack. Invitations and approvals live 10 minutes and failed logins count over 15
// minutes; tests move a manual clock and add up its pauses instead of waiting.
//
// Threading: now() is called from every server thread at once.

#include <atomic>
#include <cstdint>
#include <functional>

namespace kuv::cloud {

class UnixClock {
 public:
  virtual ~UnixClock() = default;
  virtual std::int64_t now() = 0;
  // Holds the calling thread for `ms` milliseconds.
  virtual void pause(std::int64_t ms) = 0;
  // Runs `blocking`, a wait of unknown length (for a place to hash a password). The server's
  // clock gives the request's turn back meanwhile, as during a pause.
  virtual void wait(const std::function<void()>& blocking) { blocking(); }
};

// The system's wall clock.
class SystemUnixClock : public UnixClock {
 public:
  std::int64_t now() override;
  void pause(std::int64_t ms) override;
};

// A clock for tests: it reads what it was set to and moves only when told.
class ManualUnixClock : public UnixClock {
 public:
  explicit ManualUnixClock(std::int64_t start = 1'700'000'000) : now_(start) {}
  std::int64_t now() override { return now_.load(); }
  void advance(std::int64_t seconds) { now_ += seconds; }
  // Returns at once, counting the pause, once `during_pause` (when a test set one) returned.
  void pause(std::int64_t ms) override {
    paused_ms_ += ms;
    if (during_pause) during_pause();
  }
  std::int64_t paused_ms() const { return paused_ms_.load(); }
  // Set while no request is being served; runs on the paused thread.
  std::function<void()> during_pause;

 private:
  std::atomic<std::int64_t> now_;
  std::atomic<std::int64_t> paused_ms_{0};
};

}  // namespace kuv::cloud
