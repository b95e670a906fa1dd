#include "importer/tail.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/escape.h"

namespace hitloom::importer {
namespace {

constexpr size_t kReadSize = 1 << 16;
// A line held back longer than this is passed on unended: the reader skips it as too long anyway.
constexpr size_t kMaxHeldLine = 1 << 20;

std::string errnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::unique_ptr<Tail>> Tail::OpenFile(const std::string& path) {
  std::unique_ptr<Tail> t(new Tail());
  t->path_ = path;
  t->fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (t->fd_ < 0) return Fail(errnoText("cannot open '" + path + "'"));
  t->inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (t->inotify_ >= 0) {
    // A new file under the name: a rotation.
    (void)inotify_add_watch(t->inotify_, directoryOf(path).c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE);
    if (auto watched = t->watchFile(); !watched) return Fail(watched.error());
  } else {
    spdlog::debug("no inotify ({}): the log is looked at every {} s", std::strerror(errno),
                  kStatInterval.count());
  }
  if (auto started = t->start(); !started) return Fail(started.error());
  return t;
}

Result<std::unique_ptr<Tail>> Tail::OpenStream(int fd) {
  std::unique_ptr<Tail> t(new Tail());
  t->fd_ = fd;
  t->ownsFd_ = false;
  if (auto started = t->start(); !started) return Fail(started.error());
  return t;
}

Result<void> Tail::watchFile() {
  if (inotify_ < 0) return {};
  if (fileWatch_ >= 0) inotify_rm_watch(inotify_, fileWatch_);
  fileWatch_ = inotify_add_watch(inotify_, path_.c_str(),
                                 IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF);
  return {};
}

Result<void> Tail::start() {
  int text[2], stop[2];
  if (pipe2(text, O_CLOEXEC) != 0) return Fail(errnoText("cannot make a pipe"));
  text_ = text[0];
  textWrite_ = text[1];
  if (pipe2(stop, O_CLOEXEC) != 0) return Fail(errnoText("cannot make a pipe"));
  stopRead_ = stop[0];
  stopWrite_ = stop[1];
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return Fail(std::string("cannot start the following thread: ") + e.what());
  }
  return {};
}

Tail::~Tail() {
  if (thread_.joinable()) {
    Stop();
    // A thread waiting for room in the pipe gives up once nobody can read it.
    if (text_ >= 0) close(text_);
    text_ = -1;
    thread_.join();
  }
  for (int fd : {text_, textWrite_, stopRead_, stopWrite_, inotify_}) {
    if (fd >= 0) close(fd);
  }
  if (ownsFd_ && fd_ >= 0) close(fd_);
}

void Tail::Stop() {
  if (stopWrite_ >= 0) (void)!write(stopWrite_, "x", 1);
}

Result<void> Tail::Finish() {
  if (thread_.joinable()) thread_.join();
  if (error_) return Fail(*error_);
  return {};
}

void Tail::run() {
  // A reader that went away must end this thread with EPIPE, not the process with SIGPIPE.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

  auto followed = path_.empty() ? followStream() : followFile();
  if (!followed) error_ = followed.error();
  close(textWrite_);
  textWrite_ = -1;
}

Result<bool> Tail::send(const char* data, size_t size) {
  // A file is read to its end however soon a stop comes, so that its lines are all passed on;
  // a stream may never end, so a stop ends it at once.
  const nfds_t watched = path_.empty() ? 2 : 1;
  while (size > 0) {
    pollfd fds[2] = {{textWrite_, POLLOUT, 0}, {stopRead_, POLLIN, 0}};
    if (poll(fds, watched, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoText("cannot wait for the reader"));
    }
    if (watched == 2 && fds[1].revents != 0) return false;
    const ssize_t n = write(textWrite_, data, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0 && errno == EPIPE) return false;
    if (n < 0) return Fail(errnoText("cannot pass the log on"));
    data += n;
    size -= size_t(n);
  }
  return true;
}

Result<bool> Tail::endPartialLine() {
  if (line_.empty()) return true;
  line_ += '\n';
  auto sent = send(line_.data(), line_.size());
  line_.clear();
  return sent;
}

Result<bool> Tail::drain() {
  std::vector<char> buffer(kReadSize);
  for (;;) {
    const ssize_t n = read(fd_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n < 0) {
      return Fail(errnoText(path_.empty() ? "read failed" : "cannot read '" + path_ + "'"));
    }
    if (n == 0) {
      atEnd_ = true;
      return true;
    }
    offset_ += n;
    const char* data = buffer.data();
    const char* lastLineFeed = static_cast<const char*>(memrchr(data, '\n', size_t(n)));
    if (lastLineFeed == nullptr) {
      line_.append(data, size_t(n));
      if (line_.size() > kMaxHeldLine) {
        auto sent = send(line_.data(), line_.size());
        line_.clear();
        if (!sent || !*sent) return sent;
      }
      continue;
    }
    if (!line_.empty()) {
      auto sent = send(line_.data(), line_.size());
      line_.clear();
      if (!sent || !*sent) return sent;
    }
    const size_t whole = size_t(lastLineFeed - data) + 1;
    auto sent = send(data, whole);
    if (!sent || !*sent) return sent;
    line_.assign(data + whole, size_t(n) - whole);
    if (!path_.empty()) continue;
    return true;  // a stream: wait for more with poll, which also sees a stop
  }
}

Result<bool> Tail::wait(int timeoutMs) {
  pollfd fds[2] = {{stopRead_, POLLIN, 0}, {inotify_, POLLIN, 0}};
  const int count = inotify_ >= 0 ? 2 : 1;
  if (poll(fds, nfds_t(count), timeoutMs) < 0 && errno != EINTR) {
    return Fail(errnoText("cannot wait for the log"));
  }
  if (fds[0].revents != 0) return false;
  if (count == 2 && fds[1].revents != 0) {
    // What changed is looked up with stat; the events only wake us.
    alignas(inotify_event) char events[4096];
    while (read(inotify_, events, sizeof events) > 0) {
    }
  }
  return true;
}

Result<void> Tail::followStream() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopRead_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoText("cannot wait for input"));
    }
    if (fds[1].revents != 0) return {};
    auto drained = drain();
    if (!drained) return Fail(drained.error());
    if (!*drained) return {};
    if (atEnd_) {
      // The stream ended: its last line is whole.
      auto ended = endPartialLine();
      if (!ended) return Fail(ended.error());
      return {};
    }
  }
}

Result<void> Tail::followFile() {
  // When a new file under the name was first seen; a zero time point while there is none.
  std::chrono::steady_clock::time_point rotationSeen{};
  const auto noRotation = std::chrono::steady_clock::time_point{};
  for (;;) {
    auto drained = drain();
    if (!drained) return Fail(drained.error());
    if (!*drained) return {};

    struct stat open, named;
    if (fstat(fd_, &open) != 0) return Fail(errnoText("cannot stat '" + path_ + "'"));
    if (open.st_size < offset_) {
      spdlog::info(" - '{}' was truncated; reading it again from its start",
                   EscapeControlBytes(path_));
      auto ended = endPartialLine();
      if (!ended) return Fail(ended.error());
      if (!*ended) return {};
      if (lseek(fd_, 0, SEEK_SET) < 0) return Fail(errnoText("cannot seek '" + path_ + "'"));
      offset_ = 0;
      continue;
    }
    const bool replaced = stat(path_.c_str(), &named) == 0 &&
                          (named.st_ino != open.st_ino || named.st_dev != open.st_dev);
    if (!replaced) {
      rotationSeen = noRotation;
    } else {
      const auto now = std::chrono::steady_clock::now();
      if (rotationSeen == noRotation) rotationSeen = now;
      if (named.st_size > 0 || now - rotationSeen >= kRotationGrace) {
        const int next = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (next >= 0) {
          // What the server wrote to the old file until it reopened its log comes first.
          auto rest = drain();
          if (rest && *rest) rest = endPartialLine();
          if (!rest || !*rest) {
            close(next);
            if (!rest) return Fail(rest.error());
            return {};
          }
          close(fd_);
          fd_ = next;
          offset_ = 0;
          rotationSeen = noRotation;
          if (auto watched = watchFile(); !watched) return Fail(watched.error());
          spdlog::info(" - '{}' was rotated; reading the new file", EscapeControlBytes(path_));
          continue;
        }
      }
    }
    int timeoutMs = int(std::chrono::milliseconds(kStatInterval).count());
    if (rotationSeen != noRotation) timeoutMs = std::min(timeoutMs, 200);
    auto waited = wait(timeoutMs);
    if (!waited) return Fail(waited.error());
    if (!*waited) {
      // Stopped: what the file holds now is passed on first.
      auto rest = drain();
      if (!rest) return Fail(rest.error());
      return {};
    }
  }
}

}  // namespace hitloom::importer
