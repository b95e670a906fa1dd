// The bulk operations of an import on PostgreSQL. Multi-row VALUES statements left the server
// parsing and planning thousands of parameters per few hundred rows, which cost more than storing
// them. Here each column of a slice travels as one array parameter, unnested on the server, so
// one statement stores (or finds) a whole slice and is planned once.

#include <fmt/format.h>

#include "database/connection.h"
#include "database/multirow.h"
#include "database/postgres/postgres.h"

namespace hitloom::database::postgres {
namespace {

// Rows per statement, and a bound on the bytes of one statement's arrays, which keep the server's
// and our memory for a statement small whatever the caller passes.
constexpr size_t kRowsPerStatement = 10000;
constexpr size_t kBytesPerStatement = 16 << 20;

// The text form of a one-dimensional PostgreSQL array, bound as a parameter and cast on the
// server. Every element is double-quoted with its quotes and backslashes escaped, so braces,
// commas, blanks, control bytes and the word NULL in a value stay that value.
class ArrayParam {
 public:
  ArrayParam() { text_ = "{"; }

  void Add(std::string_view value) {
    if (text_.size() > 1) text_ += ',';
    text_ += '"';
    size_t start = 0;
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] != '"' && value[i] != '\\') continue;
      text_.append(value.substr(start, i - start));
      text_ += '\\';
      start = i;
    }
    text_.append(value.substr(start));
    text_ += '"';
  }
  void Add(int64_t value) {
    if (text_.size() > 1) text_ += ',';
    text_ += fmt::format_int(value).c_str();
  }

  // The finished literal; the parameter is then bound to it.
  std::string& Close() {
    text_ += '}';
    return text_;
  }

 private:
  std::string text_;
};

// How many of `count` rows, from `start`, go into one statement, given each row's bytes.
template <typename Size>
size_t statementRows(size_t start, size_t count, Size&& rowBytes) {
  size_t n = 0, bytes = 0;
  while (start + n < count && n < kRowsPerStatement) {
    bytes += rowBytes(start + n);
    if (n > 0 && bytes > kBytesPerStatement) break;
    ++n;
  }
  return n;
}

// The visitors of a slice, matched to the stored ones (the lowest id of a pair); stored ones
// are raised, the others inserted in the order of the input; then each row's id and whether it
// is new, in input order. All in one statement, so its parts see one snapshot and the writer
// lock keeps others from adding visitors in between.
constexpr std::string_view kFindOrMakeVisitors = R"(
WITH s AS (
  SELECT * FROM unnest(CAST(:address AS text[]), CAST(:user_agent AS bigint[]),
                       CAST(:resource_views AS bigint[]), CAST(:first_seen AS timestamp(6)[]),
                       CAST(:country AS text[]), CAST(:country_code AS text[]),
                       CAST(:region AS text[]), CAST(:city AS text[]))
    WITH ORDINALITY AS s(address, user_agent, resource_views, first_seen, country,
                         country_code, region, city, seq)),
found AS MATERIALIZED (
  SELECT s.seq, (SELECT min(v."id") FROM "visitors" v
                 WHERE v."address" = s.address AND v."user_agent" = s.user_agent) AS id
  FROM s),
raised AS (
  UPDATE "visitors" v SET "resource_views" = v."resource_views" + s.resource_views,
                          "first_seen" = LEAST(v."first_seen", s.first_seen)
  FROM s JOIN found f ON f.seq = s.seq WHERE v."id" = f.id),
made AS (
  INSERT INTO "visitors" ("address", "user_agent", "resource_views", "first_seen", "country",
                          "country_code", "region", "city")
  SELECT s.address, s.user_agent, s.resource_views, s.first_seen, s.country, s.country_code,
         s.region, s.city
  FROM s JOIN found f ON f.seq = s.seq WHERE f.id IS NULL ORDER BY s.seq
  RETURNING "id", "address", "user_agent")
SELECT COALESCE(f.id, m."id", 0), CASE WHEN f.id IS NULL THEN 1 ELSE 0 END
FROM s JOIN found f ON f.seq = s.seq
  LEFT JOIN made m ON m."address" = s.address AND m."user_agent" = s.user_agent
ORDER BY s.seq)";

// The entries of a slice in input order, skipping each equal to a stored one or an earlier one.
constexpr std::string_view kAddRawLogEntries = R"(
INSERT INTO "raw_log_entries" ("property", "visitor", "time", "status", "method", "page",
                               "query", "referrer")
SELECT property, visitor, time, status, method, page, query, referrer
FROM unnest(CAST(:property AS bigint[]), CAST(:visitor AS bigint[]),
            CAST(:time AS timestamp(6)[]), CAST(:status AS bigint[]), CAST(:method AS text[]),
            CAST(:page AS bigint[]), CAST(:query AS text[]), CAST(:referrer AS text[]))
  WITH ORDINALITY AS s(property, visitor, time, status, method, page, query, referrer, seq)
ORDER BY seq
ON CONFLICT DO NOTHING)";

// Planner settings for the statements of an import, until the transaction ends (outside one,
// for the next statement only).
// - The server compiles a statement whose estimated cost passes jit_above_cost to machine code,
//   which the large estimates of these statements always do; compiling took longer than running a
//   slice here.
// - The server checks each entry's three foreign keys with a query it plans once per connection.
//   While the referenced tables are small, as in every new database, that plan scans the table
//   for each check: a third of the time of storing entries went into scanning the pages table.
//   Without sequential scans the checks look the key up in the primary key index.
void planForImport(soci::session& sql) {
  sql << "SELECT set_config('jit', 'off', true), set_config('enable_seqscan', 'off', true)";
}

class PostgresBulkWriter final : public MultiRowBulkWriter {
 public:
  explicit PostgresBulkWriter(Connection& conn) : MultiRowBulkWriter(conn) {}

  std::vector<FoundRow> FindOrMakeVisitors(std::span<const Visitor> visitors) override;
  int64_t AddRawLogEntries(std::span<const RawLogEntry> entries) override;

 private:
  std::string text(std::string_view s) const { return conn_.engine().StorableText(s); }
};

std::vector<FoundRow> PostgresBulkWriter::FindOrMakeVisitors(std::span<const Visitor> visitors) {
  planForImport(conn_.sql());
  std::vector<FoundRow> out;
  out.reserve(visitors.size());
  auto rowBytes = [&](size_t i) {
    const Visitor& v = visitors[i];
    return v.Address.size() + v.Country.size() + v.CountryCode.size() + v.Region.size() +
           v.City.size() + 96;
  };
  for (size_t start = 0; start < visitors.size();) {
    size_t n = statementRows(start, visitors.size(), rowBytes);
    ArrayParam address, agent, views, seen, country, code, region, city;
    for (const Visitor& v : visitors.subspan(start, n)) {
      address.Add(text(v.Address));
      agent.Add(v.UserAgentID);
      views.Add(v.ResourceViews);
      seen.Add(ServerTimeText(v.FirstSeen));
      country.Add(text(v.Country));
      code.Add(text(v.CountryCode));
      region.Add(text(v.Region));
      city.Add(text(v.City));
    }
    std::vector<long long> ids(n);
    std::vector<int> made(n);
    soci::statement st =
        (conn_.sql().prepare << kFindOrMakeVisitors, soci::use(address.Close(), "address"),
         soci::use(agent.Close(), "user_agent"), soci::use(views.Close(), "resource_views"),
         soci::use(seen.Close(), "first_seen"), soci::use(country.Close(), "country"),
         soci::use(code.Close(), "country_code"), soci::use(region.Close(), "region"),
         soci::use(city.Close(), "city"), soci::into(ids), soci::into(made));
    st.execute(true);
    if (ids.size() != n) throw soci::soci_error("visitors were neither found nor stored");
    for (size_t i = 0; i < n; ++i) {
      if (ids[i] == 0) throw soci::soci_error(fmt::format("visitor {} was not stored", start + i));
      out.push_back({ids[i], made[i] != 0});
    }
    start += n;
  }
  return out;
}

int64_t PostgresBulkWriter::AddRawLogEntries(std::span<const RawLogEntry> entries) {
  planForImport(conn_.sql());
  int64_t stored = 0;
  auto rowBytes = [&](size_t i) {
    return entries[i].Query.size() + entries[i].Referrer.size() + 96;
  };
  for (size_t start = 0; start < entries.size();) {
    size_t n = statementRows(start, entries.size(), rowBytes);
    ArrayParam property, visitor, time, status, method, page, query, referrer;
    for (const RawLogEntry& e : entries.subspan(start, n)) {
      property.Add(e.PropertyID);
      visitor.Add(e.VisitorID);
      time.Add(ServerTimeText(*e.Time));
      status.Add(e.Status);
      method.Add(text(e.Method));
      page.Add(e.PageID);
      query.Add(text(e.Query));
      referrer.Add(text(e.Referrer));
    }
    soci::statement st =
        (conn_.sql().prepare << kAddRawLogEntries, soci::use(property.Close(), "property"),
         soci::use(visitor.Close(), "visitor"), soci::use(time.Close(), "time"),
         soci::use(status.Close(), "status"), soci::use(method.Close(), "method"),
         soci::use(page.Close(), "page"), soci::use(query.Close(), "query"),
         soci::use(referrer.Close(), "referrer"));
    st.execute(true);
    stored += st.get_affected_rows();
    start += n;
  }
  return stored;
}

}  // namespace

std::unique_ptr<BulkWriter> NewBulkWriter(Connection& conn, Statements&) {
  return std::make_unique<PostgresBulkWriter>(conn);
}

}  // namespace hitloom::database::postgres
