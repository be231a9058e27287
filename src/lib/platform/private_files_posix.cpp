#include "lib/platform/private_files.hpp"

#include <sys/stat.h>

#include <system_error>

namespace kuv::platform {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateFolder = 0700;
constexpr mode_t kPrivateFile = 0600;

void tighten(const fs::path& path, mode_t wanted) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  // See the header: a mode we may not change is not a reason to stop the program.
  if ((st.st_mode & 0777) != wanted) (void)::chmod(path.c_str(), wanted);
}

}  // namespace

void make_folder_private(const fs::path& folder) {
  tighten(folder, kPrivateFolder);
}

void make_file_private(const fs::path& file) {
  tighten(file, kPrivateFile);
}

void make_tree_private(const fs::path& root) {
  make_folder_private(root);
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  // A folder we cannot list keeps its files as they are; the next start tries again.
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code kind_error;
    if (it->is_symlink(kind_error)) continue;
    if (it->is_directory(kind_error)) {
      make_folder_private(it->path());
    } else if (it->is_regular_file(kind_error)) {
      make_file_private(it->path());
    }
  }
}

}  // namespace kuv::platform
