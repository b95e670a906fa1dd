// The entries of an import on MySQL/MariaDB. Rows go out a few hundred to a multi-row INSERT
// IGNORE. Importing a log again (a cron job reading a log that is not rotated yet) makes nearly
// every entry a duplicate, and the server took longer to refuse a duplicate through the unique
// index than to store a new entry. So the stored entries of the batch's span of time are read
// first, in one query, and entries equal to one of them are not sent; IGNORE still judges the
// rest.

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <unordered_set>

#include "database/statements.h"

namespace hitloom::database {
namespace {

// The values the unique index compares, as one text; lengths keep the texts apart. Times to the
// microsecond, as the column keeps them.
std::string entryKey(int64_t property, int64_t visitor, int64_t micros, int64_t status,
                     int64_t page, std::string_view method, std::string_view query,
                     std::string_view referrer) {
  return fmt::format("{} {} {} {} {} {}:{}{}:{}{}", property, visitor, micros, status, page,
                     method.size(), method, query.size(), query, referrer);
}

int64_t microsSinceEpoch(TimePoint t) {
  return std::chrono::floor<std::chrono::microseconds>(t).time_since_epoch().count();
}

constexpr size_t kRowsPerFetch = 1000;
// Entries turned into rows of texts at a time: one multi-row statement's worth.
constexpr size_t kRowsPerFlush = 500;

}  // namespace

std::unordered_set<std::string> Statements::storedEntryKeysOnMysql(
    std::span<const RawLogEntry> entries) {
  std::map<int64_t, std::pair<TimePoint, TimePoint>> spans;  // per property
  for (const RawLogEntry& e : entries) {
    auto [it, added] = spans.try_emplace(e.PropertyID, *e.Time, *e.Time);
    it->second.first = std::min(it->second.first, *e.Time);
    it->second.second = std::max(it->second.second, *e.Time);
  }
  std::unordered_set<std::string> keys;
  for (const auto& [property, span] : spans) {
    long long propertyID = property;
    std::string from = timeParam(span.first), to = timeParam(span.second);
    std::vector<long long> visitor(kRowsPerFetch), micros(kRowsPerFetch), status(kRowsPerFetch),
        page(kRowsPerFetch);
    std::vector<std::string> method(kRowsPerFetch), query(kRowsPerFetch), referrer(kRowsPerFetch);
    // A row with a NULL in a compared column equals nothing under a unique index.
    soci::statement st =
        (conn_.sql().prepare
             << "SELECT \"visitor\", TIMESTAMPDIFF(MICROSECOND, '1970-01-01 00:00:00', \"time\"), "
                "\"status\", \"page\", \"method\", \"query\", \"referrer\" FROM \"raw_log_entries\" "
                "WHERE \"property\" = :property AND \"time\" BETWEEN :from AND :to AND \"query\" "
                "IS NOT NULL AND \"referrer\" IS NOT NULL",
         soci::use(propertyID, "property"), soci::use(from, "from"), soci::use(to, "to"),
         soci::into(visitor), soci::into(micros), soci::into(status), soci::into(page),
         soci::into(method), soci::into(query), soci::into(referrer));
    st.execute();
    while (st.fetch()) {
      for (size_t i = 0; i < visitor.size(); ++i)
        keys.insert(entryKey(property, visitor[i], micros[i], status[i], page[i], method[i],
                             query[i], referrer[i]));
      for (auto* v : {&visitor, &micros, &status, &page}) v->resize(kRowsPerFetch);
      for (auto* v : {&method, &query, &referrer}) v->resize(kRowsPerFetch);
    }
  }
  return keys;
}

int64_t Statements::addRawLogEntriesOnMysql(std::span<const RawLogEntry> entries) {
  const std::unordered_set<std::string> stored = storedEntryKeysOnMysql(entries);
  static constexpr std::string_view kColumns[] = {"property", "visitor", "time",  "status",
                                                  "method",   "page",    "query", "referrer"};
  int64_t added = 0;
  std::vector<std::vector<std::string>> rows;
  // Rows are made per statement, so memory holds one statement's texts, not the whole batch's.
  auto flush = [&] {
    added += insertRows("raw_log_entries", kColumns, rows, true);
    rows.clear();
  };
  for (const RawLogEntry& e : entries) {
    std::string method = text(e.Method), query = text(e.Query), referrer = text(e.Referrer);
    if (!stored.empty() && stored.contains(entryKey(e.PropertyID, e.VisitorID,
                                                     microsSinceEpoch(*e.Time), e.Status, e.PageID,
                                                     method, query, referrer)))
      continue;
    rows.push_back({std::to_string(e.PropertyID), std::to_string(e.VisitorID), timeParam(*e.Time),
                    std::to_string(e.Status), std::move(method), std::to_string(e.PageID),
                    std::move(query), std::move(referrer)});
    if (rows.size() == kRowsPerFlush) flush();
  }
  flush();
  return added;
}

}  // namespace hitloom::database
