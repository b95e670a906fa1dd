/*
 * Answers a report request: the route variables give a property and time range, that key gives an
 * aggregator from the cache or a new build, and the report made from it is rendered into the page.
 * mutex_ guards both the aggregator cache and the property list. cleanupCache drops aggregators by
 * age and the property list on each run, so both are loaded again on demand.
 */
#include <fmt/format.h>
#include <httplib.h>
#include <spdlog/spdlog.h>

#include "web/fake.h"
#include "web/server.h"

namespace hitloom::web {

void WebServer::Impl::handlerReport(const httplib::Request& req, httplib::Response& res,
                                    const RouteVars& vars, const reports::ReportInfo& info) {
  // Taken before any work, so the time handed to renderReport also covers building the aggregator.
  const auto start = std::chrono::steady_clock::now();
  auto range = getPropertyAndTimeRange(vars);
  if (!range) {
    reportError(res, 404, "Page not found",
                fmt::format("Error parsing property and time range: {}", range.error().message()));
    return;
  }
  auto agg = getAggregator(*range);
  if (!agg) {
    reportError(res, 404, "Server error",
                fmt::format("Error getting aggregator: {}", agg.error().message()));
    return;
  }
  // The query is cut from the target as sent. For a target ending in "?" the substr starts at its
  // very end, which is valid and gives an empty query.
  size_t q = req.target.find('?');
  reports::Query query = reports::ParseQuery(
      q == std::string::npos ? std::string_view() : std::string_view(req.target).substr(q + 1));
  try {
    auto report = info.Ctor(**agg, query);
    if (!report) {
      reportError(res, 500, "Server error",
                  fmt::format("Error creating report: {}", report.error().message()));
      return;
    }
    auto page = renderReport(vars, **report, start, query);
    if (!page) {
      reportError(res, 500, "Server error",
                  fmt::format("Error rendering report: {}", page.error().message()));
      return;
    }
    // The response is filled only once the whole page exists, so a failed rendering leaves no
    // partial page in it.
    res.status = 200;
    res.set_content(std::move(*page), "text/html; charset=utf-8");
  } catch (const reports::ConsistencyFailure& failure) {
    // An internal inconsistency of the report code abandons this request only.
    spdlog::critical("{}", failure.what());
    res.status = 500;
    res.set_content("Server error", "text/plain; charset=utf-8");
  }
}

Result<std::shared_ptr<const aggregator::Aggregator>> WebServer::Impl::getAggregator(
    const propertyAndTimeRange& key) {
  // Held during a build too, so one range is never built twice at once.
  std::lock_guard lock(mutex_);
  // A hit does not renew utcWhen: an entry ages from its build, however often it is used.
  if (auto it = aggregatorsCache_.find(key); it != aggregatorsCache_.end()) return it->second.agg;
  auto agg = createAggregator(key);
  // Failures are not cached, so the next request for this range tries again.
  if (!agg) return agg;
  // The clock is read after the build, so a long build does not shorten the entry's life.
  aggregatorsCache_[key] = cachedAggregator{*agg, TimePoint(std::chrono::system_clock::now())};
  return agg;
}

Result<std::shared_ptr<const aggregator::Aggregator>> WebServer::Impl::createAggregator(
    const propertyAndTimeRange& key) {
  // Only the lookup's success matters here: an unknown property fails before any entries are read.
  auto property = db_.GetPropertyById(key.propertyId);
  if (!property) return Fail(property.error().Wrap("Error getting property by id"));

  auto agg = std::make_shared<aggregator::Aggregator>(
      key.from, key.to, key.utc ? aggregator::Zone::UTC : aggregator::Zone::Local);
  Result<void> fed;
  if (fake_) {
    fed = feedFakeData(*agg, key.propertyId, key.from, key.to);
  } else {
    fed = db_.GetRawEntries(key.propertyId, key.from, key.to, rowsFetchedAtOnce_,
                            [&agg](std::span<const database::RawLogEntry> batch) -> Result<void> {
                              for (const auto& entry : batch) {
                                // A refused entry is skipped; the others still make the report.
                                if (auto added = agg->AddRecord(entry); !added)
                                  spdlog::debug("error adding record to aggregator: {}",
                                                added.error().message());
                              }
                              return {};
                            });
  }
  // The partly filled aggregator is dropped here and never reaches the cache.
  if (!fed) return Fail(fed.error().Wrap("Error getting data"));
  // Runs once all entries are in and before the aggregator is shared as const, after which
  // requests may read it at the same time.
  agg->PostProcess();
  spdlog::debug("aggregator built: property {}, {} sessions", key.propertyId,
                agg->Sessions().size());
  return std::shared_ptr<const aggregator::Aggregator>(std::move(agg));
}

std::vector<database::Property> WebServer::Impl::cachedProperties() {
  std::lock_guard lock(mutex_);
  // Empty also means "not loaded": after a failed query, or with no properties in the database,
  // each call asks again.
  if (propertiesCache_.empty()) {
    auto properties = db_.GetProperties();
    if (!properties) {
      spdlog::error("error getting properties from the database: {}", properties.error().message());
    } else {
      propertiesCache_ = std::move(*properties);
    }
  }
  // The caller gets a copy made under the lock, so a later cleanup cannot change it.
  return propertiesCache_;
}

void WebServer::Impl::cleanupCache() { cleanupCache(TimePoint(std::chrono::system_clock::now())); }

void WebServer::Impl::cleanupCache(TimePoint now) {
  std::lock_guard lock(mutex_);
  // An entry exactly as old as the timeout goes too: with a timeout of 10 minutes at 12:00, one
  // from 11:50 is dropped and one from 11:51 stays.
  const TimePoint threshold = now - cacheTimeout_;
  std::map<propertyAndTimeRange, cachedAggregator> kept;
  for (auto& [key, entry] : aggregatorsCache_)
    if (entry.utcWhen > threshold) kept.emplace(key, entry);
  // Requests still using a dropped aggregator keep it alive through their own shared pointer.
  aggregatorsCache_ = std::move(kept);
  propertiesCache_.clear();
}

}  // namespace hitloom::web
