#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "database/records.h"
#include "importer/traffic_counter.h"

namespace hitloom::importer {

// A visitor that the run met for the first time. `record` holds its address, the resource views
// and first-seen time known when its batch left, and its location; its UserAgentID is unset,
// `agent` numbers its user agent instead.
struct NewVisitor {
  uint32_t agent;
  database::Visitor record;
};

// One kept page request. Visitor and page are the run's numbers; query and referrer are ranges
// of the batch's `texts`.
struct BatchEntry {
  TimePoint time;
  int64_t status;
  uint32_t visitor;
  uint32_t page;
  uint32_t queryStart, queryLength;
  uint32_t referrerStart, referrerLength;
  bool head;              // the method: HEAD, else GET
  uint32_t property = 0;  // which of the run's properties (see BatchWriter)
};

// What the lines read since the previous batch add to an import run, on their way from the
// reading thread to the database. User agents, visitors and pages are in order of first
// appearance; each is numbered by its position in the run, continuing the previous batches, and
// appears in exactly one batch. Entries are in input order and name only user agents, visitors
// and pages of this batch or earlier ones.
struct Batch {
  std::vector<std::string> agents;
  std::vector<NewVisitor> visitors;
  std::vector<std::string> pages;
  std::vector<BatchEntry> entries;
  std::string texts;
  // The traffic counts of buckets that closed while the batch filled (TrafficCounter).
  CountBatch counts;

  std::string_view Query(const BatchEntry& e) const {
    return std::string_view(texts).substr(e.queryStart, e.queryLength);
  }
  std::string_view Referrer(const BatchEntry& e) const {
    return std::string_view(texts).substr(e.referrerStart, e.referrerLength);
  }
  bool Empty() const {
    return agents.empty() && visitors.empty() && pages.empty() && entries.empty() && counts.Empty();
  }
};

// What became of a visitor after its batch left: resource views to add and the earliest time
// seen. Sent once, when the whole log is read.
struct VisitorChange {
  uint32_t agent;  // the run's number of its user agent
  std::string address;
  int64_t resourceViews;
  TimePoint firstSeen;
};

// Resource requests of a visitor that the run had not met (no page request of it read yet) when
// it read them, kept only while resuming a log past its start (Importer::CountUnmetVisitors).
struct UnmetVisitor {
  uint32_t agent;  // the run's number of its user agent
  std::string address;
  int64_t resourceViews;
  TimePoint firstSeen;
  int64_t visitor = -1;  // the run's number of the visitor once the run met it, else -1
};

}  // namespace hitloom::importer
