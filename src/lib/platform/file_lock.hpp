#pragma once
// Exclusive, non-blocking locks on files: the single-writer lock of a shop folder. This is the
// operating-system layer the core sees; another platform supplies its own file beside this one.

#include <filesystem>
#include <string>

namespace kuv::platform {

// An open lock file. Closing it (destruction) releases the lock.
class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(LockFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

 private:
  int fd_ = -1;
};

enum class LockOutcome { kLocked, kHeldElsewhere, kUnsupported };

struct LockResult {
  LockOutcome outcome;
  LockFile file;  // open in both kLocked and kUnsupported
};

// Opens the file for writing (created when missing; its content is never written) and takes an
// exclusive lock without waiting. Any failure other than the two outcomes throws
// std::system_error with the system's error code; callers turn it into a sentence.
LockResult lock_exclusive(const std::filesystem::path& path);

}  // namespace kuv::platform
