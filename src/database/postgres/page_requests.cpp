#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>

#include "database/postgres/cursor.h"
#include "database/postgres/postgres.h"

namespace hitloom::database::postgres {
namespace {

class Row final : public RecordRow {
 public:
  Row(const Rows& rows, size_t row) : rows_(rows), row_(row) {}
  long long Int(int column) const override { return rows_.Int(row_, column); }
  bool IsNull(int column) const override { return rows_.IsNull(row_, column); }
  std::string_view View(int column) const override { return rows_.Text(row_, column); }

 private:
  const Rows& rows_;
  size_t row_;
};

// One cursor over the whole range, fetched a batch at a time: keyset pages cost a statement, a plan
// and an incremental sort each (a month of 253,000 page requests: 0.72-1.09 s paged). The look-ups
// between fetches run in the cursor's transaction, so they see its snapshot: one statement per
// kind and chunk of ids, through libpq with binary rows. Read through SOCI, into strings, they
// took a third of the walk.
class Source final : public PageRequestSource {
 public:
  Source(Connection& conn, const RequestRange& range) : conn_(conn) {
    cursor_ = ValueOrThrow(Cursor::Open(
        conn,
        "SELECT \"visitor\", \"time\", \"page\", \"query\", \"referrer\", \"id\" FROM "
        "\"raw_log_entries\" WHERE \"property\" = $1 AND \"time\" >= $2 AND \"time\" < $3 AND "
        "\"id\" > $4 AND \"status\" = 200 AND \"method\" = 'GET' ORDER BY \"time\", \"id\"",
        {std::to_string(range.Property), ServerTimeText(range.From), ServerTimeText(range.To),
         std::to_string(range.AfterEntry)}));
  }

  size_t Next(size_t max, PageRequestBatch& batch, RequestIds& ids) override {
    Rows rows = ValueOrThrow(cursor_->Fetch(max));
    const size_t count = rows.size();
    const size_t first = batch.Requests.size();
    batch.Requests.resize(first + count);
    for (size_t i = 0; i < count; ++i) {
      PageRequest& r = batch.Requests[first + i];
      ids.Visitors.push_back(rows.Int(i, 0));
      r.Time = rows.Time(i, 1);
      ids.Pages.push_back(rows.Int(i, 2));
      r.Query = batch.Texts.Copy(rows.Text(i, 3));
      r.Referrer = batch.Texts.Copy(rows.Text(i, 4));
      ids.Entries.push_back(rows.Int(i, 5));
    }
    return count;
  }

  void Read(RecordKind kind, std::span<const long long> ids, const RecordCallback& onRow) override {
    const std::string select = RecordSelect(kind, conn_.engine()) + " = ANY(CAST($1 AS bigint[]))";
    for (size_t at = 0; at < ids.size(); at += kIdsPerLookup) {
      const auto chunk = ids.subspan(at, std::min(kIdsPerLookup, ids.size() - at));
      Rows rows =
          ValueOrThrow(Query(conn_, select, {fmt::format("{{{}}}", fmt::join(chunk, ","))}));
      for (size_t i = 0; i < rows.size(); ++i) onRow(Row(rows, i));
    }
  }

  // In steps of ids, so that a long run never holds more than a step's rows in memory.
  void ReadRun(RecordKind kind, long long first, long long last,
               const RecordCallback& onRow) override {
    const std::string select = RecordSelect(kind, conn_.engine()) + " BETWEEN $1 AND $2";
    for (long long from = first; from <= last;) {
      const long long to = last - from < kIdsPerRun ? last : from + kIdsPerRun - 1;
      Rows rows = ValueOrThrow(Query(conn_, select, {std::to_string(from), std::to_string(to)}));
      for (size_t i = 0; i < rows.size(); ++i) onRow(Row(rows, i));
      if (to == last) break;
      from = to + 1;
    }
  }

 private:
  Connection& conn_;
  std::unique_ptr<Cursor> cursor_;
};

}  // namespace

std::unique_ptr<PageRequestSource> OpenPageRequests(Connection& conn, const RequestRange& range) {
  return std::make_unique<Source>(conn, range);
}

}  // namespace hitloom::database::postgres
