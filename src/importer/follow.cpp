#include "importer/follow.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/escape.h"
#include "importer/batch_writer.h"
#include "importer/importer.h"
#include "importer/ledger.h"
#include "importer/parser/parser.h"
#include "importer/summary.h"
#include "importer/tail.h"

namespace hitloom::importer {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kFirstRetry{250};
constexpr std::chrono::milliseconds kLongestRetry{30000};
// How long a follower asked to stop (SIGTERM, SIGINT) may go without progress, reading or
// storing, before it ends anyway: a commit that waits for a lock or a server that is away never
// keeps it longer than that.
constexpr std::chrono::milliseconds kStopBound{950};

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

void wakeUp(int eventFd) {
  const uint64_t one = 1;
  (void)!write(eventFd, &one, sizeof one);
}

void drainEvents(int eventFd) {
  uint64_t count;
  while (read(eventFd, &count, sizeof count) > 0) {
  }
}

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
  int64_t consumed = 0;  // bytes of the tail's text whose lines the importer has
  int wake = -1;         // eventfd: the committer has something to look at
};

// Parses lines into the importer and hands full batches out, waiting while kMaxWaitingBatches
// wait for the database, until the end of the input or an abort.
Result<void> readUntilEnd(parser::Parser& parser, Exchange& x) {
  parser::Line line;
  for (;;) {
    auto more = parser.Next(line);
    if (!more) return Fail(more.error().Wrap("Error reading log data"));
    if (!*more) return {};
    bool wake = false;
    std::unique_lock lock(x.mutex);
    if (x.abort) return {};
    x.importer.AddLine(line);
    x.linesRead = parser.LinesRead();
    x.consumed = parser.Consumed();
    if (!x.linesSinceTaken) x.linesSinceTaken = wake = true;
    if (x.importer.BatchIsFull()) {
      x.roomMade.wait(lock,
                      [&] { return x.abort || x.ready.size() + x.held < kMaxWaitingBatches; });
      if (x.abort) return {};
      // The committer may have taken the batch meanwhile.
      if (x.importer.BatchIsFull()) x.ready.push_back(x.importer.TakeBatch());
      if (x.ready.size() >= kCommitBatches) wake = true;
    }
    lock.unlock();
    if (wake) wakeUp(x.wake);
  }
}

// The reading thread: reads, then records how the reading ended for the committer.
void readLines(parser::Parser& parser, Exchange& x) {
  Result<void> result;
  try {
    result = readUntilEnd(parser, x);
  } catch (...) {
    // Out of memory among them: the follower ends with the error instead of aborting.
    result = Fail(CurrentExceptionError().Wrap("Error reading log data"));
  }
  std::lock_guard lock(x.mutex);
  x.linesRead = parser.LinesRead();
  // Lines passed over at the end (unreadable ones) are read all the same.
  if (!x.abort && result) x.consumed = parser.Consumed();
  x.done = true;
  x.readResult = std::move(result);
  wakeUp(x.wake);
}

// Lines read but not committed yet: the batches in order, and the visitor changes taken with
// them. Kept until a commit succeeds, so a failed one is tried again with the same rows.
struct Held {
  std::vector<Batch> batches;
  std::vector<std::vector<VisitorChange>> changes;
  std::vector<std::vector<UnmetVisitor>> unmet;
  size_t entries = 0;
  int64_t to = 0;  // bytes of the tail's text whose lines these are

  bool Empty(int64_t committedTo) const {
    return batches.empty() && changes.empty() && unmet.empty() && to == committedTo;
  }
  // Takes everything the reader has handed out or holds in its partial batch.
  void TakeFrom(Exchange& x) {
    std::lock_guard lock(x.mutex);
    auto add = [this](Batch&& b) {
      entries += b.entries.size();
      batches.push_back(std::move(b));
    };
    for (Batch& b : x.ready) add(std::move(b));
    x.ready.clear();
    // Counts go with the lines they count: the commit holds every quarter hour read so far.
    x.importer.CloseCounts();
    if (Batch partial = x.importer.TakeBatch(); !partial.Empty()) add(std::move(partial));
    if (auto taken = x.importer.TakeVisitorChanges(); !taken.empty()) {
      changes.push_back(std::move(taken));
    }
    if (auto taken = x.importer.TakeUnmetVisitors(); !taken.empty()) {
      unmet.push_back(std::move(taken));
    }
    to = x.consumed;
    x.linesSinceTaken = false;
    x.held = batches.size();
  }
};

// A commit whose outcome is not known: COMMIT was sent, and the answer lost with the
// connection. What it held, so that it can be dropped when the ledger shows it went through.
struct Unsure {
  size_t batches, changes, unmet, entries;
  int64_t to;
  BatchWriter::Mark mark;  // the store before it, for a commit that did not go through
  Tail::Place last;        // where its last log was read to
};

int millisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return int(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

// The committing side of a follower: takes what the reader read, at most every commit
// interval, and stores it with the ledger rows of the logs it came from in one transaction,
// retrying with back-off while the database is away. Runs on a thread of its own, so that the
// main thread answers signals whatever the database does.
class Committer {
 public:
  Committer(database::Database& db, int64_t propertyId, Exchange& x, Tail& tail,
            const FollowOptions& options, LedgerEntry first, int stopFd)
      : db_(db),
        propertyId_(propertyId),
        x_(x),
        tail_(tail),
        options_(options),
        writer_(propertyId),
        committedTo_(0),
        stopFd_(stopFd) {
    logs_.emplace(0, std::move(first));
  }

  // Until the reader ended and everything read is stored, or GiveUp.
  Result<void> Run();
  const BatchWriter& writer() const { return writer_; }
  size_t Waiting() const { return waitingEntries_.load(); }
  // Grows with every piece of a commit done: batches, changes, the commit itself.
  int64_t Progress() const { return progress_.load(); }

 private:
  Result<void> commit();
  LedgerEntry& logOf(int64_t generation) {
    return logs_.try_emplace(generation, LedgerEntry(propertyId_)).first->second;
  }

  database::Database& db_;
  const int64_t propertyId_;
  Exchange& x_;
  Tail& tail_;
  const FollowOptions& options_;
  BatchWriter writer_;
  Held held_;
  int64_t committedTo_;  // bytes of the tail's text whose lines are stored
  std::optional<Unsure> unsure_;
  std::map<int64_t, LedgerEntry> logs_;  // by the tail's generation
  std::atomic<size_t> waitingEntries_{0};
  std::atomic<int64_t> progress_{0};
  int stopFd_;  // eventfd: give up
};

Result<void> Committer::commit() {
  auto begun = db_.BeginTransaction(
      [] { spdlog::info(" - waiting for another import into this database to finish..."); });
  if (!begun) return Fail(begun.error().Wrap("can't begin transaction"));
  database::Transaction& tx = *begun;
  if (unsure_) {
    // The ledger row is written with the lines it covers: it shows whether that commit went
    // through, and its lines must not be stored again (entries would be skipped, but their
    // resource requests counted twice).
    auto found = LedgerEntry::Find(tx, propertyId_, unsure_->last.head);
    if (!found) {
      (void)tx.Rollback();
      return Fail(found.error());
    }
    if (found->Known() && found->ReadTo() >= unsure_->last.offset) {
      spdlog::info(" - the commit whose answer was lost went through; its {} entries stay stored",
                   unsure_->entries);
      held_.batches.erase(held_.batches.begin(),
                          held_.batches.begin() + ptrdiff_t(unsure_->batches));
      held_.changes.erase(held_.changes.begin(),
                          held_.changes.begin() + ptrdiff_t(unsure_->changes));
      held_.unmet.erase(held_.unmet.begin(), held_.unmet.begin() + ptrdiff_t(unsure_->unmet));
      held_.entries -= unsure_->entries;
      committedTo_ = unsure_->to;
    } else {
      writer_.Rewind(unsure_->mark);
    }
    unsure_.reset();
    if (held_.Empty(committedTo_)) return tx.Commit();
  }
  const BatchWriter::Mark mark = writer_.Marked();
  auto fail = [&](const Error& error) -> Result<void> {
    (void)tx.Rollback();
    writer_.Rewind(mark);
    return Fail(error);
  };
  for (const Batch& batch : held_.batches) {
    if (auto added = writer_.Add(tx, batch); !added) return fail(added.error());
  }
  for (const auto& changes : held_.changes) {
    if (auto changed = writer_.ApplyVisitorChanges(tx, changes); !changed) {
      return fail(changed.error());
    }
  }
  for (const auto& unmet : held_.unmet) {
    if (auto added = writer_.AddUnmetVisitors(tx, unmet); !added) return fail(added.error());
  }
  const std::vector<Tail::Place> places = tail_.PlacesUpTo(committedTo_, held_.to);
  for (const Tail::Place& place : places) {
    if (auto recorded = logOf(place.generation).Record(tx, place.head, place.offset); !recorded)
      return fail(recorded.error());
  }
  if (auto committed = tx.Commit(); !committed) {
    // The answer may have been lost after the commit went through: the next attempt looks.
    if (!places.empty() && !places.back().head.empty()) {
      unsure_ = Unsure{held_.batches.size(),
                       held_.changes.size(),
                       held_.unmet.size(),
                       held_.entries,
                       held_.to,
                       mark,
                       places.back()};
    } else {
      writer_.Rewind(mark);
    }
    return Fail(committed.error().Wrap("can't commit transaction"));
  }
  committedTo_ = held_.to;
  ++progress_;
  return {};
}

Result<void> Committer::Run() {
  Clock::time_point lastCommit = Clock::now();
  Clock::time_point retryAt{};  // while a commit failed: when to try again
  bool retrying = false;
  std::chrono::milliseconds backoff = kFirstRetry;
  int failures = 0;
  for (;;) {
    bool done, linesWait, full;
    {
      std::lock_guard lock(x_.mutex);
      done = x_.done;
      linesWait = x_.linesSinceTaken || !x_.ready.empty();
      full = x_.ready.size() >= kCommitBatches;
    }
    const bool work = linesWait || !held_.Empty(committedTo_);
    const auto now = Clock::now();
    bool due = work && (done || full || now - lastCommit >= options_.commitInterval);
    if (retrying && now < retryAt) due = false;
    if (due) {
      held_.TakeFrom(x_);
      waitingEntries_ = held_.entries;
      if (held_.Empty(committedTo_)) {
        lastCommit = now;
        continue;
      }
      if (auto committed = commit(); committed) {
        spdlog::debug(" - committed {} entries", held_.entries);
        if (failures > 0) spdlog::info(" - stored again after {} failed commits", failures);
        const int64_t to = held_.to;
        held_ = Held{};
        held_.to = to;
        waitingEntries_ = 0;
        {
          std::lock_guard lock(x_.mutex);
          x_.held = 0;
        }
        x_.roomMade.notify_all();
        lastCommit = Clock::now();
        retrying = false;
        backoff = kFirstRetry;
        failures = 0;
      } else {
        ++failures;
        spdlog::warn(" - cannot store the {} entries read: {}; trying again in {} ms",
                     held_.entries, committed.error().message(), backoff.count());
        retryAt = Clock::now() + backoff;
        retrying = true;
        backoff = std::min(backoff * 2, kLongestRetry);
      }
      continue;
    }
    if (done && !work) return {};

    int timeoutMs = -1;
    if (work) timeoutMs = millisUntil(retrying ? retryAt : lastCommit + options_.commitInterval);
    pollfd fds[2] = {{x_.wake, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
      return Fail(std::string("cannot wait: ") + std::strerror(errno));
    }
    if (fds[1].revents != 0) {
      return Fail(fmt::format("stopped before {} entries read could be stored", held_.entries));
    }
    drainEvents(x_.wake);
  }
}

// Ends the process when a stop takes longer than it may: whatever the database does, a
// follower asked to stop ends within kStopBound. What it read since its last commit is not
// stored; the ledger shows a later run where to resume.
[[noreturn]] void endNow(size_t waiting) {
  spdlog::error(" - stopping took longer than {} ms: {} entries read were not stored",
                kStopBound.count(), waiting);
  spdlog::default_logger()->flush();
  std::_Exit(1);
}

}  // namespace

Result<void> FollowLog(database::Database& db, std::string_view propertyName,
                       const GeolocationSource& geolocation, const FollowOptions& options) {
  auto property = FindProperty(db, propertyName);
  if (!property) return Fail(property.error());
  StopSignals signals;
  if (signals.fd() < 0)
    return Fail(std::string("cannot watch for signals: ") + std::strerror(errno));
  Exchange x;
  x.importer.SetAddressPolicy(options.addresses);
  x.importer.SetTrustedProxies(options.trustedProxies);
  x.importer.SetRules(options.rules);
  if (auto opened = OpenGeolocation(x.importer, geolocation); !opened) {
    return Fail(opened.error().Wrap("Error opening the geolocation file"));
  }
  OwnedFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  OwnedFd giveUp(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  OwnedFd committerDone(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0 || giveUp.get() < 0 || committerDone.get() < 0)
    return Fail(std::string("cannot make an eventfd: ") + std::strerror(errno));
  x.wake = wake.get();

  // A file read before resumes where the ledger says its lines are stored.
  LedgerEntry first(property->ID);
  auto startAt = [&](std::string_view head) -> Result<int64_t> {
    auto found = LedgerEntry::Find(db, property->ID, head);
    if (!found) return Fail(found.error());
    first = std::move(*found);
    if (options.fromStart) return 0;
    return first.ReadTo();
  };
  auto tail =
      options.file.empty() ? Tail::OpenStream(STDIN_FILENO) : Tail::OpenFile(options.file, startAt);
  if (!tail) return Fail(tail.error().Wrap("Error reading log data"));
  const int64_t startedAt = (*tail)->PlacesUpTo(0, 0).at(0).offset;
  if (startedAt > 0) {
    spdlog::info(" - {} bytes of the log were read before; reading what follows them", startedAt);
    x.importer.CountUnmetVisitors();
  }
  auto parser = parser::Parser::New((*tail)->Fd(), options.format);
  if (!parser) return Fail(parser.error().Wrap("Error creating parser"));

  spdlog::info(" - following {} into '{}' (id = {}), committing every {} ms",
               options.file.empty() ? std::string("standard input")
                                    : "'" + EscapeControlBytes(options.file) + "'",
               property->Name, property->ID, options.commitInterval.count());
  Committer committer(db, property->ID, x, **tail, options, std::move(first), giveUp.get());
  std::thread reader([&] { readLines(**parser, x); });
  Result<void> committed;
  std::thread committing([&] {
    try {
      committed = committer.Run();
    } catch (...) {
      committed = Fail(CurrentExceptionError());
    }
    wakeUp(committerDone.get());
  });

  // After a stop: when to end unless the follower got on meanwhile, and how far it was then.
  std::optional<Clock::time_point> deadline;
  std::pair<int64_t, int64_t> progress;
  auto progressNow = [&] {
    std::lock_guard lock(x.mutex);
    return std::pair(committer.Progress(), x.consumed);
  };
  for (;;) {
    pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {committerDone.get(), POLLIN, 0}};
    const int timeoutMs = deadline ? millisUntil(*deadline) : -1;
    if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
      wakeUp(giveUp.get());
      break;
    }
    if (fds[1].revents != 0) break;
    if (const int arrived = signals.Take(); arrived > 0) {
      if (!deadline && arrived == 1) {
        spdlog::info(" - stopping: storing what was read");
        deadline = Clock::now() + kStopBound;
        progress = progressNow();
        (*tail)->Stop();
      } else {
        // A second signal: nothing more is stored, however well it goes.
        wakeUp(giveUp.get());
        if (!deadline) progress = progressNow();
        deadline = Clock::now() + kStopBound;
      }
    }
    if (deadline && Clock::now() >= *deadline) {
      const auto now = progressNow();
      if (now == progress) endNow(committer.Waiting());
      progress = now;
      deadline = Clock::now() + kStopBound;
    }
  }
  committing.join();

  // The reader ends at the end of the tail's pipe, or at once when aborted; a tail still
  // passing lines on to an aborted reader ends when its pipe is closed, in its destructor.
  (*tail)->Stop();
  {
    std::lock_guard lock(x.mutex);
    x.abort = true;
  }
  x.roomMade.notify_all();
  reader.join();
  if (!committed) return Fail(committed.error());
  auto followed = (*tail)->Finish();
  if (!x.readResult) return Fail(x.readResult.error());
  if (!followed) return Fail(followed.error().Wrap("Error reading log data"));
  spdlog::info(" - {}", committer.writer().Summary());
  spdlog::info(" - {}", SummaryText({
                            .linesRead = x.linesRead,
                            .directives = (*parser)->Directives(),
                            .skipped = (*parser)->Skipped(),
                            .dropped = x.importer.Dropped(),
                            .stored = committer.writer().EntriesStored(),
                            .duplicates = committer.writer().Duplicates(),
                            .format = (*parser)->ChosenFormat().Name(),
                        }));
  spdlog::info(" - done");
  return {};
}

}  // namespace hitloom::importer
