#include "importer/tail.h"

#include <fcntl.h>
#include <fmt/format.h>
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
#include "importer/ledger.h"

namespace hitloom::importer {
namespace {

constexpr size_t kReadSize = 1 << 16;
// A line held back longer than this is passed on unended: the reader skips it as too long anyway.
constexpr size_t kMaxHeldLine = 1 << 20;
// How often a follower looks at the name while a new file waits for the old one's end.
constexpr int kRotationLookMs = 200;

std::string errnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Opens `path` without waiting (a FIFO with no writer would block open) and checks that it is a
// regular file: anything else may never end, or never say it grew.
Result<int> openRegular(const std::string& path, struct stat& st) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(errnoText("cannot open '" + EscapeControlBytes(path) + "'"));
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return Fail(errnoText("cannot stat '" + EscapeControlBytes(path) + "'"));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(fmt::format(
        "'{}' is {}: --follow reads only regular files (pipe anything else into standard input)",
        EscapeControlBytes(path), kindOf(st.st_mode)));
  }
  return fd;
}

// Reads up to `size` bytes at `offset`, fewer only at the end of the file.
Result<std::string> readAt(int fd, off_t offset, size_t size) {
  std::string out(size, '\0');
  size_t have = 0;
  while (have < size) {
    const ssize_t n = pread(fd, out.data() + have, size - have, offset + off_t(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errnoText("cannot read"));
    if (n == 0) break;
    have += size_t(n);
  }
  out.resize(have);
  return out;
}

}  // namespace

Result<std::unique_ptr<Tail>> Tail::OpenFile(const std::string& path, const StartAt& startAt) {
  std::unique_ptr<Tail> t(new Tail());
  t->path_ = path;
  struct stat st;
  auto fd = openRegular(path, st);
  if (!fd) return Fail(fd.error());
  Generation& g = t->current_;
  g.fd = *fd;
  g.dev = st.st_dev;
  g.ino = st.st_ino;
  auto head = readAt(g.fd, 0, kLogHeadBytes);
  if (!head) return Fail(head.error().Wrap("'" + EscapeControlBytes(path) + "'"));
  g.head = std::move(*head);
  auto offset = startAt(g.head);
  if (!offset) return Fail(offset.error());
  g.offset = *offset > 0 && *offset <= st.st_size ? off_t(*offset) : 0;
  t->segments_.push_back(Segment{0, 0, int64_t(g.offset)});
  t->heads_.push_back(g.head);
  t->inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (t->inotify_ >= 0) {
    // A new file under the name: a rotation.
    (void)inotify_add_watch(t->inotify_, directoryOf(path).c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE);
    t->watch(g);
  } else {
    spdlog::debug("no inotify ({}): the log is looked at every {} s", std::strerror(errno),
                  kStatInterval.count());
  }
  if (auto started = t->start(); !started) return Fail(started.error());
  return t;
}

Result<std::unique_ptr<Tail>> Tail::OpenStream(int fd) {
  std::unique_ptr<Tail> t(new Tail());
  t->current_.fd = fd;
  t->ownsFd_ = false;
  t->segments_.push_back(Segment{0, 0, 0});
  t->heads_.emplace_back();
  if (auto started = t->start(); !started) return Fail(started.error());
  return t;
}

void Tail::watch(Generation& g) {
  if (inotify_ < 0) return;
  // The descriptor's own inode, whatever name it has by now.
  const std::string self = "/proc/self/fd/" + std::to_string(g.fd);
  g.watch = inotify_add_watch(inotify_, self.c_str(),
                              IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF);
}

void Tail::close(Generation& g) {
  if (g.watch >= 0) inotify_rm_watch(inotify_, g.watch);
  g.watch = -1;
  if (g.fd >= 0 && (ownsFd_ || !path_.empty())) ::close(g.fd);
  g.fd = -1;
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
    if (text_ >= 0) ::close(text_);
    text_ = -1;
    thread_.join();
  }
  for (int fd : {text_, textWrite_, stopRead_, stopWrite_, inotify_}) {
    if (fd >= 0) ::close(fd);
  }
  close(current_);
  for (Generation& g : waiting_) close(g);
}

void Tail::Stop() {
  if (stopWrite_ >= 0) (void)!write(stopWrite_, "x", 1);
}

Result<void> Tail::Finish() {
  if (thread_.joinable()) thread_.join();
  if (error_) return Fail(*error_);
  return {};
}

std::vector<Tail::Place> Tail::PlacesUpTo(int64_t from, int64_t to) const {
  std::lock_guard lock(placesMu_);
  std::vector<Place> places;
  for (size_t i = 0; i < segments_.size(); ++i) {
    const Segment& s = segments_[i];
    const int64_t end = i + 1 < segments_.size() ? segments_[i + 1].streamStart : INT64_MAX;
    if (s.streamStart > to || end < from || (end == from && i + 1 < segments_.size())) continue;
    int64_t bytes = std::min(to, end) - s.streamStart;
    if (s.fileBytes >= 0) bytes = std::min(bytes, s.fileBytes);
    places.push_back(Place{s.generation, heads_[size_t(s.generation)], s.fileOffset + bytes});
  }
  return places;
}

void Tail::run() {
  // A reader that went away must end this thread with EPIPE, not the process with SIGPIPE.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

  auto followed = path_.empty() ? followStream() : followFile();
  if (!followed) error_ = followed.error();
  ::close(textWrite_);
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
    sent_ += n;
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

void Tail::keepHead(Generation& g, int64_t offset, const char* data, size_t size) {
  const int64_t have = int64_t(g.head.size());
  if (have >= int64_t(kLogHeadBytes) || offset > have || offset + int64_t(size) <= have) return;
  const size_t from = size_t(have - offset);
  g.head.append(data + from, std::min(size - from, kLogHeadBytes - size_t(have)));
  std::lock_guard lock(placesMu_);
  heads_[size_t(g.id)] = g.head;
}

Result<bool> Tail::sameStart() {
  if (current_.head.empty()) return true;
  auto now = readAt(current_.fd, 0, current_.head.size());
  if (!now) return Fail(now.error().Wrap("'" + EscapeControlBytes(path_) + "'"));
  return *now == current_.head;
}

Result<bool> Tail::drain() {
  std::vector<char> buffer(kReadSize);
  for (;;) {
    const bool stream = path_.empty();
    const ssize_t n = stream ? read(current_.fd, buffer.data(), buffer.size())
                             : pread(current_.fd, buffer.data(), buffer.size(), current_.offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n < 0) {
      return Fail(errnoText(stream ? "read failed" : "cannot read '" + path_ + "'"));
    }
    if (n == 0) {
      atEnd_ = true;
      return true;
    }
    // Bytes read from a file whose start changed meanwhile are another log's: the caller
    // reads it again from its start.
    if (!stream) {
      auto same = sameStart();
      if (!same) return Fail(same.error());
      if (!*same) {
        startChanged_ = true;
        return false;
      }
    }
    keepHead(current_, current_.offset, buffer.data(), size_t(n));
    current_.offset += n;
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
    if (!stream) continue;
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
    pollfd fds[2] = {{current_.fd, POLLIN, 0}, {stopRead_, POLLIN, 0}};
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

Result<void> Tail::lookForNewFile() {
  struct stat named;
  if (stat(path_.c_str(), &named) != 0) return {};  // removed, not replaced yet
  auto known = [&](dev_t dev, ino_t ino) {
    if (current_.dev == dev && current_.ino == ino) return true;
    for (const Generation& g : waiting_)
      if (g.dev == dev && g.ino == ino) return true;
    return false;
  };
  if (known(named.st_dev, named.st_ino)) return {};
  struct stat st;
  auto fd = openRegular(path_, st);
  if (!fd) {
    if (errno == ENOENT) return {};  // gone again; the next one is looked for
    return Fail(fd.error().Wrap("the log was replaced"));
  }
  if (known(st.st_dev, st.st_ino)) {
    ::close(*fd);
    return {};
  }
  Generation next;
  next.fd = *fd;
  next.dev = st.st_dev;
  next.ino = st.st_ino;
  next.id = generations_++;
  watch(next);
  if (waiting_.empty()) nextSeen_ = std::chrono::steady_clock::now();
  waiting_.push_back(std::move(next));
  return {};
}

Result<bool> Tail::switchTo(Generation next, std::string_view why) {
  auto ended = endPartialLine();
  if (!ended || !*ended) return ended;
  {
    std::lock_guard lock(placesMu_);
    Segment& last = segments_.back();
    last.fileBytes = int64_t(current_.offset) - last.fileOffset;
    segments_.push_back(Segment{sent_, next.id, 0});
    heads_.resize(size_t(next.id) + 1);
    heads_[size_t(next.id)] = next.head;
  }
  if (next.fd != current_.fd) close(current_);
  current_ = std::move(next);
  atEnd_ = false;
  startChanged_ = false;  // of the file left, when its start changed as it was left
  spdlog::info(" - '{}' {}", EscapeControlBytes(path_), why);
  return true;
}

Result<void> Tail::followFile() {
  bool stopping = false;
  for (;;) {
    auto drained = drain();
    if (!drained) return Fail(drained.error());
    bool truncated = false;
    if (!*drained) {
      if (!startChanged_) return {};  // the reader went away
      startChanged_ = false;
      truncated = true;  // its start changed: truncated and written again
    } else {
      struct stat open;
      if (fstat(current_.fd, &open) != 0) return Fail(errnoText("cannot stat '" + path_ + "'"));
      truncated = open.st_size < current_.offset;  // and not written again yet
    }
    if (truncated) {
      Generation again;
      again.fd = current_.fd;
      again.dev = current_.dev;
      again.ino = current_.ino;
      again.watch = current_.watch;
      again.id = generations_++;
      current_.watch = -1;
      line_.clear();  // the rest of that line went with the old text
      auto switched = switchTo(std::move(again), "was truncated; reading it again from its start");
      if (!switched) return Fail(switched.error());
      if (!*switched) return {};
      continue;
    }
    if (auto looked = lookForNewFile(); !looked) return Fail(looked.error());
    if (!waiting_.empty()) {
      // The old file is done once the new one has data (the server writes there now), or
      // after the grace; on a stop, once it is read to its end.
      struct stat next;
      const bool hasData = fstat(waiting_.front().fd, &next) == 0 && next.st_size > 0;
      if (stopping || hasData || std::chrono::steady_clock::now() - nextSeen_ >= kRotationGrace) {
        // What the server wrote to the old file until it reopened its log comes first.
        auto rest = drain();
        if (!rest) return Fail(rest.error());
        Generation following = std::move(waiting_.front());
        waiting_.pop_front();
        nextSeen_ = std::chrono::steady_clock::now();
        auto switched = switchTo(std::move(following), "was rotated; reading the new file");
        if (!switched) return Fail(switched.error());
        if (!*switched) return {};
        continue;
      }
    }
    if (stopping) return {};
    const int timeoutMs =
        waiting_.empty() ? int(std::chrono::milliseconds(kStatInterval).count()) : kRotationLookMs;
    auto waited = wait(timeoutMs);
    if (!waited) return Fail(waited.error());
    // Stopped: what the files hold now is passed on first.
    if (!*waited) stopping = true;
  }
}

}  // namespace hitloom::importer
