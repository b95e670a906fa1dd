// The bulk operations of an import on PostgreSQL. A slice of rows travels by COPY into a
// temporary table of this session (libpq's copy protocol: the rows as one stream of text, parsed
// by the server without planning anything per row), and one set-based statement then moves the
// slice into its table, skipping duplicates, or matches it to the stored rows and returns their
// ids. Arrays bound as parameters did the same in one statement, but their literal was parsed and
// copied twice on the server; multi-row VALUES statements were planned per few hundred rows.

#include <fmt/format.h>
#include <libpq-fe.h>
#include <soci/postgresql/soci-postgresql.h>

#include <optional>
#include <set>

#include "database/connection.h"
#include "database/multirow.h"
#include "database/postgres/postgres.h"

namespace hitloom::database::postgres {
namespace {

// Bytes of COPY text handed to libpq at once; libpq sends them as it goes.
constexpr size_t kCopyChunkBytes = 1 << 20;

// Takes the result; throws its failure, as SOCI reports the session's own, unless it has
// `expected` status.
void check(pg_conn* handle, PGresult* result, ExecStatusType expected, std::string_view doing) {
  if (PQresultStatus(result) == expected) {
    PQclear(result);
    return;
  }
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  std::string sqlstate = state ? state : "";
  std::string message = result ? PQresultErrorMessage(result) : PQerrorMessage(handle);
  PQclear(result);
  throw soci::postgresql_soci_error(fmt::format("{}: {}", doing, message), sqlstate.c_str());
}

// Rows in COPY's text format: columns split by tabs, rows ended by newlines, backslash escapes
// for the bytes that would end either. Texts are valid UTF-8 without NUL by then (StorableText),
// which COPY requires as the parameters did.
class CopyRows {
 public:
  CopyRows& Add(std::string_view value) {
    separate();
    size_t start = 0;
    for (size_t i = 0; i < value.size(); ++i) {
      const char c = value[i];
      const char* escape = c == '\\'   ? "\\\\"
                           : c == '\t' ? "\\t"
                           : c == '\n' ? "\\n"
                           : c == '\r' ? "\\r"
                                       : nullptr;
      if (!escape) continue;
      text_.append(value.substr(start, i - start));
      text_ += escape;
      start = i + 1;
    }
    text_.append(value.substr(start));
    return *this;
  }
  CopyRows& Add(int64_t value) {
    separate();
    text_ += fmt::format_int(value).c_str();
    return *this;
  }
  void EndRow() {
    text_ += '\n';
    atRowStart_ = true;
  }

  const std::string& text() const { return text_; }

 private:
  void separate() {
    if (!atRowStart_) text_ += '\t';
    atRowStart_ = false;
  }

  std::string text_;
  bool atRowStart_ = true;
};

// Empties this session's temporary table `table` (made by `create` when the session has none
// yet, or the transaction that made it was rolled back) and fills it with `rows`.
void copyInto(Connection& conn, std::string_view create, std::string_view table,
              const CopyRows& rows) {
  conn.sql() << create;
  conn.sql() << fmt::format("TRUNCATE \"{}\"", table);
  pg_conn* handle = HandleOf(conn);
  const std::string copy = fmt::format("COPY \"{}\" FROM STDIN", table);
  check(handle, PQexec(handle, copy.c_str()), PGRES_COPY_IN, "starting to copy rows");
  const std::string& text = rows.text();
  bool sent = true;
  for (size_t at = 0; sent && at < text.size(); at += kCopyChunkBytes) {
    const size_t n = std::min(kCopyChunkBytes, text.size() - at);
    sent = PQputCopyData(handle, text.data() + at, int(n)) == 1;
  }
  // Ending with a message makes the server refuse the copy; its result then says why.
  if (PQputCopyEnd(handle, sent ? nullptr : "the rows could not be sent") != 1)
    check(handle, nullptr, PGRES_COMMAND_OK, "ending a copy of rows");
  // The copy's result, then the end of results; every one is read, so the session stays usable.
  PGresult* result = PQgetResult(handle);
  for (PGresult* more; (more = PQgetResult(handle)) != nullptr;) PQclear(more);
  check(handle, result, PGRES_COMMAND_OK, "copying rows");
}

// Runs `op`, whose statements share this session's temporary rows, inside a transaction: the
// caller's, or one of its own that ends with `op` (the rows would go at the end of each
// statement otherwise). Returns whether the caller's transaction was under way, which means the
// writer lock is held.
template <typename Op>
auto inTransaction(Connection& conn, Op&& op) {
  if (PQtransactionStatus(HandleOf(conn)) == PQTRANS_INTRANS) return op(true);
  conn.sql().begin();
  try {
    auto result = op(false);
    conn.sql().commit();
    return result;
  } catch (...) {
    try {
      conn.sql().rollback();
    } catch (const soci::soci_error&) {
      // The connection is gone, and the server ended the transaction with it.
    }
    throw;
  }
}

// The temporary tables of a session, one per kind of row; a slice's rows in input order (seq).
// Their rows go at the end of each transaction, so nothing of an import stays in memory.
constexpr std::string_view kVisitorRowsTable = "hitloom_visitor_rows";
constexpr std::string_view kCreateVisitorRows = R"(
CREATE TEMPORARY TABLE IF NOT EXISTS "hitloom_visitor_rows" (
  seq bigint, address text, user_agent bigint, resource_views bigint, first_seen timestamp(6),
  country text, country_code text, region text, city text) ON COMMIT DELETE ROWS)";

constexpr std::string_view kEntryRowsTable = "hitloom_entry_rows";
constexpr std::string_view kCreateEntryRows = R"(
CREATE TEMPORARY TABLE IF NOT EXISTS "hitloom_entry_rows" (
  seq bigint, property bigint, visitor bigint, time timestamp(6), status bigint, method text,
  page bigint, query text, referrer text) ON COMMIT DELETE ROWS)";

// The visitors of a slice, matched to the stored ones (the lowest id of a pair); stored ones
// are raised, the others inserted in the order of the input; then each row's id and whether it
// is new, in input order. All in one statement, so its parts see one snapshot and the writer
// lock keeps others from adding visitors in between.
constexpr std::string_view kFindOrMakeVisitors = R"(
WITH s AS MATERIALIZED (SELECT * FROM "hitloom_visitor_rows"),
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
FROM "hitloom_entry_rows" ORDER BY seq
ON CONFLICT DO NOTHING)";

// Whether an entry of the slice's properties is stored within the slice's span of time: only
// then can one of its entries be a duplicate of a stored one.
constexpr std::string_view kStoredInSpan = R"(
SELECT CASE WHEN EXISTS (
  SELECT 1 FROM "raw_log_entries" r
  WHERE r."time" BETWEEN (SELECT min(time) FROM "hitloom_entry_rows")
                     AND (SELECT max(time) FROM "hitloom_entry_rows")
    AND r."property" IN (SELECT DISTINCT property FROM "hitloom_entry_rows")) THEN 1 ELSE 0 END)";

// The entries of a slice that has no stored entry to meet, in input order, each equal to an
// earlier one of the slice left out (the unique index's equality: every column equal; the
// importer never leaves one NULL). Asking the unique index before each row, as ON CONFLICT
// does, took a fifth of the time of storing a new month.
constexpr std::string_view kAddNewRawLogEntries = R"(
INSERT INTO "raw_log_entries" ("property", "visitor", "time", "status", "method", "page",
                               "query", "referrer")
SELECT property, visitor, time, status, method, page, query, referrer
FROM (SELECT *, row_number() OVER (PARTITION BY property, visitor, time, status, method, page,
                                                query, referrer ORDER BY seq) AS copy
      FROM "hitloom_entry_rows") s
WHERE copy = 1 ORDER BY seq)";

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
  // Makes the month partitions the entries need that this writer has not seen yet.
  void ensureMonths(std::span<const RawLogEntry> entries);

  std::optional<bool> partitioned_;  // asked once
  std::set<int64_t> months_;         // known to have their partition
};

void PostgresBulkWriter::ensureMonths(std::span<const RawLogEntry> entries) {
  if (!partitioned_) partitioned_ = EntriesPartitioned(conn_);
  if (!*partitioned_) return;
  std::set<int64_t> missing;
  for (const RawLogEntry& e : entries) {
    const int64_t month = YearMonthOf(*e.Time);
    if (!months_.contains(month)) missing.insert(month);
  }
  EnsureEntryMonths(conn_, missing);
  months_.insert(missing.begin(), missing.end());
}

std::vector<FoundRow> PostgresBulkWriter::FindOrMakeVisitors(std::span<const Visitor> visitors) {
  if (visitors.empty()) return {};
  CopyRows rows;
  for (size_t i = 0; i < visitors.size(); ++i) {
    const Visitor& v = visitors[i];
    rows.Add(int64_t(i))
        .Add(text(v.Address))
        .Add(v.UserAgentID)
        .Add(v.ResourceViews)
        .Add(ServerTimeText(v.FirstSeen))
        .Add(text(v.Country))
        .Add(text(v.CountryCode))
        .Add(text(v.Region))
        .Add(text(v.City))
        .EndRow();
  }
  std::vector<long long> ids(visitors.size());
  std::vector<int> made(visitors.size());
  inTransaction(conn_, [&](bool) {
    copyInto(conn_, kCreateVisitorRows, kVisitorRowsTable, rows);
    planForImport(conn_.sql());
    conn_.sql() << kFindOrMakeVisitors, soci::into(ids), soci::into(made);
    return 0;
  });
  if (ids.size() != visitors.size())
    throw soci::soci_error("visitors were neither found nor stored");
  std::vector<FoundRow> out;
  out.reserve(visitors.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == 0) throw soci::soci_error(fmt::format("visitor {} was not stored", i));
    out.push_back({ids[i], made[i] != 0});
  }
  return out;
}

int64_t PostgresBulkWriter::AddRawLogEntries(std::span<const RawLogEntry> entries) {
  if (entries.empty()) return 0;
  CopyRows rows;
  for (size_t i = 0; i < entries.size(); ++i) {
    const RawLogEntry& e = entries[i];
    rows.Add(int64_t(i))
        .Add(e.PropertyID)
        .Add(e.VisitorID)
        .Add(ServerTimeText(*e.Time))
        .Add(e.Status)
        .Add(text(e.Method))
        .Add(e.PageID)
        .Add(text(e.Query))
        .Add(text(e.Referrer))
        .EndRow();
  }
  return inTransaction(conn_, [&](bool writerLockHeld) {
    ensureMonths(entries);
    copyInto(conn_, kCreateEntryRows, kEntryRowsTable, rows);
    planForImport(conn_.sql());
    // Under the writer lock no one stores entries between the look and the insert; without it
    // only the insert that cannot fail on a duplicate is safe.
    int storedInSpan = 1;
    if (writerLockHeld) conn_.sql() << kStoredInSpan, soci::into(storedInSpan);
    soci::statement st =
        (conn_.sql().prepare << (storedInSpan ? kAddRawLogEntries : kAddNewRawLogEntries));
    st.execute(true);
    return int64_t(st.get_affected_rows());
  });
}

}  // namespace

std::unique_ptr<BulkWriter> NewBulkWriter(Connection& conn, Statements&) {
  return std::make_unique<PostgresBulkWriter>(conn);
}

}  // namespace hitloom::database::postgres
