#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace hitloom::testing {

std::string HitloomBinary() { return HITLOOM_BINARY; }

RunResult RunHitloom(const std::vector<std::string>& args, const RunOptions& options) {
  // A child that exits before reading all its input must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe failed");
  std::vector<std::string> envStrings;
  // The sanitizer settings pass too, so a checked build's child reports where its parent does.
  for (const char* keep :
       {"PATH", "HOME", "TZ", "LANG", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(keep); v && !options.env.contains(keep))
      envStrings.push_back(std::string(keep) + "=" + v);
  for (const auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0), dup2(out[1], 1), dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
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
  while (open > 0 || in[1] >= 0) {
    pollfd p[3];
    int n = 0;
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) p[n++] = {fds[i], POLLIN, 0};
    if (in[1] >= 0) p[n++] = {in[1], POLLOUT, 0};
    poll(p, n, -1);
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
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace hitloom::testing
