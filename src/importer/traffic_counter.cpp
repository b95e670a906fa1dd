#include "importer/traffic_counter.h"

#include <algorithm>
#include <tuple>

#include "base/text.h"

namespace hitloom::importer {
namespace {

using database::Facet;
using database::kOtherKey;

// Buckets stay open this many quarter hours behind the newest line: logs are written in the
// order requests end, so a slow request's line comes a little after later ones.
constexpr int64_t kOpenBuckets = 4;
// How long the keys a closed bucket kept are remembered, in buckets (two days): a line later
// than that, rare in one log, may bring its bucket up to another kKeysPerBucket keys. Without
// a horizon a follower that runs for months would hold every bucket's keys it ever closed.
constexpr int64_t kKeptBuckets = 2 * 24 * 4;

// Extensions longer than this are no file type but a client's text.
constexpr size_t kMaxExtension = 10;

std::string_view cut(std::string_view text, size_t most) {
  if (text.size() <= most) return text;
  size_t n = most;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n > 0 ? n : most);
}

size_t mix(size_t h, size_t v) { return h ^ (v + 0x9E3779B97F4A7C15u + (h << 6) + (h >> 2)); }

}  // namespace

std::string FileTypeOf(std::string_view path) {
  std::string_view last = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string_view extension = last.substr(dot + 1);
  if (extension.size() > kMaxExtension) return std::string(kOtherKey);
  std::string out;
  for (char c : extension) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9')) return std::string(kOtherKey);
    out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  return out;
}

size_t TrafficCounter::TrafficKeyHash::operator()(const TrafficKey& k) const {
  size_t h = std::hash<uint32_t>{}(k.property);
  h = mix(h, size_t(k.kind));
  h = mix(h, std::hash<int64_t>{}(k.status));
  return mix(h, std::hash<std::string_view>{}(k.method));
}

size_t TrafficCounter::KeyedKeyHash::operator()(const KeyedKeyView& k) const {
  return mix(std::hash<std::string_view>{}(k.key), std::hash<std::string_view>{}(k.detail));
}

TrafficCounter::TrafficCounter(std::vector<std::string> downloadExtensions, size_t keysPerBucket)
    : downloadExtensions_(std::move(downloadExtensions)), keysPerBucket_(keysPerBucket) {}

bool TrafficCounter::isDownload(std::string_view extension) const {
  if (extension.empty()) return false;
  return std::find(downloadExtensions_.begin(), downloadExtensions_.end(), extension) !=
         downloadExtensions_.end();
}

bool TrafficCounter::Count(const CountedLine& line) {
  ++lines_;
  const int64_t b = database::BucketOf(line.time);
  const bool newer = b > newest_;
  newest_ = std::max(newest_, b);
  const BucketId id{line.property, b};
  if (last_ == nullptr || lastId_ != id) {
    last_ = &open_[id];
    lastId_ = id;
  }
  Bucket& bucket = *last_;

  // A status is three digits; anything else in the field is no status at all.
  const int64_t status = line.status >= 0 && line.status <= 999 ? line.status : 0;
  const int64_t bytes = std::max<int64_t>(0, line.bytes);
  auto& total = bucket.traffic[TrafficKey{line.property, int(line.kind), status,
                                          database::CountedMethod(line.method)}];
  total.first += 1;
  total.second += bytes;

  const std::string fileType = FileTypeOf(line.path);
  addKeyed(bucket, Facet::kFileType, fileType, "", line);
  if (line.kind == database::TrafficKind::kCrawler ||
      line.kind == database::TrafficKind::kOtherTool) {
    addKeyed(bucket, Facet::kCrawler, line.botName, line.botCategory, line);
  }
  // Paths and referrers are keys as they are stored elsewhere: valid UTF-8 with control
  // characters made visible, and cut.
  auto storable = [](std::string_view text, std::string& scratch) {
    return cut(StorableText(text, scratch), kMaxKeyBytes);
  };
  if (status == 404 || status == 410) {
    addKeyed(bucket, Facet::kNotFound, storable(line.path, pathText_),
             storable(line.referrer, referrerText_), line);
  } else if (status >= 500 && status <= 599) {
    addKeyed(bucket, Facet::kServerError, storable(line.path, pathText_), std::to_string(status),
             line);
  } else if ((status == 200 || status == 206) && isDownload(fileType)) {
    addKeyed(bucket, Facet::kDownload, storable(line.path, pathText_), "", line);
  }
  return newer;
}

void TrafficCounter::addKeyed(Bucket& bucket, Facet facet, std::string_view key,
                              std::string_view detail, const CountedLine& line) {
  auto& counts = bucket.keyed[int(facet)];
  auto it = counts.find(KeyedKeyView{key, detail});
  if (it == counts.end())
    it = counts.emplace(KeyedKey{std::string(key), std::string(detail)}, Sums{}).first;
  Sums& s = it->second;
  s.hits += 1;
  if (facet == Facet::kCrawler && line.page) s.pages += 1;
  if (facet == Facet::kDownload && line.status == 206) s.partial += 1;
  s.bytes += std::max<int64_t>(0, line.bytes);
  const int64_t seconds =
      std::chrono::floor<std::chrono::seconds>(line.time).time_since_epoch().count();
  s.lastSeen = s.hits == 1 ? seconds : std::max(s.lastSeen, seconds);
}

void TrafficCounter::Take(bool all, CountBatch& out) {
  std::vector<BucketId> closing;
  for (const auto& [id, bucket] : open_)
    if (all || id.second < newest_ - kOpenBuckets) closing.push_back(id);
  if (closing.empty()) return;
  last_ = nullptr;
  // In order, so that a run writes the same rows in the same order however it is cut.
  std::sort(closing.begin(), closing.end());
  for (const BucketId& id : closing) {
    auto it = open_.find(id);
    close(id, it->second, out);
    open_.erase(it);
  }
  std::erase_if(kept_,
                [this](const auto& entry) { return entry.first.second < newest_ - kKeptBuckets; });
}

void TrafficCounter::close(const BucketId& id, Bucket& bucket, CountBatch& out) {
  const size_t firstTraffic = out.traffic.size();
  for (const auto& [key, sums] : bucket.traffic) {
    out.traffic.push_back(database::TrafficCount{id.first, id.second,
                                                 database::TrafficKind(key.kind), key.status,
                                                 std::string(key.method), sums.first, sums.second});
  }
  std::sort(out.traffic.begin() + ptrdiff_t(firstTraffic), out.traffic.end(),
            [](const auto& a, const auto& b) {
              return std::tie(a.Kind, a.Status, a.Method) < std::tie(b.Kind, b.Status, b.Method);
            });

  for (int f = 0; f < database::kFacets; ++f) {
    auto& counts = bucket.keyed[f];
    if (counts.empty()) continue;
    Kept& kept = kept_[id][f];
    Sums other;
    auto fold = [&other](const Sums& s) {
      other.lastSeen = other.hits == 0 ? s.lastSeen : std::max(other.lastSeen, s.lastSeen);
      other.hits += s.hits, other.pages += s.pages, other.partial += s.partial;
      other.bytes += s.bytes;
    };
    std::vector<std::pair<const KeyedKey*, const Sums*>> keep, candidates;
    for (const auto& entry : counts) {
      if (entry.first.key == kOtherKey && entry.first.detail.empty()) {
        fold(entry.second);
      } else if (kept.keys.contains(entry.first)) {
        keep.emplace_back(&entry.first, &entry.second);
      } else {
        candidates.emplace_back(&entry.first, &entry.second);
      }
    }
    // The most frequent new keys take the room that is left; ties go by key, so that the
    // choice does not depend on the order of a hash map.
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
      return std::tie(b.second->hits, a.first->key, a.first->detail) <
             std::tie(a.second->hits, b.first->key, b.first->detail);
    });
    for (const auto& candidate : candidates) {
      if (kept.keys.size() < keysPerBucket_) {
        kept.keys.insert(*candidate.first);
        keep.push_back(candidate);
      } else {
        fold(*candidate.second);
      }
    }
    std::sort(keep.begin(), keep.end(), [](const auto& a, const auto& b) {
      return std::tie(a.first->key, a.first->detail) < std::tie(b.first->key, b.first->detail);
    });
    for (const auto& [key, s] : keep) {
      out.keyed.push_back(database::KeyedCount{id.first, id.second, Facet(f), key->key, key->detail,
                                               s->hits, s->pages, s->partial, s->bytes,
                                               s->lastSeen});
    }
    if (other.hits > 0) {
      out.keyed.push_back(database::KeyedCount{id.first, id.second, Facet(f),
                                               std::string(kOtherKey), "", other.hits, other.pages,
                                               other.partial, other.bytes, other.lastSeen});
    }
  }
}

}  // namespace hitloom::importer
