#pragma once
// The background sync worker: one thread for the life of the process that runs a sync round
// (sync_round.hpp), sleeps for a time that grows with the consecutive failed exchanges, and runs
// the next round early when any part of the program wakes it.
//
// Locks, in the order of service.hpp: the worker only try-locks `sync_guard`, so it never waits
// behind an account operation (it then reads the status and runs no round), while an account
// operation waits for a running round. It holds `wake` only around its wait and the clearing of
// the flag, never during a round, so waking it never waits for a round; a wake that arrives
// while a round runs starts the next round as soon as that one ends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <nlohmann/json_fwd.hpp>

#include "stock/store.hpp"
#include "unified/service.hpp"

namespace kuv::unified {

// Sets the service's wake flag and notifies every waiter of `wake_signal`. Takes only the `wake`
// lock, and only for the flag, so it never waits for a running round. A `wake` mutex that cannot
// be locked leaves the flag as it is: the worker still wakes at the end of its sleep.
void wake_sync_worker(UnifiedService& service);

// The sleep before the next pass, by the consecutive failed exchanges: 35, 45, 60 and 90 seconds
// after 0, 1, 2 and 3 of them, 120 seconds after more.
std::chrono::seconds sync_backoff(std::uint32_t failed_rounds);

// How the worker's sleep passes. The program uses the real one, which waits on the condition
// variable for real time; a test installs its own, so that a sleep ends when the test says and
// no test waits for real seconds.
class SyncSleep {
 public:
  virtual ~SyncSleep() = default;
  // Called with `lock` holding the service's `wake` mutex; returns with it held. Waits on
  // `signal` until `woken()` answers true or `duration` has passed; a return of the wait for
  // neither reason waits again for what is left of `duration`.
  virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& signal,
                    std::chrono::seconds duration, const std::function<bool()>& woken) = 0;
};

// Installs the sleep every worker uses from its next wait on (nullptr restores the real one);
// the caller keeps it alive meanwhile.
void install_sync_sleep(SyncSleep* sleep);

// Starts the worker on a detached operating-system thread that holds only a weak reference to
// the service and ends at its first pass after the service is gone; `local` must outlive it
// (the shell's shared Local lives as long as the process). Throws std::runtime_error
// "failed to spawn thread" when the system refuses the thread: start-up cannot go on without it.
void start_sync_worker(const std::shared_ptr<UnifiedService>& service, SharedLocal& local);

// The worker's body, run by start_sync_worker's thread: for every pass, takes the service (ends
// when it is gone), sleeps (see sync_backoff) unless woken, and runs sync_tick. The first pass
// does not sleep: the round at start tells the page at once whether the cloud answers. A local
// failure of the round becomes the service's `last_error`. The status object of a pass is dropped,
// but a change of local data it reported stays reported to the page's next status call. Returns
// only once the service is gone.
void sync_worker_loop(std::weak_ptr<UnifiedService> service, SharedLocal& local);

// One pass's work: when `sync_guard` is free, takes it and answers run_sync_round; when someone
// else holds it (an account operation, a round of `syncNow`), runs no round, leaves the service's
// `round_owed` set for the holder's SyncGuardHold, and answers unified_status. Throws what those
// throw.
nlohmann::json sync_tick(UnifiedService& service, SharedLocal& local);

// `sync_guard` held for an account operation. Letting it go wakes the worker when one of its
// passes found the guard held meanwhile, so that a wake-up sent under the guard (`unlock` sends
// one) gives its round as soon as the guard is free rather than a whole sleep later. Takes the
// guard waiting for a running round; a guard the system refuses to lock is refused with
// `sentence`.
class SyncGuardHold {
 public:
  SyncGuardHold(UnifiedService& service, const char* sentence);
  ~SyncGuardHold();
  SyncGuardHold(const SyncGuardHold&) = delete;
  SyncGuardHold& operator=(const SyncGuardHold&) = delete;

 private:
  UnifiedService& service_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace kuv::unified
