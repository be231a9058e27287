#pragma once
// The desktop shell on GTK 3 and WebKitGTK: one window whose web view shows the pages built into
// the program, under the page's content-security policy, and a script bridge that carries the
// page's commands to the program and their answers back.
//
// The page calls window.kuvShell.invoke(command, args), a Promise that resolves with the
// command's JSON answer or rejects with its sentence.
//
// Threads: everything here runs on the thread that calls run_shell, which owns the GTK and
// WebKit objects. A Reply may be called from any thread: the answer is handed over to the loop.

#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "lib/app_config.hpp"
#include "lib/invoke.hpp"

namespace kuv::shell {

struct ShellHooks {
  // Every command of the page, on the loop thread. False: no command of that name (the shell
  // then rejects the call itself).
  std::function<bool(const std::string& command, const nlohmann::json& args, app::Reply reply)>
      invoke;
  // Runs once the window exists, before the page loads and the loop starts. A failure text is
  // shown in a message box titled with the product name (and written to stderr), and the
  // program stops.
  std::function<std::expected<void, std::string>()> setup;
};

// Creates the configured window, runs the set-up, shows the window and runs the event loop until
// the window closes. Answers the process's exit status: 0 after the window closed, non-zero
// after a failed set-up or when the shell cannot start (its text is then on stderr).
int run_shell(const app::AppConfig& config, ShellHooks hooks);

}  // namespace kuv::shell
