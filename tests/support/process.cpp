#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace hitloom::testing {

std::string HitloomBinary() { return HITLOOM_BINARY; }

namespace {

// The milliseconds poll may wait before `deadline`, or -1 (no limit) when there is none.
int pollMillis(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return int(std::max<int64_t>(left.count(), 0));
}

}  // namespace

RunResult RunHitloom(const std::vector<std::string>& args, const RunOptions& options) {
  // A child that exits before reading all its input must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  // Close-on-exec, so that a child started by another thread meanwhile does not keep these
  // pipes open: this child would then never see the end of its input, nor we the end of its
  // output.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  std::vector<std::string> envStrings;
  // The sanitizer settings pass too, so a checked build's child reports where its parent does.
  for (const char* keep :
       {"PATH", "HOME", "TZ", "LANG", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(keep); v && !options.env.contains(keep))
      envStrings.push_back(std::string(keep) + "=" + v);
  for (const auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.timeout.count() > 0) deadline = std::chrono::steady_clock::now() + options.timeout;

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0), dup2(out[1], 1), dup2(err[1], 2);
    // dup2 onto the descriptor itself keeps its close-on-exec flag.
    for (int fd : {0, 1, 2}) fcntl(fd, F_SETFD, 0);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      if (fd > 2) close(fd);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv = {const_cast<char*>(HITLOOM_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(HITLOOM_BINARY, argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]), close(out[1]), close(err[1]);
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (options.input.empty()) close(in[1]), in[1] = -1;

  RunResult result;
  std::string* sinks[2] = {&result.out, &result.err};
  int fds[2] = {out[0], err[0]};
  int open = 2;
  bool killed = false;
  while (open > 0 || in[1] >= 0) {
    pollfd p[3];
    int n = 0;
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) p[n++] = {fds[i], POLLIN, 0};
    if (in[1] >= 0) p[n++] = {in[1], POLLOUT, 0};
    if (poll(p, n, pollMillis(deadline)) == 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (p[i].fd == in[1]) {
        if (!(p[i].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
        ssize_t w = write(in[1], options.input.data() + written, options.input.size() - written);
        if (w > 0) written += size_t(w);
        if (w < 0 || written == options.input.size()) close(in[1]), in[1] = -1;
        continue;
      }
      if (!p[i].revents) continue;
      int which = p[i].fd == fds[0] ? 0 : 1;
      char buf[65536];
      ssize_t r = read(fds[which], buf, sizeof buf);
      if (r > 0) {
        sinks[which]->append(buf, size_t(r));
      } else {
        close(fds[which]), fds[which] = -1, --open;
      }
    }
  }
  for (int fd : {in[1], fds[0], fds[1]})
    if (fd >= 0) close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (killed) result.err += "\n[killed after " + std::to_string(options.timeout.count()) + " ms]\n";
  return result;
}

}  // namespace hitloom::testing
