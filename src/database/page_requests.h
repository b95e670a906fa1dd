#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "database/records.h"

namespace hitloom::database {

// What a read of page requests covers: one property's entries with status 200 and method "GET"
// whose time lies in [From, To) and whose id is above AfterEntry.
struct RequestRange {
  int64_t Property = 0;
  TimePoint From{};
  TimePoint To{};
  int64_t AfterEntry = 0;
};

// The stored ids of the requests a source appended to a batch, in the same order. Entries are
// those of the database's own sources; a source that does not know them leaves them empty.
struct RequestIds {
  std::vector<long long> Visitors, Pages, Entries;
  void Clear() {
    Visitors.clear();
    Pages.clear();
    Entries.clear();
  }
};

// The records a page-request walk reads by id.
enum class RecordKind { kUserAgents, kVisitors, kPages };

// One row of a record look-up. Columns, by kind:
//   user agents: id, value, operating system, its version, browser, its version, device type,
//                device architecture, device bits;
//   visitors:    id, user agent id, resource views, address, first seen (as stored-time text,
//                NULL when unknown), country, country code, region, city;
//   pages:       id, path.
class RecordRow {
 public:
  virtual long long Int(int column) const = 0;
  virtual bool IsNull(int column) const = 0;
  // The column's text, valid during the call that hands over the row; empty for NULL.
  virtual std::string_view View(int column) const = 0;

 protected:
  ~RecordRow() = default;
};

using RecordCallback = std::function<void(const RecordRow&)>;

// A read of stored records by id: the user agents, visitors and pages that page requests name.
// The database's sources throw their failures (Operations turns them into errors of their kind).
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // Calls `onRow` with the stored record of each id of `ids` that has one, in any order. The
  // rows of one source see one snapshot.
  virtual void Read(RecordKind kind, std::span<const long long> ids,
                    const RecordCallback& onRow) = 0;
  // Calls `onRow` with every stored record whose id lies in [first, last], in any order: one
  // pass over a run of ids, far cheaper per record than looking each up when most of the run is
  // wanted.
  virtual void ReadRun(RecordKind kind, long long first, long long last,
                       const RecordCallback& onRow) = 0;
};

// A read of the page requests of a RequestRange, in (time, id) order, and of the records they
// name, which see the same snapshot as the requests.
class PageRequestSource : public RecordSource {
 public:
  // Appends up to `max` requests to `batch` (their times, queries and referrers, the texts kept
  // in batch.Texts or in storage that outlives the read) and their stored ids to `ids`. Returns
  // how many it appended: fewer than `max` only at the end of the range.
  virtual size_t Next(size_t max, PageRequestBatch& batch, RequestIds& ids) = 0;
};

// Where a build reads its page requests from: the database itself (Database) or a copy kept of
// it (the store of page requests). One way in, whatever the source.
class RequestReader {
 public:
  virtual ~RequestReader() = default;
  // Calls `cb` with consecutive batches of at most `blockSize` of `property`'s page requests
  // in [from, to), as Database::GetPageRequests describes; returns the first error, the
  // source's or the callback's.
  virtual Result<void> ReadRequests(int64_t property, TimePoint from, TimePoint to,
                                    int64_t blockSize, const PageRequestsCallback& cb) = 0;
};

// Delivers every request of `source` to `cb` in batches of at most `blockSize`, numbered as
// records.h says, each with the records it names that no batch before brought. Returns the
// callback's error; the source's failures are thrown.
Result<void> WalkPageRequests(PageRequestSource& source, int64_t blockSize,
                              const PageRequestsCallback& cb);

}  // namespace hitloom::database
