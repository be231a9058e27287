// kuv-fault-device --data ROOT --cloud URL --ca FILE: one device of a shop as the desktop program
// makes it, without the window, for the multi-device fault test.
//
// Everything is the real program: the set-up step on a data root under ROOT, the sync worker
// thread, and the command dispatcher. The cloud client is told to take URL for the built-in
// cloud (the test's proxy in front of a kuv-cloud process) and to trust the CA in FILE.
//
// It reads one JSON object per line, {"command": name, "args": {...}}, runs it through the same
// dispatcher the window's bridge reaches, and writes one line per request, flushed at once:
// {"ok": <answer>} or {"err": "<sentence>"}. It ends when its input ends; the test also kills it
// with SIGKILL at any moment, which is the point.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "lib/app.hpp"
#include "tool_support.hpp"
#include "unified/sync_worker.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Options {
  fs::path data;
  std::string cloud;
  fs::path ca;
};

const char* const kUsage = "kuv-fault-device --data ROOT --cloud URL --ca FILE";

Options parse_options(int argc, char** argv) {
  std::map<std::string, std::string> flags =
      kuv::tools::parse_flags(argc, argv, {"--data", "--cloud", "--ca"}, kUsage);
  Options options{flags["--data"], flags["--cloud"], flags["--ca"]};
  if (options.data.empty() || options.cloud.empty() || options.ca.empty()) {
    kuv::tools::fail_usage(argv[0], "--data, --cloud and --ca are required", kUsage);
  }
  return options;
}

void answer(const json& line) {
  std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

json run_command(kuv::app::App& app, const json& request) {
  if (!request.is_object() || !request.contains("command") || !request["command"].is_string()) {
    return {{"err", "Requête illisible : {command, args} attendu."}};
  }
  std::optional<kuv::app::CommandResult> reply = kuv::tools::run_command(
      app, request["command"].get<std::string>(), request.value("args", json::object()));
  if (!reply) return {{"err", "Commande inconnue."}};
  // The answer travels as text; the test reads it back as JSON anyway.
  return json::parse(kuv::app::reply_envelope(*reply));
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  try {
    const fs::path root = fs::absolute(options.data);
    fs::create_directories(root);
    std::unique_ptr<kuv::app::App> device =
        kuv::tools::set_up_device(root, options.cloud, kuv::tools::read_file(options.ca));
    kuv::app::App& app = *device;
    kuv::unified::start_sync_worker(app.state.service, *app.state.local);
    answer({{"ok", "ready"}});

    std::string text;
    while (std::getline(std::cin, text)) {
      if (text.empty()) continue;
      json request = json::parse(text, nullptr, false);
      answer(request.is_discarded() ? json{{"err", "Requête illisible."}}
                                    : run_command(app, request));
    }
    // The worker holds only a weak reference; the process ends with it.
    std::fflush(stdout);
    std::_Exit(0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kuv-fault-device: %s\n", e.what());
    return 1;
  }
}
