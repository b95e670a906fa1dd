#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace hitloom::importer {

// Follows a growing log, as `tail -F` does, and passes its whole lines on through a pipe: the
// file is read to its end and then whatever is appended. Files are told apart by device and
// inode, not by name: each file that takes the log's name (a rotation: the file renamed or
// removed and a new one made) is opened as soon as it appears and watched for writes, and read
// after the one before, which is read to its end first; the old one's last line is ended there.
// A file is left for the next once the next has data or kRotationGrace has passed, so that lines
// the server writes to the old file until it reopens its log are not lost. However fast
// rotations come, every file that held the name long enough to be opened is read whole, in
// order. A file whose first bytes change (truncated in place and written again, copytruncate)
// is read again from its start, however long it has grown meanwhile. Changes are noticed
// through inotify, with a stat of the path every kStatInterval as the fallback (inotify misses
// changes on network file systems); an idle follower sleeps in poll and uses no CPU. Only
// regular files are followed: a FIFO, a device or a folder, at the start or taking the name
// later, is refused with an error (a stream is followed through OpenStream). Standard input is
// followed too, to its end. The work runs on a thread of its own. Used by one thread, but for
// PlacesUpTo.
class Tail {
 public:
  static constexpr std::chrono::seconds kRotationGrace{5};
  static constexpr std::chrono::seconds kStatInterval{1};

  // Where the text passed on came from, up to a point: one file of the log (a generation, or a
  // stream), its first bytes as far as read (up to kLogHeadBytes) and how many of its bytes the
  // text holds up to there.
  struct Place {
    int64_t generation = 0;  // 0, 1, 2, ... in the order the files were met
    std::string head;
    int64_t offset = 0;
  };

  // Given the first bytes of the file (up to kLogHeadBytes), returns the offset to start at: the
  // end of a line read before, or 0.
  using StartAt = std::function<Result<int64_t>(std::string_view head)>;

  // Follows the regular file at `path`, which must exist and be readable, from the offset
  // `startAt` chooses (beyond the file's end: from its start).
  static Result<std::unique_ptr<Tail>> OpenFile(const std::string& path, const StartAt& startAt);
  // Follows `fd` (standard input, say) until its end; the descriptor stays owned by the caller.
  static Result<std::unique_ptr<Tail>> OpenStream(int fd);

  // Stops the thread if it still runs, without waiting for a reader.
  ~Tail();
  Tail(const Tail&) = delete;
  Tail& operator=(const Tail&) = delete;

  // The descriptor to read the lines from, owned by this object. Only whole lines are written
  // into it, so its end never cuts a line. It ends after Stop, at the end of a followed stream,
  // or when following fails.
  int Fd() const { return text_; }

  // Asks the thread to end: a followed file, and the files that took its name since, are first
  // read to their current ends (a line not yet ended there is left for a later run), a stream
  // ends at once. Returns at once; safe from any thread.
  void Stop();

  // Call once Fd() reached its end: the error that ended the following, if any.
  Result<void> Finish();

  // The files the text between its bytes `from` and `to` (both ends of lines, from <= to) came
  // from, in order, each with its place at `to` or at its own end: what a reader that took the
  // lines up to `to` has read of each. Safe from any thread.
  std::vector<Place> PlacesUpTo(int64_t from, int64_t to) const;

 private:
  // One file of the log, open.
  struct Generation {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t id = 0;
    off_t offset = 0;  // bytes read
    std::string head;  // its first bytes, up to kLogHeadBytes
    int watch = -1;    // inotify watch of its inode
  };
  // A run of the text that came from one generation, from byte `streamStart` of the text.
  struct Segment {
    int64_t streamStart;
    int64_t generation;
    int64_t fileOffset;      // where in the file the run starts
    int64_t fileBytes = -1;  // its bytes from the file once it ended (a line feed may follow)
  };

  Tail() = default;
  Result<void> start();
  void run();
  Result<void> followFile();
  Result<void> followStream();
  // Reads what the current file has now and passes its whole lines on. Returns false when the
  // reader went away or a stop was asked for (a stream), or the file's start changed.
  Result<bool> drain();
  // Whether the current file still begins with the bytes it began with.
  Result<bool> sameStart();
  // Passes `line_` on with a line feed, when it holds the start of a line.
  Result<bool> endPartialLine();
  Result<bool> send(const char* data, size_t size);
  // Waits until a file may have changed, or `timeoutMs` passed; false on a stop.
  Result<bool> wait(int timeoutMs);
  // Opens the file the path names now when it is none of the open ones, for reading after them.
  Result<void> lookForNewFile();
  // The current file ended (rotation, truncation): its last line is ended and `next` follows.
  Result<bool> switchTo(Generation next, std::string_view why);
  void watch(Generation& g);
  void close(Generation& g);
  // Keeps the first bytes of the current file as they are read at `offset`.
  void keepHead(Generation& g, int64_t offset, const char* data, size_t size);

  std::string path_;  // empty when following a stream
  bool ownsFd_ = true;
  Generation current_;
  std::deque<Generation> waiting_;  // files that took the name since, oldest first
  int64_t generations_ = 1;
  std::chrono::steady_clock::time_point nextSeen_{};  // when waiting_.front() was opened
  bool atEnd_ = false;  // a read found the end (of a stream: for good)
  bool startChanged_ = false;  // drain found the current file's start changed
  std::string line_;    // the start of a line whose end has not come yet
  int64_t sent_ = 0;    // bytes of text passed on
  int inotify_ = -1;
  int text_ = -1, textWrite_ = -1, stopRead_ = -1, stopWrite_ = -1;
  std::thread thread_;
  std::optional<Error> error_;  // written by the thread before it ends

  mutable std::mutex placesMu_;
  std::vector<Segment> segments_;   // guarded by placesMu_
  std::vector<std::string> heads_;  // by generation; guarded by placesMu_
};

}  // namespace hitloom::importer
