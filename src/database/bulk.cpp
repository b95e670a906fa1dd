// The bulk operations of an import. On the servers a round trip per row was the whole cost of an
// import, so rows go out a few hundred to a statement: multi-row INSERTs that skip duplicates,
// and look-ups of many keys at once. SQLite, in process, keeps its reused single-row statements.

#include <fmt/format.h>

#include <deque>
#include <map>

#include "database/schema.h"
#include "database/statements.h"

namespace hitloom::database {
namespace {

// Rows per multi-row statement, and a bound on the bytes of the values bound to one, which keeps
// a statement of long referrers well inside the servers' packet limits.
constexpr size_t kRowsPerStatement = 500;
constexpr size_t kBytesPerStatement = 1 << 20;

// Keys per look-up statement.
constexpr size_t kKeysPerLookup = 500;

// A statement whose values are all bound as texts; the engines convert them to the column
// types. Binding keeps references, so the values live in a container that never moves them.
class BoundStatement {
 public:
  explicit BoundStatement(soci::session& sql) : st_(sql) {}

  // The placeholder of a new bound value.
  std::string Bind(std::string value) {
    values_.push_back(std::move(value));
    st_.exchange(soci::use(values_.back()));
    return fmt::format(":p{}", values_.size() - 1);
  }

  soci::statement& Prepare(const std::string& sql) {
    st_.alloc();
    st_.prepare(sql);
    st_.define_and_bind();
    return st_;
  }

  soci::statement& statement() { return st_; }

 private:
  soci::statement st_;
  std::deque<std::string> values_;
};

std::string number(int64_t n) { return std::to_string(n); }

// The chunks of `rows` that fit one statement.
template <typename Row, typename Size>
std::vector<std::span<const Row>> chunks(std::span<const Row> rows, size_t maxRows, Size&& size) {
  std::vector<std::span<const Row>> out;
  size_t start = 0, bytes = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    size_t rowBytes = size(rows[i]);
    if (i > start && (i - start == maxRows || bytes + rowBytes > kBytesPerStatement)) {
      out.push_back(rows.subspan(start, i - start));
      start = i, bytes = 0;
    }
    bytes += rowBytes;
  }
  if (start < rows.size()) out.push_back(rows.subspan(start));
  return out;
}

size_t rowSize(const std::vector<std::string>& row) {
  size_t n = 0;
  for (const std::string& v : row) n += v.size() + 8;
  return n;
}

}  // namespace

int64_t Statements::insertChunk(std::string_view table, std::span<const std::string_view> columns,
                                std::span<const std::vector<std::string>> rows,
                                bool skipDuplicates) {
  BoundStatement b(conn_.sql());
  const bool mysql = conn_.dialect() == Dialect::kMysql;
  std::string sql =
      fmt::format("INSERT {}INTO \"{}\" (", skipDuplicates && mysql ? "IGNORE " : "", table);
  for (size_t c = 0; c < columns.size(); ++c)
    sql += fmt::format("{}\"{}\"", c ? ", " : "", columns[c]);
  sql += ") VALUES ";
  for (size_t r = 0; r < rows.size(); ++r) {
    sql += r ? ", (" : "(";
    for (size_t c = 0; c < rows[r].size(); ++c) sql += (c ? ", " : "") + b.Bind(rows[r][c]);
    sql += ")";
  }
  if (skipDuplicates && !mysql) sql += " ON CONFLICT DO NOTHING";
  soci::statement& st = b.Prepare(sql);
  st.execute(true);
  int64_t stored = st.get_affected_rows();
  // MySQL's IGNORE also turns refusals other than duplicates into warnings.
  if (skipDuplicates) {
    if (auto refusal = conn_.RefusalsOtherThanDuplicates(int64_t(rows.size()) - stored))
      throw soci::soci_error(*refusal);
  }
  return stored;
}

int64_t Statements::insertRows(std::string_view table, std::span<const std::string_view> columns,
                               std::span<const std::vector<std::string>> rows,
                               bool skipDuplicates) {
  int64_t stored = 0;
  for (auto chunk : chunks(rows, kRowsPerStatement, rowSize))
    stored += insertChunk(table, columns, chunk, skipDuplicates);
  return stored;
}

std::unordered_map<std::string, int64_t> Statements::idsByText(
    std::string_view table, std::string_view column, std::span<const std::string> values) {
  std::unordered_map<std::string, int64_t> ids;
  const bool postgres = conn_.dialect() == Dialect::kPostgres;
  for (size_t start = 0; start < values.size(); start += kKeysPerLookup) {
    auto chunk = values.subspan(start, std::min(kKeysPerLookup, values.size() - start));
    BoundStatement b(conn_.sql());
    std::vector<long long> rowIds(kKeysPerLookup);
    std::vector<std::string> texts(kKeysPerLookup);
    std::vector<soci::indicator> inds(kKeysPerLookup);
    b.statement().exchange(soci::into(rowIds));
    b.statement().exchange(soci::into(texts, inds));
    // PostgreSQL's unique index is over a digest of the text; the texts are compared here.
    std::string sql =
        postgres
            ? fmt::format("SELECT \"id\", \"{0}\" FROM \"{1}\" WHERE hitloom_digest(\"{0}\") IN (",
                          column, table)
            : fmt::format("SELECT \"id\", \"{0}\" FROM \"{1}\" WHERE \"{0}\" IN (", column, table);
    for (size_t i = 0; i < chunk.size(); ++i) {
      std::string p = b.Bind(chunk[i]);
      sql += (i ? ", " : "") + (postgres ? "hitloom_digest(" + p + ")" : p);
    }
    sql += ") ORDER BY \"id\"";
    soci::statement& st = b.Prepare(sql);
    st.execute();
    while (st.fetch()) {
      for (size_t i = 0; i < rowIds.size(); ++i) {
        std::string key = inds[i] == soci::i_null ? std::string() : texts[i];
        ids.emplace(std::move(key), rowIds[i]);  // keeps the lowest id
      }
      rowIds.resize(kKeysPerLookup), texts.resize(kKeysPerLookup), inds.resize(kKeysPerLookup);
    }
  }
  return ids;
}

std::vector<FoundRow> Statements::FindOrMakeUserAgents(std::span<const std::string_view> values,
                                                       const MakeUserAgent& makeStruct) {
  std::vector<FoundRow> out(values.size());
  if (conn_.dialect() == Dialect::kSqlite) {
    for (size_t i = 0; i < values.size(); ++i) {
      if (auto found = FindUserAgent(values[i])) {
        out[i] = {*found, false};
        continue;
      }
      UserAgent record = makeStruct(values[i]);
      record.Value = std::string(values[i]);
      out[i] = InsertUserAgent(record);
    }
    return out;
  }
  std::vector<std::string> keys;
  for (std::string_view v : values) keys.push_back(text(v));
  auto ids = idsByText("user_agents", "value", keys);
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> missing;
  for (size_t i = 0; i < values.size(); ++i) {
    if (ids.contains(keys[i])) continue;
    UserAgent r = makeStruct(values[i]);
    rows.push_back({keys[i], text(r.OperatingSystem), text(r.OperatingSystemVersion),
                    text(r.Browser), text(r.BrowserVersion), text(r.DeviceType), text(r.DeviceArch),
                    text(r.DeviceBits)});
    missing.push_back(keys[i]);
  }
  static constexpr std::string_view kColumns[] = {
      "value",       "operating_system", "operating_system_version",
      "browser",     "browser_version",  "device_type",
      "device_arch", "device_bits"};
  // Another writer may have stored some meanwhile: those are skipped, then read like the rest.
  insertRows("user_agents", kColumns, rows, true);
  auto made = idsByText("user_agents", "value", missing);
  for (size_t i = 0; i < values.size(); ++i) {
    if (auto it = ids.find(keys[i]); it != ids.end()) {
      out[i] = {it->second, false};
    } else if (auto m = made.find(keys[i]); m != made.end()) {
      out[i] = {m->second, true};
    } else {
      throw soci::soci_error(fmt::format("user agent {} was neither found nor stored", i));
    }
  }
  return out;
}

std::vector<FoundRow> Statements::FindOrMakePages(std::span<const std::string_view> paths) {
  std::vector<FoundRow> out(paths.size());
  if (conn_.dialect() == Dialect::kSqlite) {
    for (size_t i = 0; i < paths.size(); ++i) {
      if (auto found = FindPage(paths[i])) {
        out[i] = {*found, false};
        continue;
      }
      out[i] = InsertPage(paths[i]);
    }
    return out;
  }
  std::vector<std::string> keys;
  for (std::string_view p : paths) keys.push_back(text(p));
  auto ids = idsByText("pages", "path", keys);
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> missing;
  for (const std::string& key : keys) {
    if (ids.contains(key)) continue;
    rows.push_back({key});
    missing.push_back(key);
  }
  static constexpr std::string_view kColumns[] = {"path"};
  insertRows("pages", kColumns, rows, true);
  auto made = idsByText("pages", "path", missing);
  for (size_t i = 0; i < paths.size(); ++i) {
    if (auto it = ids.find(keys[i]); it != ids.end()) {
      out[i] = {it->second, false};
    } else if (auto m = made.find(keys[i]); m != made.end()) {
      out[i] = {m->second, true};
    } else {
      throw soci::soci_error(fmt::format("page {} was neither found nor stored", i));
    }
  }
  return out;
}

namespace {

using VisitorKey = std::pair<std::string, int64_t>;  // address as stored, user agent

}  // namespace

std::vector<FoundRow> Statements::FindOrMakeVisitors(std::span<const Visitor> visitors) {
  std::vector<FoundRow> out(visitors.size());
  if (conn_.dialect() == Dialect::kSqlite) {
    for (size_t i = 0; i < visitors.size(); ++i) {
      const Visitor& v = visitors[i];
      if (auto found = FindVisitor(v.Address, v.UserAgentID)) {
        UpdateVisitor(*found, v.ResourceViews, v.FirstSeen);
        out[i] = {*found, false};
        continue;
      }
      out[i] = {InsertVisitor(v), true};
    }
    return out;
  }
  if (conn_.dialect() == Dialect::kPostgres) return findOrMakeVisitorsOnPostgres(visitors);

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
  insertRows("visitors", kColumns, rows, false);
  auto made = lookUp(missing);
  for (size_t i : missing) {
    auto it = made.find(keyOf(visitors[i]));
    if (it == made.end()) throw soci::soci_error(fmt::format("visitor {} was not stored", i));
    out[i] = {it->second, true};
  }
  return out;
}

void Statements::updateVisitors(std::span<const Visitor> visitors, std::span<const int64_t> ids) {
  // MySQL only: PostgreSQL raises its visitors within its own find-or-make statement.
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

int64_t Statements::AddRawLogEntries(std::span<const RawLogEntry> entries) {
  int64_t stored = 0;
  if (conn_.dialect() == Dialect::kSqlite) {
    for (const RawLogEntry& e : entries) stored += InsertRawLogEntry(e);
    return stored;
  }
  if (conn_.dialect() == Dialect::kPostgres) return addRawLogEntriesOnPostgres(entries);
  return addRawLogEntriesOnMysql(entries);
}

}  // namespace hitloom::database
