#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "database/database.h"
#include "store/month_file.h"

namespace hitloom::store {

// The marks of `property`'s months `first`..`last` (yyyymm), made first for the months that have
// none (one write, once per month), as a store's build reads them.
Result<std::vector<database::MonthMark>> EnsuredMonthMarks(database::Database& db, int64_t property,
                                                           int64_t first, int64_t last);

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
// The store touches only what it writes: a folder per property named by its id, and in it
// `<yyyymm>.month` files and their writers' temporary files. A directory that holds anything
// else at its first level (a home, the system's temporary folder, a folder shared with other
// programs) is refused with one warning and the store is left unused; nothing below a property
// folder but those names is ever removed, and no other folder is walked into.
//
// Thread-safe: builds of different ranges may run at once.
class Store {
 public:
  // Keeps its files under `directory` (made when missing), at most `diskLimit` bytes of them. A
  // limit of 0 turns the store off (said once in the log): every build reads the database.
  Store(std::string directory, uint64_t diskLimit);

  // What Database::GetPageRequests delivers for the same arguments, read from the month files of
  // the range, made or brought up to date from `db` first. When the files cannot be used, reads
  // the database itself.
  Result<void> GetPageRequests(database::Database& db, int64_t property, TimePoint from,
                               TimePoint to, int64_t blockSize,
                               const database::PageRequestsCallback& cb);

 private:
  // The month's file, current for `mark`: the one on disk, brought up to date, or made anew
  // (then `wrote` is set).
  Result<MonthFileHandle> current(database::Database& db, int64_t property,
                                  const database::MonthMark& mark, bool& wrote);
  // Reads the month's entries after `stamp.LastEntry` from `db` and writes them, after `old`'s
  // rows when given, as the file at `path`.
  Result<void> make(database::Database& db, const std::string& path, MonthStamp stamp,
                    const MonthFile* old);
  // Whether the directory is the store's own, looked at on first use (and made when missing);
  // false, with a warning, when it cannot be made or read or holds anything but property folders.
  bool usable();
  // Drops least recently used month files until the directory holds at most the limit, and the
  // temporary files that writers which died left behind.
  void trim();
  // Logs why the files of `folder` are not used, once per folder.
  void warnOnce(const std::string& folder, const Error& error);

  std::string directory_;
  uint64_t diskLimit_;
  std::once_flag checked_;
  bool usable_ = false;  // set once by usable()
  std::mutex trimming_;
  std::mutex warnedMutex_;
  std::set<std::string> warned_;
  std::atomic<bool> trimmedOnce_{false};
};

// A build's reader of the page requests of `db` through `store`.
class Reader final : public database::RequestReader {
 public:
  Reader(Store& store, database::Database& db) : store_(store), db_(db) {}
  Result<void> ReadRequests(int64_t property, TimePoint from, TimePoint to, int64_t blockSize,
                            const database::PageRequestsCallback& cb) override {
    return store_.GetPageRequests(db_, property, from, to, blockSize, cb);
  }

 private:
  Store& store_;
  database::Database& db_;
};

}  // namespace hitloom::store
