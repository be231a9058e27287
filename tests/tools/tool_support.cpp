/*
 * Lets a command-line tool act as the window: it reads the flags, sets a device up under a folder
 * of its own and turns the dispatcher's callback replies into plain return values. set_up_device
 * changes settings of the whole process, the environment and the cloud client's overrides, and
 * leaves them in place when it returns.
 */
#include "tool_support.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "client/test_overrides.hpp"
#include "lib/commands.hpp"
#include "lib/setup.hpp"
#include "unified/service.hpp"

namespace kuv::tools {

[[noreturn]] void fail_usage(const char* program, const char* what, const char* usage) {
  std::fprintf(stderr, "%s: %s\nusage: %s\n", program, what, usage);
  std::exit(2);
}

std::map<std::string, std::string> parse_flags(int argc, char** argv,
                                               const std::set<std::string>& names,
                                               const char* usage) {
  std::map<std::string, std::string> values;
  // Names sit at odd positions with their values after them: in "--data d --port 5" i is 1, then
  // 3. A name given twice keeps its last value.
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) fail_usage(argv[0], "missing value", usage);
    if (!names.contains(argv[i])) fail_usage(argv[0], "unknown argument", usage);
    values[argv[i]] = argv[i + 1];
  }
  return values;
}

std::unique_ptr<app::App> set_up_device(const std::filesystem::path& root,
                                        const std::string& cloud_url, const std::string& ca_pem) {
  // The overrides and XDG_DATA_HOME come before setup_app, so that the set-up already runs with
  // them.
  cloud::detail::set_test_overrides(
      cloud::detail::TestOverrides{.base_url = cloud_url, .root_certificates = ca_pem});
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  const std::filesystem::path downloads = root / "Downloads";
  std::filesystem::create_directories(downloads);
  auto device = std::make_unique<app::App>(app::DesktopEnv{
      .downloads_folder = [downloads] { return downloads; },
      .wall_now = [] { return std::chrono::system_clock::now(); },
  });
  if (auto set_up = app::setup_app(*device); !set_up) throw std::runtime_error(set_up.error());
  // The set-up names the build's cloud origin; this device reaches the test's server instead.
  device->state.service = unified::UnifiedService::create(app::data_root(), cloud_url);
  return device;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<app::CommandResult> run_command(app::App& app, const std::string& command,
                                              const nlohmann::json& args) {
  auto done = std::make_shared<std::promise<app::CommandResult>>();
  std::future<app::CommandResult> answer = done->get_future();
  // The promise is shared: a reply may outlive this frame if the wait below ever gave up.
  bool known = app::invoke_handler(app, command, args, [done](app::CommandResult result) {
    // A promise takes one value; a second reply to the same command would throw std::future_error.
    done->set_value(std::move(result));
  });
  // This has to come before get(): with no handler to fulfil the promise, the wait would never
  // end.
  if (!known) return std::nullopt;
  return answer.get();
}

}  // namespace kuv::tools
