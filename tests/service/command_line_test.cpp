// The built kuv-cloud program: it refuses to start without its TLS material and says why, and
// it stops cleanly on SIGTERM and SIGINT.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "https_harness.hpp"

extern char** environ;

namespace kuv::cloud::testing {
namespace {

struct Child {
  pid_t pid = -1;
  int stderr_fd = -1;
};

Child start(const std::vector<std::string>& args) {
  std::vector<std::string> all = {KUV_CLOUD_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  Child run;
  int rc = posix_spawn(&run.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn");
  run.stderr_fd = pipe_fds[0];
  return run;
}

// Reads standard error up to a line holding `marker`, or to its end.
std::string read_until(int fd, const std::string& marker) {
  std::string text;
  char buffer[512];
  while (text.find(marker) == std::string::npos) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class CommandLineTest : public ::testing::Test {
 protected:
  std::string cert() { return (dev_certs() / "server.pem").string(); }
  std::string key() { return (dev_certs() / "server.key").string(); }
  std::string data() { return (folder_.path() / "cloud.sqlite3").string(); }

  kuv::testing::TempFolder folder_;
};

TEST_F(CommandLineTest, WithoutItsTlsMaterialItSaysWhyAndExits) {
  std::string empty = (folder_.path() / "vide.pem").string();
  std::ofstream(empty).close();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* reason;
  };
  const Case cases[] = {
      {"no --cert", {"--listen", "127.0.0.1:0", "--key", key(), "--data", data()}, "--cert"},
      {"no --key", {"--listen", "127.0.0.1:0", "--cert", cert(), "--data", data()}, "--key"},
      {"no --data", {"--listen", "127.0.0.1:0", "--cert", cert(), "--key", key()}, "--data"},
      {"no --listen", {"--cert", cert(), "--key", key(), "--data", data()}, "--listen"},
      {"a certificate that does not exist",
       {"--listen", "127.0.0.1:1", "--cert", "/nonexistent/cert.pem", "--key", key(), "--data",
        data()},
       "/nonexistent/cert.pem"},
      {"an empty key file",
       {"--listen", "127.0.0.1:1", "--cert", cert(), "--key", empty, "--data", data()},
       "vide.pem"},
      {"the key given as the certificate",
       {"--listen", "127.0.0.1:1", "--cert", key(), "--key", key(), "--data", data()},
       "TLS"},
      {"a port that is no number",
       {"--listen", "127.0.0.1:https", "--cert", cert(), "--key", key(), "--data", data()},
       "port"},
      {"an option of its own", {"--verbose"}, "--verbose"},
  };
  for (const Case& c : cases) {
    Child run = start(c.args);
    std::string errors = read_until(run.stderr_fd, "\n\n");
    close(run.stderr_fd);
    EXPECT_NE(wait_exit(run.pid), 0) << c.name;
    EXPECT_NE(errors.find(c.reason), std::string::npos) << c.name << ": " << errors;
  }
}

TEST_F(CommandLineTest, ItStopsCleanlyOnTerminationSignals) {
  struct Case {
    const char* name;
    int signal;
  };
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const Case& c : cases) {
    // Port 0: the program takes a free one and tells which on its first line.
    Child run =
        start({"--listen", "127.0.0.1:0", "--cert", cert(), "--key", key(), "--data", data()});
    std::string banner = read_until(run.stderr_fd, "\n");
    std::size_t colon = banner.rfind(':');
    ASSERT_NE(banner.find("écoute"), std::string::npos) << c.name << ": " << banner;
    ASSERT_NE(colon, std::string::npos) << banner;
    int port = std::stoi(banner.substr(colon + 1));
    Reply answered = https_exchange(port, "GET", "/v2/devices", nullptr, "");
    EXPECT_EQ(answered.status, 401) << c.name;

    kill(run.pid, c.signal);
    std::string rest = read_until(run.stderr_fd, "\x04");
    close(run.stderr_fd);
    EXPECT_EQ(wait_exit(run.pid), 0) << c.name << ": " << rest;
    EXPECT_NE(rest.find("GET /v2/devices 401"), std::string::npos) << c.name << ": " << rest;
  }
}

TEST_F(CommandLineTest, APortAlreadyTakenStopsItAtStart) {
  // Another kuv-cloud, and a program that listens without sharing its port.
  Child first =
      start({"--listen", "127.0.0.1:0", "--cert", cert(), "--key", key(), "--data", data()});
  std::string banner = read_until(first.stderr_fd, "\n");
  ASSERT_NE(banner.rfind(':'), std::string::npos) << banner;
  const int taken_by_service = std::stoi(banner.substr(banner.rfind(':') + 1));

  int plain = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(plain, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(plain, 1), 0);
  getsockname(plain, reinterpret_cast<sockaddr*>(&address), &size);
  const int taken_by_other = ntohs(address.sin_port);

  for (int port : {taken_by_service, taken_by_other}) {
    std::string listen = "127.0.0.1:" + std::to_string(port);
    Child second = start({"--listen", listen, "--cert", cert(), "--key", key(), "--data",
                          (folder_.path() / "second.sqlite3").string()});
    std::string errors = read_until(second.stderr_fd, "\n");
    // One that did start is stopped, so that the test fails rather than waits.
    if (errors.find("écoute") != std::string::npos) kill(second.pid, SIGTERM);
    close(second.stderr_fd);
    EXPECT_EQ(wait_exit(second.pid), 1) << listen << ": " << errors;
    EXPECT_NE(errors.find("Le port " + listen + " est déjà utilisé par un autre programme."),
              std::string::npos)
        << errors;
  }
  close(plain);

  // The first one serves on, alone.
  EXPECT_EQ(https_exchange(taken_by_service, "GET", "/v2/devices", nullptr, "").status, 401);
  kill(first.pid, SIGTERM);
  read_until(first.stderr_fd, "\x04");
  close(first.stderr_fd);
  EXPECT_EQ(wait_exit(first.pid), 0);
}

}  // namespace
}  // namespace kuv::cloud::testing
