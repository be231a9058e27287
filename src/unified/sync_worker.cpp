#include "unified/sync_worker.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "stock/clock.hpp"
#include "stock/readers.hpp"
#include "unified/gates.hpp"
#include "unified/requests.hpp"
#include "unified/sync_round.hpp"

namespace kuv::unified {

using nlohmann::json;

namespace {

constexpr std::chrono::seconds kBackoff[] = {std::chrono::seconds(35), std::chrono::seconds(45),
                                             std::chrono::seconds(60), std::chrono::seconds(90),
                                             std::chrono::seconds(120)};

class RealSyncSleep : public SyncSleep {
 public:
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& signal,
            std::chrono::seconds duration, const std::function<bool()>& woken) override {
    // A fixed deadline, so that a spurious return waits only for what is left.
    signal.wait_until(lock, std::chrono::steady_clock::now() + duration, woken);
  }
};

RealSyncSleep real_sleep;
std::atomic<SyncSleep*> installed_sleep{nullptr};

SyncSleep& active_sleep() {
  SyncSleep* installed = installed_sleep.load();
  return installed ? *installed : real_sleep;
}

// Until the sleep has passed or someone wakes the worker; the flag is cleared on the way out,
// so any number of wake-ups before this point give one pass.
void sleep_until_woken(UnifiedService& service, std::chrono::seconds duration) {
  std::unique_lock<std::mutex> hold;
  try {
    hold = std::unique_lock<std::mutex>(service.wake.mutex);
  } catch (const std::system_error&) {
    // Nobody can wake the worker through a flag that cannot be locked; it still sleeps its time.
    active_clock().sleep_for(duration);
    return;
  }
  active_sleep().wait(hold, service.wake_signal, duration, [&] { return service.wake.value; });
  service.wake.value = false;
}

void record_failure(UnifiedService& service, std::string text) {
  try {
    service.last_error.store(std::move(text));
  } catch (const std::system_error&) {
    // Nowhere else to put it; the next pass tries again.
  }
}

// A wake-up that came before the round starts is answered by that round.
void clear_wake(UnifiedService& service) {
  try {
    service.wake.store(false);
  } catch (const std::system_error&) {
    // The flag stays as it is: at worst one more round follows this one.
  }
}

// One pass with the service held: the sleep (none before the first round), then the tick.
void run_pass(UnifiedService& service, SharedLocal& local, bool first) {
  if (first) {
    clear_wake(service);
  } else {
    sleep_until_woken(service, sync_backoff(service.failed_rounds.load()));
  }
  try {
    const json status = sync_tick(service, local);
    // The status that ended the tick took the change notice, and nobody reads this one: the
    // notice goes back for the page's own status call, which reloads the data.
    const json& updated = payload_field(status, "updated");
    if (updated.is_boolean() && updated.get<bool>()) service.updated = true;
  } catch (const std::exception& e) {
    record_failure(service, e.what());
  }
}

}  // namespace

void wake_sync_worker(UnifiedService& service) {
  try {
    std::lock_guard<std::mutex> hold(service.wake.mutex);
    service.wake.value = true;
    service.wake_signal.notify_all();
  } catch (const std::system_error&) {
    // Nothing to do: a missed wake-up only delays the next round until the sleep ends.
  }
}

std::chrono::seconds sync_backoff(std::uint32_t failed_rounds) {
  const std::size_t last = std::size(kBackoff) - 1;
  return kBackoff[failed_rounds < last ? failed_rounds : last];
}

void install_sync_sleep(SyncSleep* sleep) {
  installed_sleep.store(sleep);
}

void start_sync_worker(const std::shared_ptr<UnifiedService>& service, SharedLocal& local) {
  std::weak_ptr<UnifiedService> weak = service;
  try {
    std::thread(sync_worker_loop, std::move(weak), std::ref(local)).detach();
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
}

void sync_worker_loop(std::weak_ptr<UnifiedService> service, SharedLocal& local) {
  for (bool first = true;; first = false) {
    // Held for one pass only, so the thread ends at its next pass once the service is dropped.
    std::shared_ptr<UnifiedService> held = service.lock();
    if (!held) return;
    run_pass(*held, local, first);
  }
}

json sync_tick(UnifiedService& service, SharedLocal& local) {
  // Set before trying, so that a holder letting the guard go after this try failed sees it;
  // one that lets it go before, leaves the guard free for this try.
  service.round_owed.store(true);
  std::unique_lock<std::mutex> guard(service.sync_guard, std::try_to_lock);
  if (!guard.owns_lock()) return unified_status(service);
  service.round_owed.store(false);
  return run_sync_round(service, local);
}

SyncGuardHold::SyncGuardHold(UnifiedService& service, const char* sentence)
    : service_(service), lock_(take_lock(service.sync_guard, sentence)) {}

SyncGuardHold::~SyncGuardHold() {
  lock_.unlock();
  if (service_.round_owed.exchange(false)) wake_sync_worker(service_);
}

}  // namespace kuv::unified
