#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"

namespace hitloom::importer {

// Follows a growing log, as `tail -F` does, and passes its whole lines on through a pipe: the
// file is read to its end and then whatever is appended. A rotation (the file renamed or
// removed and a new one made under its name) is followed once the old file is read to its end
// and the new one has data or kRotationGrace has passed, so that lines the server writes to the
// old file until it reopens its log are not lost; the old file's last line is ended there. A
// truncation (copytruncate) is followed by reading the file again from its start. Changes are
// noticed through inotify, with a stat of the path every kStatInterval as the fallback (inotify
// misses changes on network file systems); an idle follower sleeps in poll and uses no CPU.
// Standard input is followed too, to its end. The work runs on a thread of its own. Used by one
// thread.
class Tail {
 public:
  static constexpr std::chrono::seconds kRotationGrace{5};
  static constexpr std::chrono::seconds kStatInterval{1};

  // Follows the file at `path`, which must exist and be readable.
  static Result<std::unique_ptr<Tail>> OpenFile(const std::string& path);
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

  // Asks the thread to end: a followed file is first read to its current end (a line not yet
  // ended there is left for a later run), a stream ends at once. Returns at once; safe from
  // any thread.
  void Stop();

  // Call once Fd() reached its end: the error that ended the following, if any.
  Result<void> Finish();

 private:
  Tail() = default;
  Result<void> start();
  void run();
  Result<void> followFile();
  Result<void> followStream();
  // Reads what `fd_` has now and passes its whole lines on. Returns false when the reader went
  // away or a stop was asked for.
  Result<bool> drain();
  // Passes `line_` on with a line feed, when it holds the start of a line.
  Result<bool> endPartialLine();
  Result<bool> send(const char* data, size_t size);
  // Waits until the file may have changed, or `timeout` (ms) passed; false on a stop.
  Result<bool> wait(int timeoutMs);
  Result<void> watchFile();

  std::string path_;  // empty when following a stream
  int fd_ = -1;       // what is read; owned unless streamFd_
  bool ownsFd_ = true;
  off_t offset_ = 0;    // bytes of fd_ read
  bool atEnd_ = false;  // a read found the end (of a stream: for good)
  std::string line_;    // the start of a line whose end has not come yet
  int inotify_ = -1, fileWatch_ = -1;
  int text_ = -1, textWrite_ = -1, stopRead_ = -1, stopWrite_ = -1;
  std::thread thread_;
  std::optional<Error> error_;  // written by the thread before it ends
};

}  // namespace hitloom::importer
