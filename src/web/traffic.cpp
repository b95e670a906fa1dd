#include "web/traffic.h"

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
  auto traffic = std::make_shared<aggregator::Traffic>(from, to, zone);
  auto counts = db.TrafficCounts(range);
  if (!counts) return Fail(counts.error().Wrap("reading traffic counts"));
  for (const database::TrafficCount& c : *counts) {
    traffic->AddCount(database::BucketStart(c.Bucket), c.Kind, int32_t(c.Status), c.Method, c.Hits,
                      c.Bytes);
  }
  for (int f = 0; f < database::kFacets; ++f) {
    const auto facet = database::Facet(f);
    auto keyed = db.KeyedCountsByBucket(range, facet);
    if (!keyed) return Fail(keyed.error().Wrap("reading traffic counts"));
    for (const database::KeyedCount& k : *keyed) {
      const std::string_view detail =
          facet == database::Facet::kCrawler ? categoryName(k.Detail) : std::string_view(k.Detail);
      traffic->AddKeyed(facet, database::BucketStart(k.Bucket), k.Key, detail, k.Hits, k.Pages,
                        k.Partial, k.Bytes, k.LastSeen);
    }
  }
  traffic->Finish();
  return traffic;
}

}  // namespace hitloom::web
