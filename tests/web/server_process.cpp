/*
 * Runs the hitloom server as a child process and watches it from outside: by connecting to its
 * port, by collecting its exit status and by reading the file that holds its standard error. The
 * constructor returns right after the fork, so WaitReady tells when the port is open, and Stop or
 * Wait tell how the process ended. They share pid_, which turns to -1 once the child has been
 * collected; after that no signal is sent, since the number may then belong to another process.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "process.h"

namespace hitloom::testing {

// Binding to port 0 makes the kernel pick a free port, and getsockname reads back which one. The
// socket is closed again so that the server can bind the number.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

ServerProcess::ServerProcess(const std::string& dir, int port,
                             const std::map<std::string, std::string>& env,
                             const std::vector<std::string>& extraArgs)
    : port_(port), dir_(dir) {
  std::vector<std::string> args = {HitloomBinary(), "-v", "server"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // Later writes win: host and port first, then the variables kept from the caller, then HOME,
  // then `env`. A test can thus replace any of them, WEB_HOST included.
  std::map<std::string, std::string> vars = {{"WEB_HOST", "127.0.0.1"},
                                             {"WEB_PORT", std::to_string(port)}};
  for (const char* keep : {"PATH", "TZ", "LANG", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) vars[keep] = v;
  vars["HOME"] = dir;  // no configuration file of the user's
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);

  pid_ = ::fork();
  if (pid_ == 0) {
    // The child leaves with _exit, which skips the exit handlers and the buffered output it
    // inherited from the test process.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    int out = ::open((dir + "/server.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open((dir + "/server.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    // execve wants arrays of pointers that end in a null pointer. They point into `args` and
    // `envStrings`, which were filled before the fork.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ServerProcess::WaitReady(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    // Looked at before each attempt to connect, so a server that refuses its settings ends the
    // wait at once and not at the deadline. The exit status is used up here; a later Wait returns
    // -1.
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    // A new socket for each attempt, because one whose connect failed cannot be relied on for
    // another.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port_));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int ServerProcess::Wait(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A process ended by a signal has no exit status of its own and gives -1, like a timeout.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

int ServerProcess::Stop(int sig, int timeoutMs) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  return Wait(timeoutMs);
}

// Reads the file anew at each call, so it can be polled while the server is still writing.
std::string ServerProcess::Log() const {
  std::ifstream in(dir_ + "/server.err");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace hitloom::testing
