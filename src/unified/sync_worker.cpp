#include "unified/sync_worker.hpp"

#include <mutex>
#include <system_error>

namespace kuv::unified {

void wake_sync_worker(UnifiedService& service) {
  try {
    std::lock_guard<std::mutex> hold(service.wake.mutex);
    service.wake.value = true;
    service.wake_signal.notify_all();
  } catch (const std::system_error&) {
    // Nothing to do: a missed wake-up only delays the next round until the sleep ends.
  }
}

}  // namespace kuv::unified
