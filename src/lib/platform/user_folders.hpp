#pragma once
// The user's folders that the desktop program writes in, found the way this desktop names them.
// This is the operating-system layer the program sees; another platform supplies its own file
// beside the POSIX one (its known folders).
//
// Any thread may call them. local_data_folder reads the environment at every call; the desktop's
// user directories are read once per process, by GLib.

#include <filesystem>

namespace kuv::platform {

// The user's local application-data folder: $XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share (the rule of the XDG base directories). Throws std::runtime_error with a French
// sentence when there is no home folder to find it in. Creates nothing.
std::filesystem::path local_data_folder();

// The user's Downloads folder: the one the desktop's user directories name, else ~/Downloads.
// Throws std::runtime_error with a French sentence when neither can be found. Creates nothing.
std::filesystem::path downloads_folder();

}  // namespace kuv::platform
