#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "database/database.h"
#include "store/month_file.h"

namespace hitloom::store {

// A local copy of the page requests of each property and month, kept in month files beside the
// database so that a build reads them from memory-mapped columns instead of from the database.
// Only a cache: the database stays the source of truth, and whatever goes wrong with the files
// (damage, another version, a full disk, a directory that cannot be written) sends the build to
// the database, with one warning in the log, never a wrong figure.
//
// A month's file is made on first use and is current for the month's marks it was made after
// (database::MonthMark): when an import stored entries of the month since, only those are read
// and the file is written again; when anything was deleted, it is made again. Files are replaced
// whole by rename, so several servers may share a directory and readers never see a part of one.
// The directory's month files are kept under a limit of bytes, least recently used dropped first.
//
// Thread-safe: builds of different ranges may run at once.
class Store {
 public:
  // Keeps its files under `directory` (made when missing), at most `diskLimit` bytes of them.
  Store(std::string directory, uint64_t diskLimit);

  // What Database::GetPageRequests delivers for the same arguments, read from the month files of
  // the range, made or brought up to date from `db` first. When the files cannot be used, reads
  // the database itself.
  Result<void> GetPageRequests(database::Database& db, int64_t property, TimePoint from,
                               TimePoint to, int64_t blockSize,
                               const database::PageRequestsCallback& cb);

 private:
  // The marks of the months first..last, made first for the months that have none.
  Result<std::vector<database::MonthMark>> monthMarks(database::Database& db, int64_t property,
                                                      int64_t first, int64_t last);
  // The month's file, current for `mark`: the one on disk, brought up to date, or made anew
  // (then `wrote` is set).
  Result<MonthFile> current(database::Database& db, int64_t property,
                            const database::MonthMark& mark, bool& wrote);
  // Reads the month's entries after `stamp.LastEntry` from `db` and writes them, after `old`'s
  // rows when given, as the file at `path`.
  Result<void> make(database::Database& db, const std::string& path, MonthStamp stamp,
                    const MonthFile* old);
  // Drops least recently used month files until the directory holds at most the limit.
  void trim();
  // Logs why the files are not used, once per store.
  void warnOnce(const Error& error);

  std::string directory_;
  uint64_t diskLimit_;
  std::mutex trimming_;
  std::atomic<bool> warned_{false};
  std::atomic<bool> trimmedOnce_{false};
};

}  // namespace hitloom::store
