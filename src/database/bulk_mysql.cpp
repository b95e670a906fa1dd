// The entries of an import on MySQL/MariaDB. Rows go out a few hundred to a multi-row INSERT
// IGNORE. Importing a log again (a cron job reading a log that is not rotated yet) makes nearly
// every entry a duplicate, and the server took longer to refuse a duplicate through the unique
// index than to store a new entry. So the stored entries of the batch's span of time are read
// first, in one query, and entries equal to one of them are not sent; IGNORE still judges the
// rest. Each INSERT is made while the server runs the one before: made in turn, the server sat
// idle for a sixth of a fresh import.

#include <fmt/format.h>

#include <chrono>
#include <iterator>
#include <map>
#include <unordered_set>
#include <utility>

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

// Rows per INSERT, and the statement length that ends one early, well inside the server's
// packet limit.
constexpr size_t kRowsPerStatement = 500;
constexpr size_t kBytesPerStatement = 2 << 20;

// A value as a hexadecimal literal, which MySQL reads as exactly these bytes. Its text holds
// nothing but hex digits, so no value can end it or change the statement. Binding cost more than
// the server's work on a row: the connector substitutes every value into the statement text
// itself, by name, a few allocations each.
void appendHexLiteral(std::string& sql, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  sql += "X'";
  for (unsigned char c : bytes) {
    sql += kDigits[c >> 4];
    sql += kDigits[c & 15];
  }
  sql += '\'';
}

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
                "\"status\", \"page\", \"method\", \"query\", \"referrer\" FROM "
                "\"raw_log_entries\" "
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
  int64_t added = 0;
  // The statement being made, and the one the server runs meanwhile (its rows, 0 for none).
  std::string sql, sent;
  size_t rows = 0, sentRows = 0;
  auto finishSent = [&] {
    if (sentRows == 0) return;
    const size_t finished = std::exchange(sentRows, 0);
    const int64_t affected = conn_.FinishMysqlText();
    // IGNORE also turns refusals other than duplicates into warnings.
    if (auto refusal = conn_.RefusalsOtherThanDuplicates(int64_t(finished) - affected))
      throw soci::soci_error(*refusal);
    added += affected;
  };
  // However this ends, the result of a statement sent is read: the connection takes no other
  // command before, not even the rollback of a failed import.
  struct readSentAtEnd {
    Connection& conn;
    size_t& sentRows;
    ~readSentAtEnd() {
      if (sentRows == 0) return;
      try {
        conn.FinishMysqlText();
      } catch (const std::exception&) {
        // The statement's own failure; the error under way is the one to report.
      }
    }
  } readAtEnd{conn_, sentRows};
  auto send = [&] {
    if (rows == 0) return;
    finishSent();
    sql.swap(sent);
    conn_.SendMysqlText(sent);
    sentRows = std::exchange(rows, 0);
  };
  for (const RawLogEntry& e : entries) {
    if (!stored.empty() &&
        stored.contains(entryKey(e.PropertyID, e.VisitorID, microsSinceEpoch(*e.Time), e.Status,
                                 e.PageID, e.Method, e.Query, e.Referrer)))
      continue;
    if (rows == 0) {
      sql.assign(
          "INSERT IGNORE INTO \"raw_log_entries\" (\"property\", \"visitor\", \"time\", "
          "\"status\", \"method\", \"page\", \"query\", \"referrer\") VALUES ");
    } else {
      sql += ',';
    }
    fmt::format_to(std::back_inserter(sql), "({},{},'{}',{},", e.PropertyID, e.VisitorID,
                   timeParam(*e.Time), e.Status);
    appendHexLiteral(sql, e.Method);
    fmt::format_to(std::back_inserter(sql), ",{},", e.PageID);
    appendHexLiteral(sql, e.Query);
    sql += ',';
    appendHexLiteral(sql, e.Referrer);
    sql += ')';
    if (++rows == kRowsPerStatement || sql.size() >= kBytesPerStatement) send();
  }
  send();
  finishSent();
  return added;
}

}  // namespace hitloom::database
