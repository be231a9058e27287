#pragma once
// A program of the build run as a child of the test, fed lines on its standard input and read
// line by line from its standard output, that the test may kill with SIGKILL at any moment.
//
// Writing to a child that was just killed must be an error code, not the end of the test: hold
// an IgnoreSigpipe while children live. One thread at a time uses a ChildProcess.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kuv::testing {

// Ignores SIGPIPE while it lives.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe();
  ~IgnoreSigpipe();
  IgnoreSigpipe(const IgnoreSigpipe&) = delete;
  IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

 private:
  void (*previous_)(int);
};

class ChildProcess {
 public:
  // Starts `program` with `arguments`; its standard error stays the test's, or goes to the end of
  // `error_log` when one is given. Throws std::runtime_error when the program cannot be started.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::optional<std::filesystem::path>& error_log = std::nullopt);
  // Kills and reaps a child still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes `line` and a line end; false when the child is gone.
  bool send_line(const std::string& line);

  // The next complete line, or nothing when the deadline passed or the child's output ended
  // first. A line cut short by a kill is no line.
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline);

  // Kills the child and reaps it; answers "" when SIGKILL is what ended it, else how it ended (a
  // child that died of something else before the kill is a failure of its own).
  std::string kill_and_reap();

  // Closes the child's input and waits for it to leave; answers "" for a clean exit.
  std::string close_and_reap();

 private:
  std::string reap();

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
};

}  // namespace kuv::testing
