#include <glib.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "lib/platform/user_folders.hpp"

namespace kuv::platform {

namespace fs = std::filesystem;

namespace {

const char* const kNoDataFolder = "Dossier de données introuvable.";
const char* const kNoDownloadsFolder = "Dossier Téléchargements introuvable.";

// An absolute path from the environment, or none: a relative value is ignored, as the XDG
// rules ask, since it would depend on the folder the program happened to start in.
std::optional<fs::path> absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<fs::path> home_folder() {
  if (auto home = absolute_env_path("HOME")) return home;
  // GLib falls back to the password database for a process started without HOME.
  const char* home = g_get_home_dir();
  if (home == nullptr || *home == '\0' || !fs::path(home).is_absolute()) return std::nullopt;
  return fs::path(home);
}

std::optional<fs::path> desktop_downloads_folder() {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (folder == nullptr || *folder == '\0' || !fs::path(folder).is_absolute()) return std::nullopt;
  return fs::path(folder);
}

}  // namespace

fs::path local_data_folder() {
  if (auto xdg = absolute_env_path("XDG_DATA_HOME")) return *xdg;
  auto home = home_folder();
  if (!home) throw std::runtime_error(kNoDataFolder);
  return *home / ".local" / "share";
}

fs::path downloads_folder() {
  if (auto folder = desktop_downloads_folder()) return *folder;
  auto home = home_folder();
  if (!home) throw std::runtime_error(kNoDownloadsFolder);
  return *home / "Downloads";
}

}  // namespace kuv::platform
