#include "web/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace hitloom::web {
namespace {

// The handler may run on any thread at any moment; it only needs the descriptor to write to.
std::atomic<int> routedFd{-1};

extern "C" void onSignal(int sig) {
  int saved = errno;
  int fd = routedFd.load();
  if (fd >= 0) {
    unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

SignalChannel::SignalChannel() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    readFd_ = fds[0];
    writeFd_ = fds[1];
    // A full pipe must never block a signal handler; extra values are not needed anyway.
    ::fcntl(writeFd_, F_SETFL, ::fcntl(writeFd_, F_GETFL) | O_NONBLOCK);
  }
}

SignalChannel::~SignalChannel() {
  int expected = writeFd_;
  routedFd.compare_exchange_strong(expected, -1);
  if (readFd_ >= 0) ::close(readFd_);
  if (writeFd_ >= 0) ::close(writeFd_);
}

void SignalChannel::Put(int signal) {
  unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] ssize_t n = ::write(writeFd_, &byte, 1);
}

int SignalChannel::Wait() {
  unsigned char byte = 0;
  while (true) {
    ssize_t n = ::read(readFd_, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return SIGTERM;  // a broken pipe cannot deliver anything: shut down rather than hang
  }
}

void SignalChannel::Route(std::initializer_list<int> signals) {
  routedFd.store(writeFd_);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : signals) ::sigaction(sig, &action, nullptr);
}

}  // namespace hitloom::web
