#include <fmt/format.h>
#include <fmt/ranges.h>
#include <mysql.h>
#include <soci/mysql/soci-mysql.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "database/mysql/mysql.h"
#include "database/mysql/stream.h"

namespace hitloom::database::mysql {
namespace {

// A row of a look-up statement, in the text protocol.
class Row final : public RecordRow {
 public:
  Row(MYSQL_ROW row, const unsigned long* lengths) : row_(row), lengths_(lengths) {}
  long long Int(int column) const override {
    long long value = 0;
    const std::string_view text = View(column);
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
  }
  bool IsNull(int column) const override { return row_[column] == nullptr; }
  std::string_view View(int column) const override {
    return row_[column] ? std::string_view(row_[column], lengths_[column]) : std::string_view();
  }

 private:
  MYSQL_ROW row_;
  const unsigned long* lengths_;
};

// One statement streams the range on a connection of its own, and the look-ups run on the
// walk's connection meanwhile: one statement per kind and chunk of ids, its ids written into it
// (numbers the walk read), through the client library. Paged by keys, a month of 253,000 page
// requests took 1.16-1.78 s, as every page was a statement with its own sort.
class Source final : public PageRequestSource {
 public:
  // The entries after one are asked for only when there is one: with "id" > 0 in it, MariaDB
  // reads a whole month through the property's index, row by row, in place of one pass over the
  // table (a month of 10M lines: 6.8 s against 5.0 s).
  Source(Connection& conn, const RequestRange& range) : conn_(conn) {
    std::string sql =
        "SELECT \"visitor\", \"time\", \"page\", \"query\", \"referrer\", \"id\" FROM "
        "\"raw_log_entries\" WHERE \"property\" = ? AND \"time\" >= ? AND \"time\" < ? AND ";
    std::vector<Stream::Param> params{range.Property, ServerTimeText(range.From),
                                      ServerTimeText(range.To)};
    if (range.AfterEntry > 0) {
      sql += "\"id\" > ? AND ";
      params.emplace_back(range.AfterEntry);
    }
    sql += "\"status\" = 200 AND \"method\" = 'GET' ORDER BY \"time\", \"id\"";
    stream_ = ValueOrThrow(Stream::Open(ValueOrThrow(conn.OpenAnother()), sql, params));
  }

  size_t Next(size_t max, PageRequestBatch& batch, RequestIds& ids) override {
    Stream& rows = *stream_;
    size_t read = 0;
    while (read < max && ValueOrThrow(rows.Next())) {
      PageRequest& r = batch.Requests.emplace_back();
      ids.Visitors.push_back(rows.Int(0));
      r.Time = rows.Time(1);
      ids.Pages.push_back(rows.Int(2));
      r.Query = batch.Texts.Copy(rows.Text(3));
      r.Referrer = batch.Texts.Copy(rows.Text(4));
      ids.Entries.push_back(rows.Int(5));
      ++read;
    }
    return read;
  }

  void Read(RecordKind kind, std::span<const long long> ids, const RecordCallback& onRow) override {
    const std::string select = RecordSelect(kind, conn_.engine());
    for (size_t at = 0; at < ids.size(); at += kIdsPerLookup) {
      const auto chunk = ids.subspan(at, std::min(kIdsPerLookup, ids.size() - at));
      query(fmt::format("{} IN ({})", select, fmt::join(chunk, ",")), onRow);
    }
  }

  void ReadRun(RecordKind kind, long long first, long long last,
               const RecordCallback& onRow) override {
    query(fmt::format("{} BETWEEN {} AND {}", RecordSelect(kind, conn_.engine()), first, last),
          onRow);
  }

 private:
  // Runs a look-up (its numbers written into it: ids the walk read) and streams its rows.
  void query(const std::string& sql, const RecordCallback& onRow) {
    MYSQL* handle = HandleOf(conn_);
    auto check = [handle](bool ok) {
      if (!ok) throw soci::mysql_soci_error(mysql_error(handle), int(mysql_errno(handle)));
    };
    check(mysql_real_query(handle, sql.data(), (unsigned long)sql.size()) == 0);
    std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> result(mysql_use_result(handle),
                                                            mysql_free_result);
    check(result != nullptr);
    while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
      onRow(Row(row, mysql_fetch_lengths(result.get())));
    }
    check(mysql_errno(handle) == 0);
  }

  Connection& conn_;
  std::unique_ptr<Stream> stream_;
};

}  // namespace

std::unique_ptr<PageRequestSource> OpenPageRequests(Connection& conn, const RequestRange& range) {
  return std::make_unique<Source>(conn, range);
}

}  // namespace hitloom::database::mysql
