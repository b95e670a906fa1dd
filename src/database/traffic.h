#pragma once

// Traffic counts: what every line of a log adds up to, kept as counts rather than lines.
//
// Imports count every line they read (browsers' page views and resources, crawlers, tools,
// errors, downloads) into buckets of 15 minutes, so that a day in any zone (half-hour and
// quarter-hour offsets included) is a whole number of buckets. The counts are written in the
// transaction that stores the entries of the same lines, so they share the entries' guarantee:
// a line is counted once however often, or in how many pieces, its log is read.
//
// Two tables hold them:
//   traffic_counts  one row per property, bucket, kind, status and method: hits and bytes.
//                   Every counted line is in exactly one row; these are the totals.
//   traffic_keys    one row per property, bucket, facet and key (with a detail): the lines of
//                   one crawler, file type, missing path, failing path or download. Keys chosen
//                   by clients are bounded per bucket and facet: beyond the most frequent ones,
//                   a bucket's other lines are one row keyed kOtherKey.
// Retention (keepDays) deletes buckets before its cut-off; removing a property removes its
// counts with it.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace hitloom::database {

// Seconds per bucket, and the bucket of an instant: seconds since the epoch over 900, rounded
// down (instants before 1970 go to negative buckets).
inline constexpr int64_t kBucketSeconds = 900;
int64_t BucketOf(TimePoint t);
// The first instant of a bucket.
TimePoint BucketStart(int64_t bucket);

// Who made a request. Every line has exactly one kind.
enum class TrafficKind : int {
  kBrowserPage = 0,      // a browser (not on the ignore list) asking for a page
  kBrowserResource = 1,  // a browser asking for a static resource (a path with an extension)
  kCrawler = 2,          // an agent the ignore list drops, named as a crawler or bot
  kOtherTool = 3,        // any other agent the ignore list drops: libraries, scripts, no agent
};
inline constexpr int kTrafficKinds = 4;
// "Browser page", "Browser resource", "Crawler", "Other tool".
std::string_view TrafficKindName(TrafficKind kind);

// The methods kept by name; any other method is counted as kOtherKey.
// GET, HEAD, POST, PUT, DELETE, OPTIONS, PATCH, CONNECT, TRACE, PROPFIND.
std::string_view CountedMethod(std::string_view method);

// A key that stands for the lines of a bucket whose own keys were not kept.
inline constexpr std::string_view kOtherKey = "(other)";

// One row of traffic_counts.
struct TrafficCount {
  int64_t Property = 0;
  int64_t Bucket = 0;
  TrafficKind Kind = TrafficKind::kBrowserPage;
  int64_t Status = 0;  // the HTTP status as logged (0 when the log had none)
  std::string Method;  // CountedMethod of the line's method
  int64_t Hits = 0;    // lines
  int64_t Bytes = 0;   // bytes sent, as logged
  bool operator==(const TrafficCount&) const = default;
};

// What a row of traffic_keys counts. The key and detail of each facet:
enum class Facet : int {
  // Lines of agents that the ignore list drops. Key: the crawler's name (uaspecs::NameBot);
  // detail: its category's id (uaspecs::CategoryId, "ai-crawler"). Pages counts the requests
  // for pages, as a browser's would count.
  kCrawler = 0,
  // Every line. Key: the lower-case extension of the path's last segment without its dot
  // ("css", "php"), "" for a path without one. Pages is unused (0).
  kFileType = 1,
  // Lines answered 404 or 410. Key: the decoded path; detail: the referrer as logged ("" for
  // none), the page that links to the missing one.
  kNotFound = 2,
  // Lines answered 500 to 599. Key: the decoded path; detail: the status ("503").
  kServerError = 3,
  // Lines answered 200 or 206 whose path has one of `[import] downloadExtensions`. Key: the
  // decoded path. Partial counts the 206 answers among the hits.
  kDownload = 4,
};
inline constexpr int kFacets = 5;

// One row of traffic_keys.
struct KeyedCount {
  int64_t Property = 0;
  int64_t Bucket = 0;
  Facet Kind = Facet::kCrawler;
  std::string Key, Detail;
  int64_t Hits = 0;
  int64_t Pages = 0;    // kCrawler: page requests among the hits
  int64_t Partial = 0;  // kDownload: 206 answers among the hits
  int64_t Bytes = 0;
  int64_t LastSeen = 0;  // the latest line's time, seconds since the epoch
  bool operator==(const KeyedCount&) const = default;
};

// What a read of counts covers: one property's buckets that start in [From, To). Report days
// and ranges begin on whole quarter hours in every zone, so no bucket lies across a boundary.
struct CountRange {
  int64_t Property = 0;
  TimePoint From{};
  TimePoint To{};
};

// Reading. All three are Operations of the storage handle (database.h):
//
//   Result<std::vector<TrafficCount>> TrafficCounts(const CountRange& range);
//     The range's traffic_counts rows, ordered by bucket (then kind, status, method). Small: a
//     few dozen rows per bucket at most, so a year is a few hundred thousand. For per-day
//     figures (hits, page views, bytes by kind; hits by status) group them by the day of
//     BucketStart in the report's zone.
//
//   Result<std::vector<TrafficCount>> BrowserPageViews(std::span<const int64_t> properties,
//                                                      std::span<const TimePoint> periods);
//     These properties' browser page views in each period [periods[i], periods[i + 1]) (days
//     of a zone, say; every boundary on a whole quarter hour): one row per property and period
//     with any (Bucket the period's first bucket, Kind kBrowserPage, Status 0, Method "", Hits
//     the views, Bytes their bytes), ordered by property, then period. One query for the
//     overview of all properties.
//
//   Result<std::vector<KeyedCount>> KeyedCountsByBucket(const CountRange& range, Facet facet);
//     The facet's rows in the range, ordered by bucket, then most hits first, then key and
//     detail byte by byte: for daily charts of one facet.
//
//   Result<std::vector<KeyedCount>> KeyedCountTotals(const CountRange& range, Facet facet);
//     The facet's rows summed over the range, one per (Key, Detail), Bucket 0, LastSeen the
//     latest, most hits first (then key and detail byte by byte): for a report's table
//     (crawlers, missing paths with their referrers, downloads).
//     Rows keyed kOtherKey are among them.

// Writing (imports): Operations::AddTrafficCounts(std::span<const TrafficCount>) and
// AddKeyedCounts(std::span<const KeyedCount>) add each row's figures to the stored row of the
// same key (traffic_counts: property, bucket, kind, status, method; traffic_keys: property,
// bucket, facet, key, detail), LastSeen taking the later, or store it. A span must not name one
// key twice.

}  // namespace hitloom::database
