#pragma once
// The background sync worker's wake-up: any part of the program that may have queued events, or
// that changed the account, wakes the worker so that its next round starts now rather than after
// its sleep.

#include "unified/service.hpp"

namespace kuv::unified {

// Sets the service's wake flag and notifies every waiter of `wake_signal`. Takes only the `wake`
// lock, and only for the flag, so it never waits for a running round. A `wake` mutex that cannot
// be locked leaves the flag as it is: the worker still wakes at the end of its sleep.
void wake_sync_worker(UnifiedService& service);

}  // namespace kuv::unified
