#pragma once
// The program's shared state: what the set-up step makes and every command fetches, with the
// desktop services the commands reach through one seam and the pool for blocking work.
//
// Ownership: one App for the life of the process, made before the shell starts and destroyed
// after its event loop ended. Its pool is destroyed first, so no worker outlives the state.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include "lib/blocking_pool.hpp"
#include "lib/platform/file_lock.hpp"
#include "stock/store.hpp"
#include "unified/service.hpp"

namespace kuv::app {

// What the commands ask of the user's desktop. The program takes the platform's; tests give
// their own folder and a clock that stands still.
struct DesktopEnv {
  // The user's Downloads folder; throws with the text the page shows.
  std::function<std::filesystem::path()> downloads_folder;
  // The wall-clock time an export is named after.
  std::function<std::chrono::system_clock::time_point()> wall_now;
};

// The platform's Downloads folder and the system's wall clock.
DesktopEnv platform_desktop_env();

// Empty until the set-up succeeded.
struct SharedState {
  // `kuv-profiles.lock`, held locked until the process ends.
  platform::LockFile profiles_lock;
  std::shared_ptr<unified::UnifiedService> service;
  std::shared_ptr<SharedLocal> local;
};

inline constexpr std::size_t kBlockingWorkers = 4;

struct App {
  explicit App(DesktopEnv desktop = platform_desktop_env()) : env(std::move(desktop)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const DesktopEnv env;
  SharedState state;
  BlockingPool pool{kBlockingWorkers};
};

}  // namespace kuv::app
