/*
 * Takes a whole-file flock on a descriptor that LockFile owns, so the lock ends when that
 * descriptor is closed, by destruction or by moving another LockFile over it.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "lib/platform/file_lock.hpp"

namespace kuv::platform {

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

LockResult lock_exclusive(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  // Owned from here on, so the contended and throwing paths below close the descriptor too.
  LockFile file(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {LockOutcome::kLocked, std::move(file)};
  // Saved at once, since a later call may overwrite errno.
  int error = errno;
  if (error == EWOULDBLOCK) return {LockOutcome::kHeldElsewhere, LockFile()};
  if (error == ENOSYS || error == EOPNOTSUPP) return {LockOutcome::kUnsupported, std::move(file)};
  throw std::system_error(error, std::generic_category());
}

}  // namespace kuv::platform
