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
  Source(Connection& conn, int64_t property, TimePoint from, TimePoint to) : conn_(conn) {
    cursor_ = ValueOrThrow(Cursor::Open(
        conn,
        "SELECT \"visitor\", \"time\", \"page\", \"query\", \"referrer\" FROM "
        "\"raw_log_entries\" WHERE \"property\" = $1 AND \"time\" >= $2 AND \"time\" < $3 AND "
        "\"status\" = 200 AND \"method\" = 'GET' ORDER BY \"time\", \"id\"",
        {std::to_string(property), ServerTimeText(from), ServerTimeText(to)}));
  }

  size_t Next(size_t max, PageRequestBatch& batch, std::vector<long long>& visitors,
              std::vector<long long>& pages) override {
    Rows rows = ValueOrThrow(cursor_->Fetch(max));
    const size_t count = rows.size();
    const size_t first = batch.Requests.size();
    batch.Requests.resize(first + count);
    for (size_t i = 0; i < count; ++i) {
      PageRequest& r = batch.Requests[first + i];
      visitors.push_back(rows.Int(i, 0));
      r.Time = rows.Time(i, 1);
      pages.push_back(rows.Int(i, 2));
      r.Query = batch.Texts.Copy(rows.Text(i, 3));
      r.Referrer = batch.Texts.Copy(rows.Text(i, 4));
    }
    return count;
  }

  void Read(RecordKind kind, std::span<const long long> ids,
            const std::function<void(const RecordRow&)>& onRow) override {
    const std::string select = RecordSelect(kind, conn_.engine()) + " = ANY(CAST($1 AS bigint[]))";
    for (size_t at = 0; at < ids.size(); at += kIdsPerLookup) {
      const auto chunk = ids.subspan(at, std::min(kIdsPerLookup, ids.size() - at));
      Rows rows =
          ValueOrThrow(Query(conn_, select, {fmt::format("{{{}}}", fmt::join(chunk, ","))}));
      for (size_t i = 0; i < rows.size(); ++i) onRow(Row(rows, i));
    }
  }

 private:
  Connection& conn_;
  std::unique_ptr<Cursor> cursor_;
};

}  // namespace

std::unique_ptr<PageRequestSource> OpenPageRequests(Connection& conn, int64_t property,
                                                    TimePoint from, TimePoint to) {
  return std::make_unique<Source>(conn, property, from, to);
}

}  // namespace hitloom::database::postgres
