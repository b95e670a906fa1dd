#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/flat_map.h"
#include "database/engine.h"
#include "database/page_requests.h"
#include "database/records.h"

namespace hitloom::database {

// The walk numbers of stored ids. Autoincrement keys are small and dense, so most ids are looked
// up in pages of a direct table, allocated as ids reach them; larger ids go to a hash map.
class IdNumbers {
 public:
  // Find's answer for an id never Set.
  static constexpr uint32_t kAbsent = UINT32_MAX - 1;

  uint32_t Find(long long id) const {
    if (id >= 0 && id < kDirectLimit) {
      const size_t page = size_t(id) >> kPageBits;
      if (page < pages_.size() && pages_[page]) return pages_[page][size_t(id) & kPageMask];
      return kAbsent;
    }
    const uint32_t* number = others_.Find(uint64_t(id));
    return number ? *number : kAbsent;
  }
  void Set(long long id, uint32_t number);
  // Starts loading the place of `id`, for a Find soon after.
  void Prefetch(long long id) const {
    const size_t page = size_t(id) >> kPageBits;
    if (id >= 0 && id < kDirectLimit && page < pages_.size() && pages_[page]) {
      __builtin_prefetch(&pages_[page][size_t(id) & kPageMask]);
    }
  }

 private:
  static constexpr int kPageBits = 12;
  static constexpr size_t kPageMask = (size_t(1) << kPageBits) - 1;
  static constexpr long long kDirectLimit = 1LL << 32;

  std::vector<std::unique_ptr<uint32_t[]>> pages_;
  FlatMap others_;
};

// The walk that session building reads: the page requests an engine's source yields, as walk
// numbers and the two texts sessions need, with the user agents, visitors and pages they name
// read once per walk (each batch brings only those not met before).
class PageRequestWalk {
 public:
  PageRequestWalk(PageRequestSource& source, int64_t blockSize);
  ~PageRequestWalk();

  // Delivers every request of the source to `cb`, a batch at a time. Returns the callback's
  // error; the source's failures are thrown.
  Result<void> Run(const PageRequestsCallback& cb);

 private:
  // A record met before it was read: its id waits in `ids`, and requests carry kPending | place.
  struct pendingRecords {
    IdNumbers numbers;           // every id met: its walk number, kUnreadRecord or pending mark
    std::vector<long long> ids;  // ids met in this batch, not read yet
    uint32_t next = 0;           // the walk number of the next record read
  };
  static constexpr uint32_t kPending = 1u << 31;
  static bool isPending(uint32_t n) { return n >= kPending && n < IdNumbers::kAbsent; }

  // The number a request (or visitor) carries for `id`: the record's walk number when it was read
  // before, a pending mark otherwise.
  static uint32_t numberOf(pendingRecords& records, long long id);
  // Numbers a record just read; false when it was not pending (read already).
  static bool numberRead(pendingRecords& records, long long id);
  // Marks the pending ids no statement returned as unread; empties the pending list.
  static void settle(pendingRecords& records);
  // The final number of a pending mark, after settle.
  static uint32_t resolve(const pendingRecords& records, uint32_t number);

  // Gives the batch's requests their numbers from the raw ids read for them.
  void numberRequests(PageRequestBatch& batch);
  // Reads the records the batch names that no batch before it brought, then hands it over.
  Result<void> deliver(PageRequestBatch& batch, const PageRequestsCallback& cb);
  void loadUserAgents(PageRequestBatch& batch);
  void loadVisitors(PageRequestBatch& batch);
  void loadPages(PageRequestBatch& batch);

  PageRequestSource& source_;
  size_t blockSize_;
  pendingRecords visitors_, pages_, userAgents_;
  RequestIds raw_;  // stored ids of the batch's requests, in order
};

}  // namespace hitloom::database
