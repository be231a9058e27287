#pragma once
// What the test tools that stand in for the window share: reading a file whole, and running one
// of the page's commands through the real dispatcher, waiting for its reply.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "lib/app.hpp"
#include "lib/invoke.hpp"

namespace kuv::tools {

// The values of the `--name value` pairs of the command line, by name. An argument that is not
// one of `names`, or a name without its value, ends the program with status 2 after writing
// "<program>: <what>" and `usage` on standard error; so does `fail`.
std::map<std::string, std::string> parse_flags(int argc, char** argv,
                                               const std::set<std::string>& names,
                                               const char* usage);
[[noreturn]] void fail_usage(const char* program, const char* what, const char* usage);

// The desktop program's set-up without the window, on a data root under `root`, with the cloud
// client taking `cloud_url` for the built-in cloud and trusting the CA of `ca_pem`. Throws
// std::runtime_error with the set-up's own text when it fails.
std::unique_ptr<app::App> set_up_device(const std::filesystem::path& root,
                                        const std::string& cloud_url, const std::string& ca_pem);

// The file's bytes; throws std::runtime_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The command's reply, from this thread or a worker of the dispatcher; none when the dispatcher
// knows no command of that name.
std::optional<app::CommandResult> run_command(app::App& app, const std::string& command,
                                              const nlohmann::json& args);

}  // namespace kuv::tools
