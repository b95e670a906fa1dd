#pragma once

#include <map>
#include <string>
#include <unordered_map>

#include "aggregator/aggregator.h"
#include "base/error.h"
#include "records.h"

namespace hitloom::testing {

// Hands hand-written entries to an Aggregator the way a database walk does: each entry becomes a
// batch of one request, with the user agent, visitor and page it names when no earlier entry
// named them. Entries other than status 200 with method "GET" are skipped, as the walk skips
// them. A visitor is known by its ID (the first record met stands for it), a user agent by its
// record, a page by its path.
class RequestFeed {
 public:
  explicit RequestFeed(aggregator::Aggregator& agg) : agg_(agg) {}

  // The builder's refusal of the entry, if it refused it; an entry without time, visitor or page
  // is refused as the walk never delivers one.
  Result<void> Add(const records::RawLogEntry& entry);

 private:
  aggregator::Aggregator& agg_;
  std::unordered_map<int64_t, uint32_t> visitors_;
  std::map<const records::UserAgent*, uint32_t> agents_;
  std::unordered_map<std::string, uint32_t> pages_;
};

}  // namespace hitloom::testing
