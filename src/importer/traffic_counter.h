#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/time.h"
#include "database/traffic.h"

namespace hitloom::importer {

// What one line adds to the counts, as the importer read it.
struct CountedLine {
  uint32_t property = 0;  // the run's number of its property (see BatchWriter)
  TimePoint time;
  int64_t status = 0;
  std::string_view method;  // as the parser upper-cased it
  int64_t bytes = 0;
  std::string_view path;  // decoded; empty when the target is no URL
  std::string_view referrer;
  database::TrafficKind kind = database::TrafficKind::kBrowserPage;
  bool page = false;  // the path names a page (no static resource)
  // For crawlers and other tools: the bot's name and category id (uaspecs::NameBot).
  std::string_view botName, botCategory;
};

// Counts of a run's lines on their way to the database: Property holds the run's number of the
// property, which the writer turns into its id.
struct CountBatch {
  std::vector<database::TrafficCount> traffic;
  std::vector<database::KeyedCount> keyed;
  bool Empty() const { return traffic.empty() && keyed.empty(); }
};

// Adds up the lines of an import run into the quarter-hour counts of traffic.h. A bucket stays
// open while lines may still come for it, and is handed out (Take) once the run's newest line is
// more than an hour past it, or when the caller closes every bucket (at the end of a run, or
// before a commit of a followed log). On its way out, each facet of a bucket keeps its most
// frequent keys (at most `keysPerBucket`; ties by key) and folds the others into one kOtherKey
// row; a key kept once stays kept for the run, so late lines of a closed bucket add to it, and
// new keys of it are kept only while there is room. Used by one thread.
class TrafficCounter {
 public:
  // `downloadExtensions`: lower-case extensions without the dot ("zip") that make a 200 or 206
  // answer a download.
  explicit TrafficCounter(std::vector<std::string> downloadExtensions,
                          size_t keysPerBucket = kKeysPerBucket);

  // Counts the line. True when it is the newest so far by a quarter hour, so that an earlier one
  // may have closed.
  bool Count(const CountedLine& line);

  // Appends the counts of the buckets that are closed (every bucket when `all`) to `out`; they
  // are then no longer held.
  void Take(bool all, CountBatch& out);

  // Lines counted so far.
  int64_t Lines() const { return lines_; }

  static constexpr size_t kKeysPerBucket = 100;
  // Bytes of a path or referrer kept as a key (after it is made storable, base/text.h): beyond
  // them, what a client sent is cut.
  static constexpr size_t kMaxKeyBytes = 1024;

 private:
  // The key of a traffic_counts row, without its bucket.
  struct TrafficKey {
    uint32_t property;
    int kind;
    int64_t status;
    std::string_view method;  // a CountedMethod text: static
    bool operator==(const TrafficKey&) const = default;
  };
  struct TrafficKeyHash {
    size_t operator()(const TrafficKey& k) const;
  };
  struct Sums {
    int64_t hits = 0, pages = 0, partial = 0, bytes = 0, lastSeen = 0;
  };
  struct KeyedKeyView {
    std::string_view key, detail;
  };
  struct KeyedKey {
    std::string key, detail;
    bool operator==(const KeyedKey&) const = default;
  };
  // Looks keys up by view, so that a line copies its texts only for a key not seen before.
  struct KeyedKeyHash {
    using is_transparent = void;
    size_t operator()(const KeyedKey& k) const { return (*this)(KeyedKeyView{k.key, k.detail}); }
    size_t operator()(const KeyedKeyView& k) const;
  };
  struct KeyedKeyEqual {
    using is_transparent = void;
    bool operator()(const KeyedKey& a, const KeyedKey& b) const { return a == b; }
    bool operator()(const KeyedKeyView& a, const KeyedKey& b) const {
      return a.key == b.key && a.detail == b.detail;
    }
    bool operator()(const KeyedKey& a, const KeyedKeyView& b) const { return (*this)(b, a); }
  };
  // One property's bucket, open.
  struct Bucket {
    std::unordered_map<TrafficKey, std::pair<int64_t, int64_t>, TrafficKeyHash> traffic;
    std::unordered_map<KeyedKey, Sums, KeyedKeyHash, KeyedKeyEqual> keyed[database::kFacets];
  };
  // The keys a closed bucket's facet kept.
  struct Kept {
    std::unordered_set<KeyedKey, KeyedKeyHash, KeyedKeyEqual> keys;
  };
  using BucketId = std::pair<uint32_t, int64_t>;  // property, bucket
  struct BucketIdHash {
    size_t operator()(const BucketId& b) const {
      return std::hash<int64_t>{}(b.second) ^ (size_t(b.first) * 0x9E3779B97F4A7C15u);
    }
  };

  void addKeyed(Bucket& bucket, database::Facet facet, std::string_view key,
                std::string_view detail, const CountedLine& line);
  // Hands out one bucket's counts, bounding each facet's keys.
  void close(const BucketId& id, Bucket& bucket, CountBatch& out);
  bool isDownload(std::string_view extension) const;

  std::vector<std::string> downloadExtensions_;
  size_t keysPerBucket_;
  std::unordered_map<BucketId, Bucket, BucketIdHash> open_;
  // The bucket of the line before, which the next line is most likely to share.
  BucketId lastId_{};
  Bucket* last_ = nullptr;
  std::unordered_map<BucketId, std::array<Kept, database::kFacets>, BucketIdHash> kept_;
  int64_t newest_ = INT64_MIN;  // the newest line's bucket
  std::string pathText_, referrerText_;  // scratch for storable texts
  int64_t lines_ = 0;
};

// The lower-case extension of the last segment of `path` without its dot ("css"); "" when it
// has none, kOtherKey when it is longer than 10 bytes or holds other than ASCII letters and
// digits (a client chooses it).
std::string FileTypeOf(std::string_view path);

}  // namespace hitloom::importer
