#pragma once

// A `hitloom server` running in the background for HTTP tests: started on a free loopback port
// over a given database, stopped with a signal.

#include <signal.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace hitloom::testing {

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int FreePort();

class ServerProcess {
 public:
  // Starts `hitloom -v server <extra args>` in `dir` with WEB_HOST=127.0.0.1, WEB_PORT=`port` and
  // `env` on top of a cleaned environment; standard output and error go to files in `dir`.
  ServerProcess(const std::string& dir, int port, const std::map<std::string, std::string>& env,
                const std::vector<std::string>& extraArgs = {});
  ~ServerProcess();  // SIGKILL when still running

  // Waits until the port accepts connections (true) or the process ended (false).
  bool WaitReady(int timeoutMs = 10000);
  // Sends `sig` and waits for the exit; returns the exit status, or -1 on timeout or a kill.
  int Stop(int sig = SIGTERM, int timeoutMs = 20000);
  // Waits for the process to end on its own; the exit status or -1.
  int Wait(int timeoutMs);
  // Everything the process wrote to standard error so far.
  std::string Log() const;
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_;
  std::string dir_;
};

}  // namespace hitloom::testing
