// The desktop program kuv-pos: builds the application configuration, then hands the window to
// the shell with the page's commands and the set-up step.

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "lib/app.hpp"
#include "lib/app_config.hpp"
#include "lib/commands.hpp"
#include "lib/platform/gtk/shell.hpp"
#include "lib/platform/thread.hpp"
#include "lib/setup.hpp"
#include "unified/sync_worker.hpp"

namespace kuv::app {

namespace {

constexpr std::size_t kConfigStackBytes = std::size_t{8} << 20;
const char* const kProductName = "KUV POS";

int fail_start(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", kProductName, text.c_str());
  return 1;
}

}  // namespace

// Returns when the last window has closed.
int run() {
  // The shop's files hold its takings, its customers and its credentials: every file and
  // folder this program makes is the user's alone, whoever else uses the computer.
  ::umask(077);
  App app;
  shell::ShellHooks hooks;
  hooks.invoke = [&app](const std::string& command, const nlohmann::json& args, Reply reply) {
    return invoke_handler(app, command, args, std::move(reply));
  };
  hooks.setup = [&app]() -> std::expected<void, std::string> {
    std::expected<void, std::string> ready = setup_app(app);
    if (!ready) return ready;
    // 7. Started here rather than inside setup_app: the thread keeps a reference to the shared
    // Local, and only this App lives as long as the process.
    try {
      unified::start_sync_worker(app.state.service, *app.state.local);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    return {};
  };

  std::optional<AppConfig> config;
  try {
    if (!platform::run_on_thread_with_stack(kConfigStackBytes,
                                            [&config] { config = build_app_config(); })) {
      return fail_start("Configuration impossible.");
    }
  } catch (const std::exception& e) {
    return fail_start(e.what());
  }
  return shell::run_shell(*config, std::move(hooks));
}

}  // namespace kuv::app

int main() {
  return kuv::app::run();
}
