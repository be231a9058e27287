#include "lib/setup.hpp"

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "client/build_config.hpp"
#include "lib/platform/private_files.hpp"
#include "lib/platform/user_folders.hpp"
#include "stock/system_errors.hpp"
#include "unified/profiles.hpp"

namespace kuv::app {

namespace fs = std::filesystem;

namespace {

const char* const kVendorFolder = "KUVPosSaaS";
const char* const kRootFolder = "boutique-saas";
const char* const kProfilesLockFile = "kuv-profiles.lock";

}  // namespace

fs::path data_root() {
  return platform::local_data_folder() / kVendorFolder / kRootFolder;
}

std::expected<void, std::string> setup_app(App& app) {
  try {
    // 1.
    const fs::path root = data_root();
    std::error_code error;
    fs::create_directories(root, error);
    if (error) {
      return std::unexpected(
          file_failure_sentence(error, "dossier de données", root, "relancez KUV POS"));
    }
    // 2 and 3. The lock stays with the open file: it is released when the process ends.
    std::optional<platform::LockResult> taken;
    try {
      taken = platform::lock_exclusive(root / kProfilesLockFile);
    } catch (const std::system_error& e) {
      return std::unexpected(
          file_failure_sentence(e.code(), "dossier de données", root, "relancez KUV POS"));
    }
    platform::LockResult& lock = *taken;
    if (lock.outcome != platform::LockOutcome::kLocked) return std::unexpected(kAlreadyOpen);
    // Everything below the vendor folder is the user's alone, including what earlier versions
    // left readable by others (walked only by the copy that holds the lock).
    platform::make_tree_private(root.parent_path());

    // 4.
    const fs::path folder = unified::open_active_profile(root);

    // 5.
    auto local = std::make_shared<SharedLocal>();
    local->local = Local::open(folder);

    // 6.
    app.state.profiles_lock = std::move(lock.file);
    app.state.service =
        unified::UnifiedService::create(root, std::string(cloud::kBuiltinCloudBaseUrl));
    app.state.local = std::move(local);
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
}

}  // namespace kuv::app
