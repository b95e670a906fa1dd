#include "importer/follow.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/escape.h"
#include "importer/batch_writer.h"
#include "importer/importer.h"
#include "importer/parser/parser.h"
#include "importer/tail.h"

namespace hitloom::importer {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kFirstRetry{250};
constexpr std::chrono::milliseconds kLongestRetry{30000};

// A descriptor closed when it goes.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// SIGINT and SIGTERM, blocked while following so that they arrive through a signalfd; the
// former mask comes back at the end. Made before any thread starts, so every thread inherits it.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~StopSignals() {
    if (fd_ >= 0) close(fd_);
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  int fd() const { return fd_; }
  // How many signals arrived since the last call.
  int Take() {
    int count = 0;
    signalfd_siginfo info;
    while (read(fd_, &info, sizeof info) == ssize_t(sizeof info)) ++count;
    return count;
  }

 private:
  sigset_t set_, old_;
  int fd_ = -1;
};

// What the reading thread hands to the committing one; every member but `wake` is guarded by
// `mutex`. The importer's maps live for the whole run, so that a line is kept, and counted on
// its visitor, exactly as one import of the whole log would.
struct Exchange {
  std::mutex mutex;
  std::condition_variable roomMade;
  Importer importer;
  std::deque<Batch> ready;       // full batches not yet taken for a commit
  size_t held = 0;               // batches taken for a commit that did not succeed yet
  bool linesSinceTaken = false;  // lines were added since the last take
  bool done = false;             // the reader ended
  bool abort = false;            // the reader must end now
  Result<void> readResult;
  int64_t linesRead = 0;
  int wake = -1;  // eventfd: the committer has something to look at

  void Wake() const {
    const uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  }
};

// The reading thread: parses lines into the importer and hands full batches out, waiting while
// kMaxWaitingBatches wait for the database.
void readLines(parser::Parser& parser, Exchange& x) {
  parser::Line line;
  Result<void> result;
  for (;;) {
    auto more = parser.Next(line);
    if (!more) {
      result = Fail(more.error().Wrap("Error reading log data"));
      break;
    }
    if (!*more) break;
    bool wake = false;
    std::unique_lock lock(x.mutex);
    if (x.abort) break;
    x.importer.AddLine(line);
    x.linesRead = parser.LinesRead();
    if (!x.linesSinceTaken) x.linesSinceTaken = wake = true;
    if (x.importer.BatchIsFull()) {
      x.roomMade.wait(lock,
                      [&] { return x.abort || x.ready.size() + x.held < kMaxWaitingBatches; });
      if (x.abort) break;
      // The committer may have taken the batch meanwhile.
      if (x.importer.BatchIsFull()) x.ready.push_back(x.importer.TakeBatch());
      if (x.ready.size() >= kCommitBatches) wake = true;
    }
    lock.unlock();
    if (wake) x.Wake();
  }
  std::lock_guard lock(x.mutex);
  x.linesRead = parser.LinesRead();
  x.done = true;
  x.readResult = std::move(result);
  x.Wake();
}

// Lines read but not committed yet: the batches in order, and the visitor changes taken with
// them. Kept until a commit succeeds, so a failed one is tried again with the same rows.
struct Held {
  std::vector<Batch> batches;
  std::vector<std::vector<VisitorChange>> changes;
  size_t entries = 0;

  bool Empty() const { return batches.empty() && changes.empty(); }
  // Takes everything the reader has handed out or holds in its partial batch.
  void TakeFrom(Exchange& x) {
    std::lock_guard lock(x.mutex);
    auto add = [this](Batch&& b) {
      entries += b.entries.size();
      batches.push_back(std::move(b));
    };
    for (Batch& b : x.ready) add(std::move(b));
    x.ready.clear();
    if (Batch partial = x.importer.TakeBatch(); !partial.Empty()) add(std::move(partial));
    if (auto taken = x.importer.TakeVisitorChanges(); !taken.empty()) {
      changes.push_back(std::move(taken));
    }
    x.linesSinceTaken = false;
    x.held = batches.size();
  }
};

// Stores `held` in one transaction; on failure nothing of it is stored and `writer` forgets the
// rows the transaction made.
Result<void> commit(database::Database& db, BatchWriter& writer, const Held& held) {
  auto begun = db.BeginTransaction(
      [] { spdlog::info(" - waiting for another import into this database to finish..."); });
  if (!begun) return Fail(begun.error().Wrap("can't begin transaction"));
  database::Transaction& tx = *begun;
  const BatchWriter::Mark mark = writer.Marked();
  writer.Use(tx);
  auto fail = [&](const Error& error) -> Result<void> {
    (void)tx.Rollback();
    writer.Rewind(mark);
    return Fail(error);
  };
  for (const Batch& batch : held.batches) {
    if (auto added = writer.Add(batch); !added) return fail(added.error());
  }
  for (const auto& changes : held.changes) {
    if (auto changed = writer.ApplyVisitorChanges(changes); !changed) return fail(changed.error());
  }
  if (auto committed = tx.Commit(); !committed) {
    writer.Rewind(mark);
    return Fail(committed.error().Wrap("can't commit transaction"));
  }
  return {};
}

int millisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return int(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

}  // namespace

Result<void> FollowLog(database::Database& db, std::string_view propertyName,
                       const GeolocationSource& geolocation, const FollowOptions& options) {
  auto property = db.GetPropertyByName(propertyName);
  if (!property) {
    return Fail(property.error().Wrap(fmt::format("Error finding property '{}'", propertyName)));
  }
  StopSignals signals;
  if (signals.fd() < 0)
    return Fail(std::string("cannot watch for signals: ") + std::strerror(errno));
  Exchange x;
  x.importer.SetAddressPolicy(options.addresses);
  x.importer.SetTrustedProxies(options.trustedProxies);
  if (auto opened = OpenGeolocation(x.importer, geolocation); !opened) {
    return Fail(opened.error().Wrap("Error opening the geolocation file"));
  }
  OwnedFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return Fail(std::string("cannot make an eventfd: ") + std::strerror(errno));
  x.wake = wake.get();

  auto tail = options.file.empty() ? Tail::OpenStream(STDIN_FILENO) : Tail::OpenFile(options.file);
  if (!tail) return Fail(tail.error().Wrap("Error reading log data"));
  auto parser = parser::Parser::New((*tail)->Fd(), options.format);
  if (!parser) return Fail(parser.error().Wrap("Error creating parser"));

  spdlog::info(" - following {} into '{}' (id = {}), committing every {} ms",
               options.file.empty() ? std::string("standard input")
                                    : "'" + EscapeControlBytes(options.file) + "'",
               property->Name, property->ID, options.commitInterval.count());
  BatchWriter writer(property->ID);
  Held held;
  std::thread reader([&] { readLines(**parser, x); });

  Clock::time_point lastCommit = Clock::now();
  std::optional<Clock::time_point> retryAt;
  std::chrono::milliseconds backoff = kFirstRetry;
  int failures = 0;
  bool stopping = false;
  std::optional<Error> gaveUp;
  for (;;) {
    bool done, linesWait, full;
    {
      std::lock_guard lock(x.mutex);
      done = x.done;
      linesWait = x.linesSinceTaken || !x.ready.empty();
      full = x.ready.size() >= kCommitBatches;
    }
    const bool work = linesWait || !held.Empty();
    const auto now = Clock::now();
    bool due = work && (done || full || now - lastCommit >= options.commitInterval);
    if (retryAt && now < *retryAt) due = false;
    if (due) {
      held.TakeFrom(x);
      if (held.Empty()) {  // only lines that were dropped
        lastCommit = now;
        continue;
      }
      if (auto committed = commit(db, writer, held); committed) {
        spdlog::debug(" - committed {} entries", held.entries);
        if (failures > 0) spdlog::info(" - stored again after {} failed commits", failures);
        held = Held{};
        {
          std::lock_guard lock(x.mutex);
          x.held = 0;
        }
        x.roomMade.notify_all();
        lastCommit = Clock::now();
        retryAt.reset();
        backoff = kFirstRetry;
        failures = 0;
      } else {
        ++failures;
        spdlog::warn(" - cannot store the {} entries read: {}; trying again in {} ms", held.entries,
                     committed.error().message(), backoff.count());
        retryAt = Clock::now() + backoff;
        backoff = std::min(backoff * 2, kLongestRetry);
      }
      continue;
    }
    if (done && !work) break;

    int timeoutMs = -1;
    if (work) timeoutMs = millisUntil(retryAt ? *retryAt : lastCommit + options.commitInterval);
    pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
      gaveUp = Error(std::string("cannot wait: ") + std::strerror(errno));
      break;
    }
    uint64_t count;
    while (read(wake.get(), &count, sizeof count) > 0) {
    }
    if (const int arrived = signals.Take(); arrived > 0) {
      if (!stopping && arrived == 1) {
        stopping = true;
        spdlog::info(" - stopping: storing what was read");
        (*tail)->Stop();
      } else {
        gaveUp = Error(fmt::format("stopped before {} entries read could be stored", held.entries));
        break;
      }
    }
  }

  // The reader ends at the end of the tail's pipe, or at once when aborted; a tail still
  // passing lines on to an aborted reader ends when its pipe is closed, in its destructor.
  (*tail)->Stop();
  {
    std::lock_guard lock(x.mutex);
    x.abort = true;
  }
  x.roomMade.notify_all();
  reader.join();
  if (gaveUp) return Fail(*gaveUp);
  auto followed = (*tail)->Finish();
  if (!x.readResult) return Fail(x.readResult.error());
  if (!followed) return Fail(followed.error().Wrap("Error reading log data"));
  const parser::SkippedLines& skipped = (*parser)->Skipped();
  spdlog::info(" - {} lines read, {} skipped as too long or not in the format", x.linesRead,
               skipped.TooLong + skipped.Unmatched);
  spdlog::info(" - {}", writer.Summary());
  spdlog::info(" - done");
  return {};
}

}  // namespace hitloom::importer
