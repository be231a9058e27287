/*
 * Supplies the desktop services as functions, so the folder and the time are looked up at each
 * call.
 */
#include "lib/app.hpp"

#include "lib/platform/user_folders.hpp"

namespace kuv::app {

DesktopEnv platform_desktop_env() {
  return DesktopEnv{
      .downloads_folder = [] { return platform::downloads_folder(); },
      .wall_now = [] { return std::chrono::system_clock::now(); },
  };
}

}  // namespace kuv::app
