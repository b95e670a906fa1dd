#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/arena.h"
#include "base/error.h"
#include "base/time.h"

namespace hitloom::database {

// The stored records as the writers give them: rows that name each other by stored ids.

struct Property {
  int64_t ID = 0;
  std::string Name;
};

struct UserAgent {
  int64_t ID = 0;
  std::string Value;
  std::string OperatingSystem;
  std::string OperatingSystemVersion;
  std::string Browser;
  std::string BrowserVersion;
  std::string DeviceType;
  std::string DeviceArch;
  std::string DeviceBits;
};

struct Visitor {
  int64_t ID = 0;
  std::string Address;
  int64_t UserAgentID = 0;
  int64_t ResourceViews = 0;
  TimePoint FirstSeen{};
  std::string Country;
  std::string CountryCode;
  std::string Region;
  std::string City;
};

struct RawLogEntry {
  int64_t ID = 0;
  int64_t PropertyID = 0;
  int64_t VisitorID = 0;
  std::optional<TimePoint> Time;
  int64_t Status = 0;
  std::string Method;
  int64_t PageID = 0;
  std::string Query;
  std::string Referrer;
};

// The records of the page-request walk (Database::GetPageRequests): what building sessions reads,
// and nothing else. Texts are views of the batch's own storage.
//
// Records name each other by walk numbers, not by stored ids: the walk numbers the visitors,
// pages and user agents it delivers 0, 1, 2, ... in delivery order (over all its batches), so a
// reader keeps them in plain arrays indexed by number.

// The number of a record the walk could not read (deleted meanwhile, say).
inline constexpr uint32_t kUnreadRecord = UINT32_MAX;

// A stored raw entry with status 200 and method "GET".
struct PageRequest {
  uint32_t Visitor = 0;  // walk number of its StoredVisitor, or kUnreadRecord
  uint32_t Page = 0;     // walk number of its StoredPage, or kUnreadRecord
  TimePoint Time{};
  std::string_view Query{};
  std::string_view Referrer;
};

struct StoredPage {
  int64_t ID = 0;
  std::string_view Path;
};

struct StoredUserAgent {
  int64_t ID = 0;
  std::string_view Value;
  std::string_view OperatingSystem, OperatingSystemVersion, Browser, BrowserVersion, DeviceType,
      DeviceArch, DeviceBits;
};

struct StoredVisitor {
  int64_t ID = 0;
  std::string_view Address;
  uint32_t UserAgent = 0;  // walk number of a StoredUserAgent of this or an earlier batch, or
                           // kUnreadRecord
  int64_t ResourceViews = 0;
  TimePoint FirstSeen{};
  std::string_view Country{}, CountryCode{}, Region{}, City{};
};

// The block size of a batch's texts.
inline constexpr size_t kBatchTextBlock = 256 * 1024;

// One batch: at most the walk's block size of requests in (time, id) order, and the user agents,
// visitors and pages they name that no earlier batch of the walk brought (user agents before the
// visitors that name them), each list in walk-number order: the first visitor of a batch has the
// number following the last visitor of the batch before, and so on.
struct PageRequestBatch {
  std::vector<PageRequest> Requests;
  std::vector<StoredUserAgent> UserAgents;
  std::vector<StoredVisitor> Visitors;
  std::vector<StoredPage> Pages;
  // The bytes the batch's views point into. Blocks never move, so a batch can be moved (to
  // another thread, say) without invalidating its views; Clear keeps the blocks for reuse.
  Arena Texts{kBatchTextBlock};

  // Empties the batch and keeps what it allocated, so refilling it allocates nothing.
  void Clear();
};

// Receives each batch; it may keep the batch (move it away), and may leave another batch in its
// place: the walk clears whatever batch is left and fills it next, reusing its room. Returning an
// error stops the walk with that error.
using PageRequestsCallback = std::function<Result<void>(PageRequestBatch&&)>;

// The marks of one property's calendar month (UTC), for whoever keeps a copy of its entries
// elsewhere: every transaction that stores entries of the month raises Appends, and every one
// that deletes entries raises the Removals of every month. A copy made after reading the marks is
// current for them; when Appends moved, the entries stored since are those with higher ids (writers
// take turns under the writer lock); when Removals moved, it must be made again. A month's marks
// start at random values, so that the marks of another database, or of this one made again, are
// not taken for these.
struct MonthMark {
  int64_t Month = 0;  // yyyymm
  int64_t Appends = 0;
  int64_t Removals = 0;

  bool operator==(const MonthMark&) const = default;
};

// One log's row of the import ledger: how far the log was read into a property. A log is known
// by its first bytes (its text after decompression), so a renamed, rotated or compressed copy
// is the same log; `Head` is their digest and `HeadLength` their count, which grows with a
// log that was shorter than the bytes a digest covers when it was last read. `ReadTo` is the
// count of the log's bytes whose lines are stored: the row is written in the transaction that
// stores them, so it never claims more, or less, than what is in the database.
struct LedgerRow {
  int64_t ID = 0;  // 0 for a row not stored yet
  std::string Head;
  int64_t HeadLength = 0;
  int64_t ReadTo = 0;
};

// The month of a time as yyyymm (UTC), e.g. 202406.
int64_t YearMonthOf(TimePoint t);

// The result of a find-or-create operation: the row's id, and whether this call created it.
struct FoundRow {
  int64_t id = 0;
  bool bnew = false;
};

// Receives one batch of rows. The span is valid only during the call. Returning an error stops
// the walk with that error.
using UserAgentsCallback = std::function<Result<void>(std::span<const UserAgent>)>;

// The rows retention deletes once no row references them: visitors without entries, pages
// without entries, user agents without visitors.
enum class Unused { kVisitors, kPages, kUserAgents };

// Builds the classification fields of a new user agent from its string.
using MakeUserAgent = std::function<UserAgent(std::string_view)>;

}  // namespace hitloom::database
