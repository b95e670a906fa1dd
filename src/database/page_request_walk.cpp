/*
 * Turns the page requests of a source into batches in which visitors, pages and user agents appear
 * as small walk numbers instead of stored ids. Each batch passes through three steps: new ids get
 * provisional marks, their records are read and numbered in the order the rows arrive, and the
 * marks are then replaced by the final numbers before the callback runs. The id tables and
 * counters live as long as the walk, so a record goes out with the first batch that names it and
 * later batches carry just its number.
 */
#include "database/page_request_walk.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace hitloom::database {

void PageRequestBatch::Clear() {
  Requests.clear();
  UserAgents.clear();
  Visitors.clear();
  Pages.clear();
  Texts.Reset();
}

// Negative ids become values of at least 2^63 when cast, so in the hash map they can't collide
// with ids of the direct table. Id 5000 goes to slot 904 of page 1.
void IdNumbers::Set(long long id, uint32_t number) {
  if (id < 0 || id >= kDirectLimit) {
    others_.Put(uint64_t(id), number);
    return;
  }
  const size_t page = size_t(id) >> kPageBits;
  if (page >= pages_.size()) pages_.resize(page + 1);
  if (!pages_[page]) {
    pages_[page] = std::make_unique<uint32_t[]>(kPageMask + 1);
    // Zero is a valid walk number, so a new page must be filled with kAbsent before Find may read
    // it.
    std::fill_n(pages_[page].get(), kPageMask + 1, kAbsent);
  }
  pages_[page][size_t(id) & kPageMask] = number;
}

uint32_t PageRequestWalk::numberOf(pendingRecords& records, long long id) {
  uint32_t number = records.numbers.Find(id);
  if (number == IdNumbers::kAbsent) {
    // The mark holds the index the id is about to take in `ids`: the third new id gets kPending |
    // 2, and resolve reads ids[2]. The push must therefore follow.
    number = kPending | uint32_t(records.ids.size());
    records.numbers.Set(id, number);
    records.ids.push_back(id);
  }
  return number;
}

// A true result obliges the caller to append the record, which keeps numbers equal to the order of
// delivery across batches. A repeated row finds a final number and is dropped.
bool PageRequestWalk::numberRead(pendingRecords& records, long long id) {
  if (!isPending(records.numbers.Find(id))) return false;
  records.numbers.Set(id, records.next++);
  return true;
}

// The list itself stays filled, because resolve still needs it to translate marks.
void PageRequestWalk::settle(pendingRecords& records) {
  for (long long id : records.ids) {
    if (isPending(records.numbers.Find(id))) records.numbers.Set(id, kUnreadRecord);
  }
}

uint32_t PageRequestWalk::resolve(const pendingRecords& records, uint32_t number) {
  return isPending(number) ? records.numbers.Find(records.ids[number - kPending]) : number;
}

// The statement stops after the id column so that the caller can append its condition. The column
// order must match the indexes the load methods use.
std::string RecordSelect(RecordKind kind, const Engine& engine) {
  switch (kind) {
    case RecordKind::kUserAgents:
      return "SELECT \"id\", \"value\", \"operating_system\", \"operating_system_version\", "
             "\"browser\", \"browser_version\", \"device_type\", \"device_arch\", \"device_bits\" "
             "FROM \"user_agents\" WHERE \"id\"";
    case RecordKind::kVisitors:
      return "SELECT \"id\", \"user_agent\", \"resource_views\", \"address\", " +
             engine.TimeAsText("\"first_seen\"") +
             ", \"country\", \"country_code\", \"region\", \"city\" FROM \"visitors\" WHERE \"id\"";
    case RecordKind::kPages:
      return "SELECT \"id\", \"path\" FROM \"pages\" WHERE \"id\"";
  }
  return "";
}

// At least 1, since a block size of 0 would end the walk at its first read and a negative one
// would turn into a huge size_t.
PageRequestWalk::PageRequestWalk(PageRequestSource& source, int64_t blockSize)
    : source_(source), blockSize_(size_t(std::max<int64_t>(blockSize, 1))) {}

PageRequestWalk::~PageRequestWalk() = default;

Result<void> PageRequestWalk::Run(const PageRequestsCallback& cb) {
  PageRequestBatch batch;
  batch.Requests.reserve(blockSize_);
  for (;;) {
    const size_t read = source_.Next(blockSize_, batch, raw_);
    if (read == 0) return {};
    if (auto delivered = deliver(batch, cb); !delivered) return delivered;
    // A short block is the last. With blocks of 1000, 2500 requests take three reads, while 2000
    // also take three, the last returning 0.
    if (read < blockSize_) return {};
  }
}

// Visitors come in no order, so most look-ups of their numbers miss the cache; fetching a few
// requests ahead overlaps the misses.
void PageRequestWalk::numberRequests(PageRequestBatch& batch) {
  constexpr size_t kAhead = 16;
  const size_t count = batch.Requests.size();
  for (size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) visitors_.numbers.Prefetch(raw_.Visitors[i + kAhead]);
    PageRequest& r = batch.Requests[i];
    r.Visitor = numberOf(visitors_, raw_.Visitors[i]);
    r.Page = numberOf(pages_, raw_.Pages[i]);
  }
  // The source appends, so leftover ids would shift the next batch's ids against its requests.
  raw_.Clear();
}

Result<void> PageRequestWalk::deliver(PageRequestBatch& batch, const PageRequestsCallback& cb) {
  numberRequests(batch);
  loadVisitors(batch);
  // Must follow loadVisitors, whose rows add the user agent ids to be read here.
  loadUserAgents(batch);
  loadPages(batch);
  for (StoredVisitor& v : batch.Visitors) v.UserAgent = resolve(userAgents_, v.UserAgent);
  // With no new visitor or page, the requests already hold final numbers and the pass is skipped.
  if (!visitors_.ids.empty() || !pages_.ids.empty()) {
    for (PageRequest& r : batch.Requests) {
      r.Visitor = resolve(visitors_, r.Visitor);
      r.Page = resolve(pages_, r.Page);
    }
  }
  // Marks are indexes into these lists, so they can be emptied only once everything is resolved.
  for (pendingRecords* records : {&visitors_, &pages_, &userAgents_}) records->ids.clear();
  auto delivered = cb(std::move(batch));
  // The callback may have moved from the batch or left it filled; clearing makes it reusable
  // either way.
  batch.Clear();
  return delivered;
}

void PageRequestWalk::loadUserAgents(PageRequestBatch& batch) {
  const std::vector<long long>& ids = userAgents_.ids;
  source_.Read(RecordKind::kUserAgents, ids, [&](const RecordRow& row) {
    if (!numberRead(userAgents_, row.Int(0))) return;
    batch.UserAgents.push_back(
        StoredUserAgent{row.Int(0), batch.Texts.Copy(row.View(1)), batch.Texts.Copy(row.View(2)),
                        batch.Texts.Copy(row.View(3)), batch.Texts.Copy(row.View(4)),
                        batch.Texts.Copy(row.View(5)), batch.Texts.Copy(row.View(6)),
                        batch.Texts.Copy(row.View(7)), batch.Texts.Copy(row.View(8))});
  });
  settle(userAgents_);
}

void PageRequestWalk::loadVisitors(PageRequestBatch& batch) {
  const std::vector<long long>& ids = visitors_.ids;
  source_.Read(RecordKind::kVisitors, ids, [&](const RecordRow& row) {
    if (!numberRead(visitors_, row.Int(0))) return;
    StoredVisitor v;
    v.ID = row.Int(0);
    // This may grow the user agents' list, but not the visitors' list that Read is going through.
    v.UserAgent = numberOf(userAgents_, row.Int(1));
    v.ResourceViews = row.Int(2);
    v.Address = batch.Texts.Copy(row.View(3));
    // A NULL or unparsable time becomes the default TimePoint.
    v.FirstSeen = row.IsNull(4) ? TimePoint{} : ParseStoredTime(row.View(4)).value_or(TimePoint{});
    v.Country = batch.Texts.Copy(row.View(5));
    v.CountryCode = batch.Texts.Copy(row.View(6));
    v.Region = batch.Texts.Copy(row.View(7));
    v.City = batch.Texts.Copy(row.View(8));
    batch.Visitors.push_back(v);
  });
  settle(visitors_);
}

void PageRequestWalk::loadPages(PageRequestBatch& batch) {
  const std::vector<long long>& ids = pages_.ids;
  source_.Read(RecordKind::kPages, ids, [&](const RecordRow& row) {
    if (!numberRead(pages_, row.Int(0))) return;
    batch.Pages.push_back(StoredPage{row.Int(0), batch.Texts.Copy(row.View(1))});
  });
  settle(pages_);
}

Result<void> WalkPageRequests(PageRequestSource& source, int64_t blockSize,
                              const PageRequestsCallback& cb) {
  return PageRequestWalk(source, blockSize).Run(cb);
}

}  // namespace hitloom::database
