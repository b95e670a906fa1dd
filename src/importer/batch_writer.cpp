/*
 * Turns batches, which name user agents, visitors, pages and properties by run number, into
 * database rows that carry stored ids. Each find-or-make step appends the ids it gets to a vector,
 * so a run number is simply a position in that vector, and later rows and later batches resolve
 * their references there. Batches must therefore be added in the order they were filled, each one
 * once. The id vectors and the totals live across transactions, so a caller that gives up a
 * transaction takes a mark before it and rewinds to it afterwards. Visitor corrections come last,
 * once the ids they refer to are known.
 */
#include "importer/batch_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "uaspecs/uaspecs.h"

namespace hitloom::importer {
namespace {

// A user agent that the parser can't classify still gets a row: its text is kept and its other
// fields come from the all-unknown specs.
database::UserAgent classify(std::string_view value) {
  auto classified = uaspecs::ParseUserAgent(value);
  const uaspecs::UserAgentSpecs& s = classified ? *classified : uaspecs::AllUnknownUserAgentSpecs();
  database::UserAgent ua;
  ua.Value = std::string(value);
  ua.OperatingSystem = s.OperatingSystem;
  ua.OperatingSystemVersion = s.OperatingSystemVersion;
  ua.Browser = s.BrowserName;
  ua.BrowserVersion = s.BrowserVersion;
  ua.DeviceType = s.DeviceType;
  ua.DeviceArch = s.DeviceArch;
  ua.DeviceBits = s.DeviceBits;
  return ua;
}

// Appends the found ids to `ids` and returns how many rows were new.
int64_t collect(const std::vector<database::FoundRow>& rows, std::vector<int64_t>& ids) {
  // Ids are appended in row order, which has to be the order of the batch's items, since the
  // position becomes the run number. Adding the flag counts 1 for a new row and 0 for a found one.
  int64_t created = 0;
  for (const auto& row : rows) {
    ids.push_back(row.id);
    created += row.bnew;
  }
  return created;
}

// Folds runs of rows of `rows` (sorted) with equal keys into their first row by `add`; returns
// the end of the rows kept.
template <typename Row, typename Key, typename Add>
typename std::vector<Row>::iterator mergeAdjacent(std::vector<Row>& rows, Key&& key, Add&& add) {
  // `out` is one past the last row kept. Keys A A B with hits 3, 2, 4 give A 5, B 4: the second A
  // folds into the first, then B moves down one place. The caller erases what lies from `out` on.
  auto out = rows.begin();
  for (auto it = rows.begin(); it != rows.end(); ++it) {
    if (out != rows.begin() && key(*std::prev(out)) == key(*it)) {
      add(*std::prev(out), *it);
    } else {
      // Until the first fold both iterators are equal, and moving a row onto itself could empty
      // its strings.
      if (out != it) *out = std::move(*it);
      ++out;
    }
  }
  return out;
}

}  // namespace

// With a single property, entries and counts must carry property number 0, the default in a batch
// entry.
BatchWriter::BatchWriter(int64_t propertyId) : BatchWriter(std::vector{propertyId}) {}
BatchWriter::BatchWriter(std::vector<int64_t> propertyIds) : propertyIds_(std::move(propertyIds)) {}

// Sizes are enough to restore the id vectors, because adding a batch only appends to them. The
// created flags need no size of their own: they grow in step with the visitor ids.
BatchWriter::Mark BatchWriter::Marked() const {
  return Mark{agentIds_.size(), visitorIds_.size(), pageIds_.size(), agentsCreated_,
              visitorsCreated_, pagesCreated_,      entries_,        stored_};
}

// Expects a mark taken earlier on this writer, so that each resize only cuts the tail. It also
// clears up after an Add that failed halfway, for example with agents appended but no visitors.
void BatchWriter::Rewind(const Mark& mark) {
  agentIds_.resize(mark.agents);
  visitorIds_.resize(mark.visitors);
  visitorMade_.resize(mark.visitors);
  pageIds_.resize(mark.pages);
  agentsCreated_ = mark.agentsCreated;
  visitorsCreated_ = mark.visitorsCreated;
  pagesCreated_ = mark.pagesCreated;
  entries_ = mark.entries;
  stored_ = mark.stored;
}

// Visitors need the ids of this batch's agents, and entries need those of its visitors and pages,
// so this order can't change. The first failure ends the work and leaves the earlier steps' ids in
// place.
Result<void> BatchWriter::Add(database::Transaction& tx, const Batch& batch) {
  if (auto r = addAgents(tx, batch); !r) return r;
  if (auto r = addVisitors(tx, batch); !r) return r;
  if (auto r = addPages(tx, batch); !r) return r;
  if (auto r = addEntries(tx, batch); !r) return r;
  return addCounts(tx, batch);
}

Result<void> BatchWriter::addCounts(database::Transaction& tx, const Batch& batch) {
  // The counts name the run's properties by number, as entries do. A quarter hour that late
  // lines opened again may close twice within a batch: its rows are one row each here, as a
  // statement may add to a stored row only once.
  traffic_ = batch.counts.traffic;
  // Numbers become ids before the sort, so the merge compares the same property values that are
  // stored.
  for (auto& c : traffic_) c.Property = propertyIds_[size_t(c.Property)];
  auto trafficKey = [](const database::TrafficCount& c) {
    return std::tie(c.Property, c.Bucket, c.Kind, c.Status, c.Method);
  };
  // Merging looks only at neighbours, so the sort has to use the very same key to bring equal rows
  // together.
  std::sort(traffic_.begin(), traffic_.end(),
            [&](const auto& a, const auto& b) { return trafficKey(a) < trafficKey(b); });
  traffic_.erase(mergeAdjacent(traffic_, trafficKey,
                               [](database::TrafficCount& into, const database::TrafficCount& c) {
                                 into.Hits += c.Hits, into.Bytes += c.Bytes;
                               }),
                 traffic_.end());
  if (auto added = tx.AddTrafficCounts(traffic_); !added)
    return Fail(added.error().Wrap("Error adding traffic counts"));

  keyed_ = batch.counts.keyed;
  for (auto& c : keyed_) c.Property = propertyIds_[size_t(c.Property)];
  auto keyedKey = [](const database::KeyedCount& c) {
    return std::tie(c.Property, c.Kind, c.Bucket, c.Key, c.Detail);
  };
  std::sort(keyed_.begin(), keyed_.end(),
            [&](const auto& a, const auto& b) { return keyedKey(a) < keyedKey(b); });
  keyed_.erase(mergeAdjacent(keyed_, keyedKey,
                             [](database::KeyedCount& into, const database::KeyedCount& c) {
                               into.Hits += c.Hits, into.Pages += c.Pages;
                               into.Partial += c.Partial, into.Bytes += c.Bytes;
                               // Unlike the sums, this is a point in time, so the later one wins.
                               into.LastSeen = std::max(into.LastSeen, c.LastSeen);
                             }),
               keyed_.end());
  if (auto added = tx.AddKeyedCounts(keyed_); !added)
    return Fail(added.error().Wrap("Error adding traffic counts"));
  return {};
}

Result<void> BatchWriter::addAgents(database::Transaction& tx, const Batch& batch) {
  if (batch.agents.empty()) return {};
  std::vector<std::string_view> values(batch.agents.begin(), batch.agents.end());
  auto rows = tx.FindOrMakeUserAgents(values, classify);
  if (!rows) return Fail(rows.error().Wrap("Error getting user agents"));
  agentsCreated_ += collect(*rows, agentIds_);
  return {};
}

Result<void> BatchWriter::addVisitors(database::Transaction& tx, const Batch& batch) {
  if (batch.visitors.empty()) return {};
  visitors_.resize(batch.visitors.size());
  for (size_t i = 0; i < batch.visitors.size(); ++i) {
    visitors_[i] = batch.visitors[i].record;
    // The agent may come from this batch or an earlier one; both are in the vector by now.
    visitors_[i].UserAgentID = agentIds_[batch.visitors[i].agent];
  }
  auto rows = tx.FindOrMakeVisitors(visitors_);
  if (!rows) return Fail(rows.error().Wrap("Error getting visitors"));
  visitorsCreated_ += collect(*rows, visitorIds_);
  // Kept parallel to the visitor ids, for AddUnmetVisitors to tell visitors this run created from
  // those it found.
  for (const auto& row : *rows) visitorMade_.push_back(row.bnew);
  return {};
}

Result<void> BatchWriter::addPages(database::Transaction& tx, const Batch& batch) {
  if (batch.pages.empty()) return {};
  std::vector<std::string_view> paths(batch.pages.begin(), batch.pages.end());
  auto rows = tx.FindOrMakePages(paths);
  if (!rows) return Fail(rows.error().Wrap("Error getting pages"));
  pagesCreated_ += collect(*rows, pageIds_);
  return {};
}

Result<void> BatchWriter::addEntries(database::Transaction& tx, const Batch& batch) {
  if (batch.entries.empty()) return {};
  rows_.resize(batch.entries.size());
  for (size_t i = 0; i < batch.entries.size(); ++i) {
    const BatchEntry& e = batch.entries[i];
    database::RawLogEntry& row = rows_[i];
    row.PropertyID = propertyIds_[e.property];
    row.VisitorID = visitorIds_[e.visitor];
    row.Time = e.time;
    row.Status = e.status;
    row.Method = e.head ? "HEAD" : "GET";
    row.PageID = pageIds_[e.page];
    row.Query = batch.Query(e);
    row.Referrer = batch.Referrer(e);
  }
  auto added = tx.AddRawLogEntries(rows_);
  if (!added) return Fail(added.error().Wrap("Error adding log entry"));
  entries_ += int64_t(batch.entries.size());
  // Counts the rows the database reports as added, which can be fewer than the entries sent.
  stored_ += *added;
  return {};
}

Result<void> BatchWriter::ApplyVisitorChanges(database::Transaction& tx,
                                              std::span<const VisitorChange> changes) {
  // Finding a stored visitor raises and lowers these two figures, which is all that is left to
  // do: every visitor here was found or stored by an earlier batch.
  constexpr size_t kSlice = 10000;
  // Limits the rows per call: 25000 changes go as 10000, 10000 and 5000.
  for (size_t start = 0; start < changes.size(); start += kSlice) {
    size_t end = std::min(changes.size(), start + kSlice);
    // Resets every record, since the vector is reused and only four fields are set below.
    visitors_.assign(end - start, database::Visitor{});
    for (size_t i = start; i < end; ++i) {
      database::Visitor& v = visitors_[i - start];
      v.Address = changes[i].address;
      v.UserAgentID = agentIds_[changes[i].agent];
      v.ResourceViews = changes[i].resourceViews;
      v.FirstSeen = changes[i].firstSeen;
    }
    auto rows = tx.FindOrMakeVisitors(visitors_);
    if (!rows) return Fail(rows.error().Wrap("Error getting visitors"));
    for (const auto& row : *rows) {
      // A new row here means the address and agent matched no stored visitor, which contradicts
      // the run's own record, so it is an error.
      if (row.bnew) return Fail("Error getting visitors: a visitor of this run was not stored");
    }
  }
  return {};
}

Result<void> BatchWriter::AddUnmetVisitors(database::Transaction& tx,
                                           std::span<const UnmetVisitor> unmet) {
  visitors_.clear();
  for (const UnmetVisitor& u : unmet) {
    // Leaves out visitors that this run created. Those never met (-1) and those met but already
    // stored go on to be raised.
    if (u.visitor >= 0 && visitorMade_[size_t(u.visitor)]) continue;
    database::Visitor& v = visitors_.emplace_back();
    v.Address = u.address;
    v.UserAgentID = agentIds_[u.agent];
    v.ResourceViews = u.resourceViews;
    v.FirstSeen = u.firstSeen;
  }
  if (visitors_.empty()) return {};
  auto raised = tx.RaiseStoredVisitors(visitors_);
  if (!raised) return Fail(raised.error().Wrap("Error counting resource requests"));
  return {};
}

// Duplicates are entries sent minus rows added: 100 sent and 97 added give 3.
std::string BatchWriter::Summary() const {
  return fmt::format(
      "user agents created {}, visitors created {}, pages created {}, duplicate entries skept {}",
      agentsCreated_, visitorsCreated_, pagesCreated_, entries_ - stored_);
}

}  // namespace hitloom::importer
