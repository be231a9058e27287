#include "lib/commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "assistant/online_model.hpp"
#include "stock/errors.hpp"
#include "stock/readers.hpp"
#include "stock/router.hpp"
#include "stock/system_errors.hpp"
#include "stock/text.hpp"
#include "unified/gates.hpp"
#include "unified/outbox.hpp"
#include "unified/requests.hpp"
#include "unified/sync_db.hpp"
#include "unified/sync_worker.hpp"

namespace kuv::app {

using nlohmann::json;
namespace fs = std::filesystem;
using unified::is_owner_session;
using unified::lock_local;
using unified::require_owner_session;

namespace {

const char* const kUseAccountLogin = "Utilisez la connexion KUV POS.";
const char* const kRestart = "Relancez l’application.";
const char* const kSessionBlocked = "Session bloquée";
const char* const kSessionUnavailable = "Session indisponible";
const char* const kReconnect = "Reconnectez-vous.";
const char* const kAssistantUnavailable = "Assistant indisponible";
const char* const kShopChanged = "Boutique modifiée";
const char* const kInternalFailure = "Service temporairement indisponible.";
const char* const kBadArguments = "Requête invalide.";

// Ops that change nothing worth sending to the shop's other devices.
bool is_captured(const std::string& op) {
  for (const char* quiet : {"lock", "start", "login", "state", "report", "accounts", "assistant"}) {
    if (op == quiet) return false;
  }
  return true;
}

// The one place where a command's failure becomes the sentence the page shows.
template <typename Work>
CommandResult answer_or_sentence(Work&& work) {
  try {
    return std::forward<Work>(work)();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string(kInternalFailure));
  }
}

std::string trimmed_op(const json& payload) {
  const json& op = payload_field(payload, "op");
  if (!op.is_string()) return "";
  const std::string& text = op.get_ref<const std::string&>();
  return is_valid_utf8(text) ? trim_unicode(text) : text;
}

SharedLocal& shared_local(App& app, const char* sentence) {
  if (!app.state.local) throw Refusal(sentence);
  return *app.state.local;
}

std::string export_file_name(bool history, std::chrono::system_clock::time_point now) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return std::string("KUV-POS-") + (history ? "Journal" : "Stock") + "-" +
         std::to_string(millis < 0 ? 0 : millis) + ".csv";
}

[[noreturn]] void fail_in_downloads(int error, const fs::path& folder) {
  throw Refusal(file_failure_sentence(std::error_code(error, std::generic_category()), "dossier",
                                      folder, "réessayez"));
}

// O_EXCL: two exports in the same millisecond must not overwrite one another. A file this call
// could not finish is removed, so that no half-written export is left looking like a good one.
void write_new_file(const fs::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) {
    throw Refusal("Le fichier « " + path.string() + " » existe déjà. Réessayez dans un instant.");
  }
  if (fd < 0) fail_in_downloads(errno, path.parent_path());
  int error = 0;
  std::size_t done = 0;
  while (error == 0 && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n == 0) error = EIO;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    fail_in_downloads(error, path.parent_path());
  }
}

// The arguments of a command, read by name as the page sends them.
const json* argument(const json& args, const char* name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

std::string text_argument(const json& args, const char* name) {
  const json* value = argument(args, name);
  if (value == nullptr || !value->is_string()) throw Refusal(kBadArguments);
  return value->get<std::string>();
}

bool bool_argument(const json& args, const char* name) {
  const json* value = argument(args, name);
  if (value == nullptr || !value->is_boolean()) throw Refusal(kBadArguments);
  return value->get<bool>();
}

const json& json_argument(const json& args, const char* name) {
  const json* value = argument(args, name);
  if (value == nullptr) throw Refusal(kBadArguments);
  return *value;
}

CommandResult run_stock_request(App& app, const json& args) {
  return answer_or_sentence([&]() -> CommandResult {
    const json& payload = json_argument(args, "payload");
    if (!app.state.service || !app.state.local) throw Refusal(kRestart);
    return stock_request(*app.state.service, *app.state.local, payload);
  });
}

CommandResult run_export_csv(App& app, const json& args) {
  return answer_or_sentence([&]() -> CommandResult {
    return export_csv(app, text_argument(args, "key"), bool_argument(args, "history"),
                      text_argument(args, "text"));
  });
}

void run_assistant_request(App& app, const json& args, Reply reply) {
  std::string key;
  json payload;
  try {
    key = text_argument(args, "key");
    payload = json_argument(args, "payload");
  } catch (const std::exception& e) {
    reply(std::unexpected(std::string(e.what())));
    return;
  }
  auto task = [&app, key = std::move(key), payload = std::move(payload), reply]() {
    reply(assistant_request(app, key, payload));
  };
  if (!app.pool.submit(std::move(task))) {
    reply(std::unexpected(std::string(kAssistantUnavailable)));
  }
}

}  // namespace

CommandResult stock_request(unified::UnifiedService& unified_svc, SharedLocal& state,
                            const json& payload) {
  return answer_or_sentence([&]() -> CommandResult {
    // 1. Before any lock: these ops never reach the router from the page.
    const std::string op = trimmed_op(payload);
    if (op == "login" || op == "setup") throw Refusal(kUseAccountLogin);

    // 2. Local stays locked until the answer is made.
    std::unique_lock<std::mutex> hold = lock_local(state, kRestart);
    Local& local = state.local;
    if (!local.store) throw Refusal(local.open_error);

    // 3. A device whose account link is not active keeps no session.
    if (op != "start" && !unified::is_linked_online(local.store->folder)) {
      local.session = new_session();
      return answer_text(json{{"locked", true}});
    }

    // 4. The stock-move handler reads the product's sku before its own change, inside its
    // transaction, so the event carries it without a second read here.
    // 5. The answer stays the text it was written as, snapshot and all, up to the page.
    ObjectText answer = run_stock_op_text(local, payload);

    // 6. A sale is kept whatever happens to its event: a failed queueing waits for the next
    // round, and the page learns it through the sync status. The queueing reads every event back
    // from the stored rows and never the answer, which stays text: it is handed an empty object.
    if (is_captured(op)) {
      try {
        unified::queue_linked_local_op(local.store->folder, *local.store, payload, json::object());
      } catch (const std::exception& e) {
        unified_svc.last_error.store(std::string("Envoi en attente : ") + e.what());
      }
      unified::wake_sync_worker(unified_svc);
    }
    // 7.
    return AnswerText{answer.text()};
  });
}

CommandResult export_csv(App& app, const std::string& key, bool history, const std::string& text) {
  return answer_or_sentence([&]() -> CommandResult {
    SharedLocal& shared = shared_local(app, kSessionBlocked);
    std::unique_lock<std::mutex> hold = lock_local(shared, kSessionBlocked);
    const Local& local = shared.local;
    if (!local.store) throw Refusal(local.open_error);
    if (!is_owner_session(local.session, key)) throw Refusal(kReconnect);

    // A user who never downloaded anything may have no Downloads folder yet.
    const fs::path folder = app.env.downloads_folder();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) fail_in_downloads(error.value(), folder);
    const fs::path path = folder / export_file_name(history, app.env.wall_now());
    write_new_file(path, text);
    return answer_text(path.string());
  });
}

CommandResult assistant_request(App& app, const std::string& key, const json& payload) {
  return answer_or_sentence([&]() -> CommandResult {
    SharedLocal& shared = shared_local(app, kSessionUnavailable);
    // 1.
    const fs::path folder = require_owner_session(shared, key);

    // 2 and 3. Every reason the call gives is internal: the page only learns that it failed.
    std::expected<assistant::ModelPlan, std::string> plan;
    try {
      plan = assistant::ask_online_model(payload);
    } catch (...) {
      throw Refusal(kAssistantUnavailable);
    }
    if (!plan) throw Refusal(std::string(assistant::kServiceUnavailable));

    // 4. The profile may have changed while Local was free; path equality compares the
    // folders component by component.
    if (require_owner_session(shared, key) != folder) throw Refusal(kShopChanged);
    return answer_text(assistant::model_plan_json(*plan));
  });
}

void run_unified_request(App& app, const json& args, Reply reply) {
  std::string key;
  json payload;
  try {
    key = text_argument(args, "key");
    payload = json_argument(args, "payload");
    if (!app.state.service || !app.state.local) throw Refusal(kInternalFailure);
  } catch (const std::exception& e) {
    reply(std::unexpected(std::string(e.what())));
    return;
  }
  auto task = [&app, key = std::move(key), payload = std::move(payload), reply]() {
    reply(answer_or_sentence([&]() -> CommandResult {
      return answer_text(
          unified::handle_unified_request(*app.state.service, *app.state.local, key, payload));
    }));
  };
  if (!app.pool.submit(std::move(task))) reply(std::unexpected(std::string(kInternalFailure)));
}

bool invoke_handler(App& app, const std::string& command, const json& args, Reply reply) {
  if (command == "stock_request") {
    reply(run_stock_request(app, args));
    return true;
  }
  if (command == "export_csv") {
    reply(run_export_csv(app, args));
    return true;
  }
  if (command == "unified_request") {
    run_unified_request(app, args, std::move(reply));
    return true;
  }
  if (command == "assistant_request") {
    run_assistant_request(app, args, std::move(reply));
    return true;
  }
  return false;
}

}  // namespace kuv::app
