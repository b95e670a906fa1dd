#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "aggregator/aggregator.h"
#include "base/time.h"
#include "database/traffic.h"

// What every line of a range's log adds up to, by calendar day of the range's zone: the counts
// the import keeps of all requests (browsers, crawlers, tools, errors, downloads), as the
// traffic reports read them. The import counts by quarter hour; a range's days are whole quarter
// hours in every zone, so each quarter hour falls into one day.
namespace hitloom::aggregator {

// The kinds of request and the facets are the stored counts' own (database/traffic.h); a facet's
// key and detail here are as stored, but for a crawler's detail: its category's name, not its id.
using database::Facet;
using database::TrafficKind;
inline constexpr size_t kFacets = size_t(database::kFacets);

// The lines of one day, kind, status and method.
struct KindCount {
  int64_t day = 0;  // the midnight starting the day, seconds since the epoch
  TrafficKind kind = TrafficKind::kBrowserPage;
  int32_t status = 0;
  uint32_t method = 0;  // a text of the Traffic
  int64_t hits = 0;
  int64_t bytes = 0;
};

// The lines of one day under one key and detail of a facet.
struct KeyCount {
  int64_t day = 0;
  uint32_t key = 0, detail = 0;  // texts of the Traffic
  int64_t hits = 0;
  int64_t pages = 0;    // crawlers: page requests among the hits
  int64_t partial = 0;  // downloads: 206 answers among the hits
  int64_t bytes = 0;
  int64_t lastSeen = 0;  // the latest line's time, seconds since the epoch
};

// The counts of one property over one range. Filled by one thread (Add*), then only read.
class Traffic {
 public:
  // Counts over [from, to), days in `zone`.
  Traffic(TimePoint from, TimePoint to, Zone zone);

  // Adds the figures of one stored row, whose quarter hour starts at `bucket`, to the row of its
  // day. A bucket outside [from, to) is ignored.
  void AddCount(TimePoint bucket, TrafficKind kind, int32_t status, std::string_view method,
                int64_t hits, int64_t bytes);
  void AddKeyed(Facet facet, TimePoint bucket, std::string_view key, std::string_view detail,
                int64_t hits, int64_t pages, int64_t partial, int64_t bytes, int64_t lastSeen);
  // Gives back what adding alone needed; call once after the last Add.
  void Finish();

  // Rows in the order they were first added to.
  std::span<const KindCount> Counts() const { return counts_; }
  std::span<const KeyCount> Keyed(Facet facet) const { return keyed_[size_t(facet)]; }
  std::string_view Text(uint32_t id) const { return texts_[id]; }

  size_t MemoryUsage() const;

 private:
  int64_t dayOf(TimePoint bucket);
  uint32_t textId(std::string_view text);

  TimePoint from_, to_;
  Zone zone_;
  int64_t dayStart_ = 0, dayEnd_ = 0, day_ = 0;  // the day last found, [start, end) in seconds
  std::vector<KindCount> counts_;
  std::array<std::vector<KeyCount>, kFacets> keyed_;
  // Looked up by view, so that a row copies a text only the first time it is met.
  struct textHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // A row's key: the day, then (kind, status, method) or (facet, key, detail).
  struct rowKey {
    int64_t day;
    int64_t a;
    uint32_t b, c;
    bool operator==(const rowKey&) const = default;
  };
  struct rowHash {
    size_t operator()(const rowKey& k) const {
      size_t h = std::hash<int64_t>{}(k.day);
      for (uint64_t v : {uint64_t(k.a), uint64_t(k.b), uint64_t(k.c)})
        h ^= v + 0x9E3779B97F4A7C15u + (h << 6) + (h >> 2);
      return h;
    }
  };
  std::vector<std::string> texts_;
  std::unordered_map<std::string, uint32_t, textHash, std::equal_to<>> textIds_;
  std::unordered_map<rowKey, size_t, rowHash> rowOf_;  // a row's key -> its index
};

}  // namespace hitloom::aggregator
