// An import's rows on MySQL/MariaDB. User agents and pages go through the shared multi-row
// statements; visitors, which have no unique key, are looked up by address and raised in bulk.
//
// The entries: rows go out a few hundred to a multi-row INSERT
// IGNORE. Importing a log again (a cron job reading a log that is not rotated yet) makes nearly
// every entry a duplicate, and the server took longer to refuse a duplicate through the unique
// index than to store a new entry. So the stored entries of the batch's span of time are read
// first, in one query, and entries equal to one of them are not sent; IGNORE still judges the
// rest. Each INSERT is made while the server runs the one before: made in turn, the server sat
// idle for a sixth of a fresh import.

#include <fmt/format.h>
#include <mysql.h>
#include <soci/mysql/soci-mysql.h>

#include <chrono>
#include <iterator>
#include <map>
#include <unordered_set>
#include <utility>

#include "database/connection.h"
#include "database/multirow.h"
#include "database/mysql/mysql.h"

namespace hitloom::database::mysql {
namespace {

using VisitorKey = std::pair<std::string, int64_t>;  // address as stored, user agent

std::string number(int64_t n) { return std::to_string(n); }

// Runs a statement whose text holds its values (no placeholders), in two steps, so that the
// caller can make its next statement while the server runs this one. sendText sends it;
// finishText waits for its result and returns the rows it affected. Nothing else may use the
// connection in between. Both throw soci::soci_error as the session's statements do.
void sendText(Connection& conn, std::string_view sql) {
  MYSQL* handle = HandleOf(conn);
  if (mysql_send_query(handle, sql.data(), (unsigned long)sql.size()) != 0)
    throw soci::mysql_soci_error(mysql_error(handle), int(mysql_errno(handle)));
}

int64_t finishText(Connection& conn) {
  MYSQL* handle = HandleOf(conn);
  if (mysql_read_query_result(handle) != 0)
    throw soci::mysql_soci_error(mysql_error(handle), int(mysql_errno(handle)));
  return int64_t(mysql_affected_rows(handle));
}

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

class MysqlBulkWriter final : public MultiRowBulkWriter {
 public:
  explicit MysqlBulkWriter(Connection& conn) : MultiRowBulkWriter(conn) {}

  std::vector<FoundRow> FindOrMakeVisitors(std::span<const Visitor> visitors) override;
  int64_t AddRawLogEntries(std::span<const RawLogEntry> entries) override;

 private:
  // Raises resource views and lowers first-seen times of stored visitors.
  void updateVisitors(std::span<const Visitor> visitors, std::span<const int64_t> ids);
  // The stored entries in the span of time of `entries` (per property), as keys to compare the
  // new ones with.
  std::unordered_set<std::string> storedEntryKeys(std::span<const RawLogEntry> entries);

  std::string text(std::string_view s) const { return std::string(s); }
  std::string timeParam(TimePoint t) const { return ServerTimeText(t); }
};

std::vector<FoundRow> MysqlBulkWriter::FindOrMakeVisitors(std::span<const Visitor> visitors) {
  std::vector<FoundRow> out(visitors.size());
  // Visitors have no unique key (the writer lock keeps imports from making one twice), so they
  // are looked up by address and matched on the user agent here.
  auto lookUp = [&](std::span<const size_t> which) {
    std::map<VisitorKey, int64_t> ids;
    for (size_t start = 0; start < which.size(); start += kKeysPerLookup) {
      auto chunk = which.subspan(start, std::min(kKeysPerLookup, which.size() - start));
      BoundStatement b(conn_.sql());
      std::vector<long long> rowIds(kKeysPerLookup), agents(kKeysPerLookup);
      std::vector<std::string> addresses(kKeysPerLookup);
      std::vector<soci::indicator> inds(kKeysPerLookup);
      b.statement().exchange(soci::into(rowIds));
      b.statement().exchange(soci::into(addresses, inds));
      b.statement().exchange(soci::into(agents));
      std::string sql =
          "SELECT \"id\", \"address\", \"user_agent\" FROM \"visitors\" WHERE \"address\" IN (";
      for (size_t i = 0; i < chunk.size(); ++i)
        sql += (i ? ", " : "") + b.Bind(text(visitors[chunk[i]].Address));
      sql += ") ORDER BY \"id\"";
      soci::statement& st = b.Prepare(sql);
      st.execute();
      while (st.fetch()) {
        for (size_t i = 0; i < rowIds.size(); ++i) {
          std::string address = inds[i] == soci::i_null ? std::string() : addresses[i];
          ids.emplace(VisitorKey{std::move(address), agents[i]}, rowIds[i]);
        }
        rowIds.resize(kKeysPerLookup), agents.resize(kKeysPerLookup);
        addresses.resize(kKeysPerLookup), inds.resize(kKeysPerLookup);
      }
    }
    return ids;
  };
  auto keyOf = [&](const Visitor& v) { return VisitorKey{text(v.Address), v.UserAgentID}; };

  std::vector<size_t> all(visitors.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  auto ids = lookUp(all);

  std::vector<size_t> missing;
  std::vector<Visitor> known;
  std::vector<int64_t> knownIds;
  std::vector<std::vector<std::string>> rows;
  for (size_t i = 0; i < visitors.size(); ++i) {
    const Visitor& v = visitors[i];
    if (auto it = ids.find(keyOf(v)); it != ids.end()) {
      known.push_back(v);
      knownIds.push_back(it->second);
      out[i] = {it->second, false};
      continue;
    }
    missing.push_back(i);
    rows.push_back({text(v.Address), number(v.UserAgentID), number(v.ResourceViews),
                    timeParam(v.FirstSeen), text(v.Country), text(v.CountryCode), text(v.Region),
                    text(v.City)});
  }
  updateVisitors(known, knownIds);
  static constexpr std::string_view kColumns[] = {"address",    "user_agent", "resource_views",
                                                  "first_seen", "country",    "country_code",
                                                  "region",     "city"};
  InsertRows(conn_, "visitors", kColumns, rows, false);
  auto made = lookUp(missing);
  for (size_t i : missing) {
    auto it = made.find(keyOf(visitors[i]));
    if (it == made.end()) throw soci::soci_error(fmt::format("visitor {} was not stored", i));
    out[i] = {it->second, true};
  }
  return out;
}

void MysqlBulkWriter::updateVisitors(std::span<const Visitor> visitors,
                                     std::span<const int64_t> ids) {
  for (size_t start = 0; start < visitors.size(); start += kRowsPerStatement) {
    size_t n = std::min(kRowsPerStatement, visitors.size() - start);
    BoundStatement b(conn_.sql());
    std::string rows;
    for (size_t i = start; i < start + n; ++i) {
      std::string id = b.Bind(number(ids[i]));
      std::string views = b.Bind(number(visitors[i].ResourceViews));
      std::string seen = b.Bind(timeParam(visitors[i].FirstSeen));
      rows += fmt::format(
          "{}SELECT CAST({} AS SIGNED) AS id, CAST({} AS SIGNED) AS rv, "
          "CAST({} AS datetime(6)) AS seen",
          i > start ? " UNION ALL " : "", id, views, seen);
    }
    std::string sql = "UPDATE \"visitors\" AS v JOIN (" + rows +
                      ") AS d ON v.\"id\" = d.id SET v.\"resource_views\" = v.\"resource_views\" + "
                      "d.rv, v.\"first_seen\" = LEAST(v.\"first_seen\", d.seen)";
    b.Prepare(sql).execute(true);
  }
}

std::unordered_set<std::string> MysqlBulkWriter::storedEntryKeys(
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

int64_t MysqlBulkWriter::AddRawLogEntries(std::span<const RawLogEntry> entries) {
  const std::unordered_set<std::string> stored = storedEntryKeys(entries);
  int64_t added = 0;
  // The statement being made, and the one the server runs meanwhile (its rows, 0 for none).
  std::string sql, sent;
  size_t rows = 0, sentRows = 0;
  auto finishSent = [&] {
    if (sentRows == 0) return;
    const size_t finished = std::exchange(sentRows, 0);
    const int64_t affected = finishText(conn_);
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
        finishText(conn);
      } catch (const std::exception&) {
        // The statement's own failure; the error under way is the one to report.
      }
    }
  } readAtEnd{conn_, sentRows};
  auto send = [&] {
    if (rows == 0) return;
    finishSent();
    sql.swap(sent);
    sendText(conn_, sent);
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

}  // namespace

std::unique_ptr<BulkWriter> NewBulkWriter(Connection& conn, Statements&) {
  return std::make_unique<MysqlBulkWriter>(conn);
}

}  // namespace hitloom::database::mysql
