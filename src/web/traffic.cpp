#include "web/traffic.h"

#include <future>
#include <optional>
#include <vector>

#include "uaspecs/crawlers.h"

namespace hitloom::web {
namespace {

// "AI crawler (training)" for "ai-crawler"; an id this build does not know stays as stored.
std::string_view categoryName(std::string_view id) {
  if (auto category = uaspecs::CategoryOfId(id)) return uaspecs::CategoryName(*category);
  return id;
}

}  // namespace

Result<std::shared_ptr<const aggregator::Traffic>> ReadTraffic(database::Database& db,
                                                               int64_t property, TimePoint from,
                                                               TimePoint to,
                                                               aggregator::Zone zone) {
  const database::CountRange range{property, from, to};
  // The six reads go to the pool at once: a month's missing paths alone are as many rows as all
  // the other reads, and one after the other the reads took twice as long.
  auto counts = std::async(std::launch::async, [&] { return db.TrafficCounts(range); });
  std::vector<std::future<Result<std::vector<database::KeyedCount>>>> keyed;
  for (int f = 0; f < database::kFacets; ++f) {
    keyed.push_back(std::async(std::launch::async, [&db, range, f] {
      return db.KeyedCountsByBucket(range, database::Facet(f));
    }));
  }
  auto traffic = std::make_shared<aggregator::Traffic>(from, to, zone);
  Result<std::vector<database::TrafficCount>> read = counts.get();
  std::optional<Error> failed;
  if (!read) failed = read.error();
  for (const database::TrafficCount& c : read ? *read : std::vector<database::TrafficCount>{}) {
    traffic->AddCount(database::BucketStart(c.Bucket), c.Kind, int32_t(c.Status), c.Method, c.Hits,
                      c.Bytes);
  }
  for (int f = 0; f < database::kFacets; ++f) {
    const auto facet = database::Facet(f);
    Result<std::vector<database::KeyedCount>> rows = keyed[size_t(f)].get();
    if (!rows) {
      if (!failed) failed = rows.error();
      continue;
    }
    for (const database::KeyedCount& k : *rows) {
      const std::string_view detail =
          facet == database::Facet::kCrawler ? categoryName(k.Detail) : std::string_view(k.Detail);
      traffic->AddKeyed(facet, database::BucketStart(k.Bucket), k.Key, detail, k.Hits, k.Pages,
                        k.Partial, k.Bytes, k.LastSeen);
    }
  }
  if (failed) return Fail(failed->Wrap("reading traffic counts"));
  traffic->Finish();
  return traffic;
}

}  // namespace hitloom::web
