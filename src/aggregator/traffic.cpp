/*
 * Sums stored quarter-hour rows into rows per calendar day. An Add call drops buckets outside the
 * range, finds the bucket's day, turns its texts into ids and looks the combined key up in rowOf_,
 * which gives the index of the row to add to. That one map serves counts_ and every facet's
 * vector, so the keys of the different kinds of row must not collide. Finish comes after the last
 * Add, since it throws away the maps that adding relies on.
 */
#include "aggregator/traffic.h"

#include <fmt/format.h>

#include <ctime>

namespace hitloom::aggregator {
namespace {

int64_t secondsOf(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// The midnight starting the day of `t` in `zone`, and the next one.
std::pair<int64_t, int64_t> dayAround(int64_t t, Zone zone) {
  const time_t at = time_t(t);
  struct tm fields {};
  if (zone == Zone::UTC) {
    gmtime_r(&at, &fields);
  } else {
    localtime_r(&at, &fields);
  }
  fields.tm_hour = fields.tm_min = fields.tm_sec = 0;
  // Takes its own copy because timegm and mktime normalise the struct they are given.
  auto assemble = [zone](struct tm f) {
    if (zone == Zone::UTC) return int64_t(timegm(&f));
    // Midnight may lie on the other side of a clock change from `t`, so mktime has to work out
    // daylight saving anew.
    f.tm_isdst = -1;
    return int64_t(mktime(&f));
  };
  const int64_t start = assemble(fields);
  // The calendar day is advanced instead of adding 86400 seconds, as a local day can have 23 or 25
  // hours. Overflow is normalised: 32 January becomes 1 February.
  fields.tm_mday += 1;
  return {start, assemble(fields)};
}

}  // namespace

Traffic::Traffic(TimePoint from, TimePoint to, Zone zone) : from_(from), to_(to), zone_(zone) {
  textId("");
}

int64_t Traffic::dayOf(TimePoint bucket) {
  const int64_t t = secondsOf(bucket);
  // Buckets come in time order, so the day of the last one is nearly always the answer.
  if (t < dayStart_ || t >= dayEnd_) {
    std::tie(dayStart_, dayEnd_) = dayAround(t, zone_);
    day_ = dayStart_;
  }
  return day_;
}

uint32_t Traffic::textId(std::string_view text) {
  if (auto it = textIds_.find(text); it != textIds_.end()) return it->second;
  const auto id = uint32_t(texts_.size());
  texts_.emplace_back(text);
  textIds_.emplace(std::string(text), id);
  return id;
}

void Traffic::AddCount(TimePoint bucket, TrafficKind kind, int32_t status, std::string_view method,
                       int64_t hits, int64_t bytes) {
  if (bucket < from_ || bucket >= to_) return;
  const int64_t day = dayOf(bucket);
  const uint32_t m = textId(method);
  // Counts and keyed rows share the map: a facet's number lies above every kind's.
  const rowKey key{day, int64_t(kind), uint32_t(status), m};
  // The size is the index a new row will get; for a known key it is ignored and the stored index
  // is used.
  auto [it, added] = rowOf_.try_emplace(key, counts_.size());
  if (added) counts_.push_back(KindCount{day, kind, status, m, 0, 0});
  KindCount& row = counts_[it->second];
  row.hits += hits;
  row.bytes += bytes;
}

void Traffic::AddKeyed(Facet facet, TimePoint bucket, std::string_view key, std::string_view detail,
                       int64_t hits, int64_t pages, int64_t partial, int64_t bytes,
                       int64_t lastSeen) {
  if (bucket < from_ || bucket >= to_) return;
  const int64_t day = dayOf(bucket);
  const uint32_t k = textId(key), d = textId(detail);
  std::vector<KeyCount>& rows = keyed_[size_t(facet)];
  // The facet goes in the upper half and the key's id in the lower 32 bits, so facet 2 with key 7
  // gives (1002 << 32) + 7 and no two pairs overlap.
  const rowKey at{day, int64_t(1000 + int(facet)) << 32 | int64_t(k), d, 0};
  auto [it, added] = rowOf_.try_emplace(at, rows.size());
  if (added) rows.push_back(KeyCount{day, k, d, 0, 0, 0, 0, 0});
  KeyCount& row = rows[it->second];
  row.hits += hits;
  row.pages += pages;
  row.partial += partial;
  row.bytes += bytes;
  row.lastSeen = std::max(row.lastSeen, lastSeen);
}

// Rows and texts_ stay readable. A later Add would find empty maps and start duplicate ids and
// rows.
void Traffic::Finish() {
  textIds_ = {};
  rowOf_ = {};
  counts_.shrink_to_fit();
  for (auto& rows : keyed_) rows.shrink_to_fit();
}

size_t Traffic::MemoryUsage() const {
  size_t bytes = sizeof(*this) + counts_.capacity() * sizeof(KindCount) +
                 texts_.capacity() * sizeof(std::string);
  for (const auto& rows : keyed_) bytes += rows.capacity() * sizeof(KeyCount);
  for (const std::string& text : texts_) bytes += text.capacity();
  return bytes;
}

}  // namespace hitloom::aggregator
