#pragma once
// Folders and files that are the user's alone: the shop's databases hold its takings, its
// customers' debts and its credentials, and a shared computer must not show them to another
// account. This is the operating-system layer; another platform supplies its own file beside it.

#include <filesystem>

namespace kuv::platform {

// Folders become readable, writable and searchable by their owner only, files readable and
// writable by their owner only. A path that is missing or whose mode cannot be changed (it
// belongs to another account) is left as it is: the program still works with it.
void make_folder_private(const std::filesystem::path& folder);
void make_file_private(const std::filesystem::path& file);

// The folder, and every folder and file below it; symbolic links are not followed.
void make_tree_private(const std::filesystem::path& root);

}  // namespace kuv::platform
