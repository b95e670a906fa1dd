#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace hitloom::store {

// One file holds one property's page requests of one calendar month (UTC), derived from the
// database so that reports need not read them from it again. Its layout, in month_file.cpp, is read
// in place from a memory map.
inline constexpr uint32_t kMonthFileVersion = 1;

// What a month file was made from: the database's marks of the month at the time, and the
// highest entry id among the rows it holds (0 when none). A reader compares them with the
// database's current marks to tell whether the file is still valid.
struct MonthStamp {
  int64_t Property = 0;
  int64_t Month = 0;  // yyyymm, e.g. 202406 (UTC calendar month), years 1970 to 2200
  int64_t Appends = 0;
  int64_t Removals = 0;
  int64_t LastEntry = 0;

  bool operator==(const MonthStamp&) const = default;
};

// One page request as the file keeps it. The texts are only borrowed for the call that takes it.
struct MonthRow {
  TimePoint Time{};     // must lie inside the stamp's month
  int64_t Visitor = 0;  // stored visitor id
  int64_t Page = 0;     // stored page id
  std::string_view Query{}, Referrer{};
};

// The first and the last-plus-one instant of `yyyymm` in UTC; an invalid-input error for a month
// outside 1970-01 .. 2200-12.
struct MonthSpan {
  TimePoint Begin, End;
};
Result<MonthSpan> MonthOf(int64_t yyyymm);

// The bytes of a month file holding `rows`, in the order given, which is the order they read back.
// An invalid-input error when a row's time lies outside the month or the stamp's month is invalid.
// The buffer's storage is aligned for MonthFile::FromBytes.
Result<std::vector<char>> EncodeMonthFile(const MonthStamp& stamp, std::span<const MonthRow> rows);

// Writes the month file of `rows` to `path` whole or not at all: through a temporary file in the
// same directory (made by mkstemp, so readable by its owner only), flushed to disk, then renamed
// over `path`, so a reader sees the old file or the new one, never a part. Every failure returns an
// error naming the path and the system's reason (resource-exhausted for a full disk or quota) and
// removes the temporary file; the errors of EncodeMonthFile pass through. Safe to call from several
// threads or processes at once; the last rename wins.
Result<void> WriteMonthFile(const std::string& path, const MonthStamp& stamp,
                            std::span<const MonthRow> rows);

// Whether `fileName` has the form of a temporary file WriteMonthFile makes for a destination
// named `destinationName` (both names without folder), so that an owner can remove the ones a
// writer that died left, and nothing else.
bool IsTemporaryNameOf(std::string_view fileName, std::string_view destinationName);

// Recomputes the checksum in the header of `bytes` (nothing when they are shorter than a header),
// so that a test or the fuzz target can alter a file and still reach the checks behind it.
void SealMonthFile(std::span<char> bytes);

// A month file read for use. Every byte is checked once when it is read (size, magic, version,
// checksum, each section's place, every index, offset and time), so the accessors check nothing:
// a row must be below Rows(). Move-only; a moved-from file holds no rows. Const methods may be
// called from several threads at once.
class MonthFile {
 public:
  // Reads the file at `path` whole into memory of its own and checks it, so that whatever
  // happens to the file afterwards (truncated, written over in place) changes nothing read from
  // it. Errors: not-found when there is no file; invalid-input, with a message naming the path
  // and the fault, when it is not a valid month file of this version (empty, truncated, damaged,
  // another version); internal for other system errors (a link in its place among them).
  static Result<MonthFile> Open(const std::string& path);

  // The same checks over bytes in memory, which must stay unchanged while the result is used and
  // start at an 8-byte-aligned address (anything allocated with new or malloc does).
  static Result<MonthFile> FromBytes(std::span<const char> bytes);

  MonthFile(MonthFile&& other) noexcept;
  MonthFile& operator=(MonthFile&& other) noexcept;
  MonthFile(const MonthFile&) = delete;
  MonthFile& operator=(const MonthFile&) = delete;
  ~MonthFile();

  // Frees the file's memory; it then holds no rows.
  void Close() { *this = MonthFile(); }

  const MonthStamp& Stamp() const { return stamp_; }
  size_t Rows() const { return rows_; }
  TimePoint Time(size_t row) const;
  int64_t Visitor(size_t row) const { return visitorIds_[visitorIndex_[row]]; }
  int64_t Page(size_t row) const { return pageIds_[pageIndex_[row]]; }
  std::string_view Query(size_t row) const { return text(queryIds_[row]); }
  std::string_view Referrer(size_t row) const { return text(referrerIds_[row]); }
  // The distinct visitor ids the rows name, ascending.
  std::span<const int64_t> Visitors() const { return {visitorIds_, visitorCount_}; }
  // Bytes of the file.
  size_t Size() const { return size_; }

 private:
  friend class MonthFileHandle;
  MonthFile() = default;
  // The checks of Open and FromBytes, with errors that do not name the file yet.
  static Result<MonthFile> check(std::span<const char> bytes);
  // Reads the `size` bytes of the open file `fd` into memory of its own and checks them.
  static Result<MonthFile> readWhole(int fd, size_t size, const std::string& path);
  std::string_view text(size_t id) const {
    return {textBytes_ + textOffsets_[id], textOffsets_[id + 1] - textOffsets_[id]};
  }
  std::unique_ptr<uint64_t[]> owned_;  // the bytes Open read; null for FromBytes
  size_t size_ = 0;
  MonthStamp stamp_;
  TimePoint begin_{};
  size_t rows_ = 0;
  size_t visitorCount_ = 0;
  const uint32_t* seconds_ = nullptr;
  const uint32_t* nanos_ = nullptr;  // null when every time is a whole second
  const uint32_t* visitorIndex_ = nullptr;
  const uint32_t* pageIndex_ = nullptr;
  const uint32_t* queryIds_ = nullptr;
  const uint32_t* referrerIds_ = nullptr;
  const int64_t* visitorIds_ = nullptr;
  const int64_t* pageIds_ = nullptr;
  const uint32_t* textOffsets_ = nullptr;
  const char* textBytes_ = nullptr;
};

// A month file found on disk, of which only the header has been read and checked yet: what a
// build looks at to choose its months, before it reads each one whole when its turn comes, so
// that a long range never holds all of its months in memory at once. The handle keeps the file
// open, so a new file renamed over the name meanwhile changes nothing; one truncated or written
// over in place is found out when it is read. Move-only.
class MonthFileHandle {
 public:
  // Errors as MonthFile::Open's, for the header and the file's size.
  static Result<MonthFileHandle> Open(const std::string& path);

  MonthFileHandle(MonthFileHandle&& other) noexcept;
  MonthFileHandle& operator=(MonthFileHandle&& other) noexcept;
  MonthFileHandle(const MonthFileHandle&) = delete;
  MonthFileHandle& operator=(const MonthFileHandle&) = delete;
  ~MonthFileHandle();

  const MonthStamp& Stamp() const { return stamp_; }
  const std::string& Path() const { return path_; }

  // The whole file, read and checked as MonthFile::Open does; an invalid-input error when it is
  // no longer the file whose header was read (truncated or written over in place since).
  Result<MonthFile> Read() const;

 private:
  MonthFileHandle() = default;

  int fd_ = -1;
  size_t size_ = 0;
  MonthStamp stamp_;
  std::string path_;
};

}  // namespace hitloom::store
