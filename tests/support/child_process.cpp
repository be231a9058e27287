/*
 * Runs a program with its standard input and output joined to two pipes and exchanges text lines
 * with it. The constructor spawns the child and keeps the parent's pipe ends. send_line writes to
 * one, while read_line gathers bytes from the other in buffer_ and cuts them at line ends. A child
 * is ended once, by kill_and_reap or close_and_reap; both go through reap, which clears pid_ so
 * that the destructor neither signals nor waits for it again.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kuv::testing {

IgnoreSigpipe::IgnoreSigpipe() {
  previous_ = std::signal(SIGPIPE, SIG_IGN);
}

IgnoreSigpipe::~IgnoreSigpipe() {
  std::signal(SIGPIPE, previous_);
}

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments,
                           const std::optional<std::filesystem::path>& error_log) {
  int in[2];
  int out[2];
  // O_CLOEXEC keeps these descriptors out of spawned programs; the dup2 actions below make copies
  // without the flag. A stray copy of in[1] in a child would stop it from ever seeing its input
  // end.
  if (pipe2(in, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string log_path = error_log ? error_log->string() : std::string();
  if (error_log) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child must not inherit the test's ignored SIGPIPE.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::string program_text = program.string();
  // argv needs writable char pointers, hence the copies, which must stay alive and unchanged until
  // posix_spawn returns. Arguments {"a", "b"} give {program, "a", "b", nullptr}.
  std::vector<std::string> texts = arguments;
  std::vector<char*> argv{program_text.data()};
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, program_text.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  // posix_spawn returns its error number, so rc is used here and not errno. The child's pipe ends
  // are closed on both paths; while the parent held out[1], read_line could not see the output
  // end.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    pid_ = -1;
    throw std::runtime_error("posix_spawn " + program_text + ": " + std::strerror(rc));
  }
  to_child_ = in[1];
  from_child_ = out[0];
}

ChildProcess::~ChildProcess() {
  if (to_child_ >= 0) ::close(to_child_);
  if (from_child_ >= 0) ::close(from_child_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool ChildProcess::send_line(const std::string& text) {
  const std::string line = text + "\n";
  std::size_t done = 0;
  // A pipe may take only part of a long line, so the loop resumes at done.
  while (done < line.size()) {
    ssize_t n = ::write(to_child_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Buffered lines come first, even past the deadline. One read may bring "a\nb\nc": two calls
    // answer "a" and "b", and "c" waits for its line end.
    std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    // Rounded up, so 0.3 ms left still polls for 1 ms instead of giving up early.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{from_child_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    if (ready == 0) continue;
    char chunk[65536];
    ssize_t n = ::read(from_child_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string ChildProcess::kill_and_reap() {
  ::kill(pid_, SIGKILL);
  return reap();
}

std::string ChildProcess::close_and_reap() {
  ::close(to_child_);
  to_child_ = -1;
  std::string status = reap();
  return status == "exit 0" ? "" : status;
}

std::string ChildProcess::reap() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // SIGKILL gives "", signal 11 gives "signal 11", and an exit with code 3 gives "exit 3".
  if (WIFSIGNALED(status)) {
    return WTERMSIG(status) == SIGKILL ? "" : "signal " + std::to_string(WTERMSIG(status));
  }
  return "exit " + std::to_string(WEXITSTATUS(status));
}

}  // namespace kuv::testing
