#include "database/traffic.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <soci/soci.h>

#include <algorithm>
#include <array>
#include <bit>
#include <tuple>

#include "database/connection.h"
#include "database/multirow.h"
#include "database/traffic_sql.h"

namespace hitloom::database {
namespace {

// Stored as their number here; 0 is every other method.
constexpr std::array<std::string_view, 11> kMethods = {kOtherKey, "GET",    "HEAD",    "POST",
                                                       "PUT",     "DELETE", "OPTIONS", "PATCH",
                                                       "CONNECT", "TRACE",  "PROPFIND"};

int64_t methodNumber(std::string_view method) {
  for (size_t i = 1; i < kMethods.size(); ++i)
    if (kMethods[i] == method) return int64_t(i);
  return 0;
}

std::string_view methodOfNumber(int64_t n) {
  return n > 0 && n < int64_t(kMethods.size()) ? kMethods[size_t(n)] : kOtherKey;
}

// FNV-1a over the key, a byte no UTF-8 text holds, and the detail: the same on every engine
// and in every build, as stored digests must stay.
int64_t keyDigest(std::string_view key, std::string_view detail) {
  uint64_t h = 0xcbf29ce484222325u;
  auto add = [&h](unsigned char c) {
    h ^= c;
    h *= 0x100000001b3u;
  };
  for (char c : key) add(static_cast<unsigned char>(c));
  add(0xff);
  for (char c : detail) add(static_cast<unsigned char>(c));
  return std::bit_cast<int64_t>(h);
}

std::string number(int64_t n) { return std::to_string(n); }

// Rows per multi-row statement of counts. Fewer than entries' (kRowsPerStatement): binding
// parameters by name costs time with the square of their number.
constexpr size_t kCountsPerStatement = 100;

// Rows fetched per round trip by the reads.
constexpr size_t kFetch = 2000;

// The first bucket that starts at or after `t`: a read of [from, to) takes the buckets that
// start in it.
long long firstBucket(TimePoint t) {
  int64_t b = BucketOf(t);
  return BucketStart(b) < t ? b + 1 : b;
}

void insertAdding(Connection& conn, std::string_view table,
                  std::span<const std::string_view> columns,
                  std::span<const std::vector<std::string>> rows,
                  std::span<const std::string_view> key, std::span<const std::string_view> added,
                  std::string_view greatest) {
  for (size_t start = 0; start < rows.size(); start += kCountsPerStatement) {
    const size_t end = std::min(rows.size(), start + kCountsPerStatement);
    BoundStatement b(conn.sql());
    std::string sql = "(";
    for (size_t c = 0; c < columns.size(); ++c)
      sql += fmt::format("{}\"{}\"", c ? ", " : "", columns[c]);
    sql += ") VALUES ";
    for (size_t r = start; r < end; ++r) {
      sql += r > start ? ", (" : "(";
      for (size_t c = 0; c < rows[r].size(); ++c) sql += (c ? ", " : "") + b.Bind(rows[r][c]);
      sql += ")";
    }
    b.Prepare(conn.engine().InsertAdding(table, sql, key, added, greatest)).execute(true);
  }
}

}  // namespace

int64_t BucketOf(TimePoint t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  return seconds >= 0 ? seconds / kBucketSeconds
                      : -((-seconds + kBucketSeconds - 1) / kBucketSeconds);
}

TimePoint BucketStart(int64_t bucket) {
  return TimePoint(std::chrono::seconds(bucket * kBucketSeconds));
}

std::string_view TrafficKindName(TrafficKind kind) {
  switch (kind) {
    case TrafficKind::kBrowserPage:
      return "Browser page";
    case TrafficKind::kBrowserResource:
      return "Browser resource";
    case TrafficKind::kCrawler:
      return "Crawler";
    case TrafficKind::kOtherTool:
      return "Other tool";
  }
  return "Other tool";
}

std::string_view CountedMethod(std::string_view method) {
  return methodOfNumber(methodNumber(method));
}

void WriteTrafficCounts(Connection& conn, std::span<const TrafficCount> counts) {
  static constexpr std::string_view columns[] = {"property", "bucket", "kind", "status",
                                                 "method",   "hits",   "bytes"};
  static constexpr std::string_view key[] = {"property", "bucket", "kind", "status", "method"};
  static constexpr std::string_view added[] = {"hits", "bytes"};
  std::vector<std::vector<std::string>> rows;
  rows.reserve(counts.size());
  for (const TrafficCount& c : counts) {
    rows.push_back({number(c.Property), number(c.Bucket), number(int64_t(c.Kind)), number(c.Status),
                    number(methodNumber(c.Method)), number(c.Hits), number(c.Bytes)});
  }
  insertAdding(conn, "traffic_counts", columns, rows, key, added, "");
}

void WriteKeyedCounts(Connection& conn, std::span<const KeyedCount> counts) {
  static constexpr std::string_view columns[] = {"property", "bucket", "facet",    "key_digest",
                                                 "key",      "detail", "hits",     "pages",
                                                 "partial",  "bytes",  "last_seen"};
  static constexpr std::string_view key[] = {"property", "facet", "bucket", "key_digest"};
  static constexpr std::string_view added[] = {"hits", "pages", "partial", "bytes"};
  const Engine& engine = conn.engine();
  std::vector<std::vector<std::string>> rows;
  rows.reserve(counts.size());
  for (const KeyedCount& c : counts) {
    rows.push_back({number(c.Property), number(c.Bucket), number(int64_t(c.Kind)),
                    number(keyDigest(c.Key, c.Detail)), engine.StorableText(c.Key),
                    engine.StorableText(c.Detail), number(c.Hits), number(c.Pages),
                    number(c.Partial), number(c.Bytes), number(c.LastSeen)});
  }
  insertAdding(conn, "traffic_keys", columns, rows, key, added, "last_seen");
}

void WriteTrafficCountsByRow(Connection& conn, std::span<const TrafficCount> counts) {
  if (counts.empty()) return;
  static constexpr std::string_view key[] = {"property", "bucket", "kind", "status", "method"};
  static constexpr std::string_view added[] = {"hits", "bytes"};
  long long property, bucket, kind, status, method, hits, bytes;
  soci::statement st =
      (conn.sql().prepare << conn.engine().InsertAdding(
           "traffic_counts",
           "(\"property\", \"bucket\", \"kind\", \"status\", \"method\", \"hits\", \"bytes\") "
           "VALUES (:p, :b, :k, :s, :m, :h, :y)",
           key, added, ""),
       soci::use(property, "p"), soci::use(bucket, "b"), soci::use(kind, "k"),
       soci::use(status, "s"), soci::use(method, "m"), soci::use(hits, "h"), soci::use(bytes, "y"));
  for (const TrafficCount& c : counts) {
    property = c.Property, bucket = c.Bucket, kind = int64_t(c.Kind), status = c.Status;
    method = methodNumber(c.Method), hits = c.Hits, bytes = c.Bytes;
    st.execute(true);
  }
}

void WriteKeyedCountsByRow(Connection& conn, std::span<const KeyedCount> counts) {
  if (counts.empty()) return;
  static constexpr std::string_view key[] = {"property", "facet", "bucket", "key_digest"};
  static constexpr std::string_view added[] = {"hits", "pages", "partial", "bytes"};
  long long property, bucket, facet, digest, hits, pages, partial, bytes, lastSeen;
  std::string keyText, detail;
  soci::statement st =
      (conn.sql().prepare << conn.engine().InsertAdding(
           "traffic_keys",
           "(\"property\", \"bucket\", \"facet\", \"key_digest\", \"key\", \"detail\", "
           "\"hits\", \"pages\", \"partial\", \"bytes\", \"last_seen\") VALUES (:p, :b, :f, :d, "
           ":k, :t, :h, :g, :r, :y, :l)",
           key, added, "last_seen"),
       soci::use(property, "p"), soci::use(bucket, "b"), soci::use(facet, "f"),
       soci::use(digest, "d"), soci::use(keyText, "k"), soci::use(detail, "t"),
       soci::use(hits, "h"), soci::use(pages, "g"), soci::use(partial, "r"), soci::use(bytes, "y"),
       soci::use(lastSeen, "l"));
  const Engine& engine = conn.engine();
  for (const KeyedCount& c : counts) {
    property = c.Property, bucket = c.Bucket, facet = int64_t(c.Kind);
    digest = keyDigest(c.Key, c.Detail);
    keyText = engine.StorableText(c.Key), detail = engine.StorableText(c.Detail);
    hits = c.Hits, pages = c.Pages, partial = c.Partial, bytes = c.Bytes, lastSeen = c.LastSeen;
    st.execute(true);
  }
}

std::vector<TrafficCount> ReadTrafficCounts(Connection& conn, const CountRange& range) {
  long long p = range.Property, from = firstBucket(range.From), to = firstBucket(range.To);
  std::vector<long long> bucket(kFetch), kind(kFetch), status(kFetch), method(kFetch), hits(kFetch),
      bytes(kFetch);
  soci::statement st =
      (conn.sql().prepare << "SELECT \"bucket\", \"kind\", \"status\", \"method\", \"hits\", "
                             "\"bytes\" FROM \"traffic_counts\" WHERE \"property\" = :p AND "
                             "\"bucket\" >= :f AND \"bucket\" < :t ORDER BY \"bucket\", \"kind\", "
                             "\"status\", \"method\"",
       soci::use(p, "p"), soci::use(from, "f"), soci::use(to, "t"), soci::into(bucket),
       soci::into(kind), soci::into(status), soci::into(method), soci::into(hits),
       soci::into(bytes));
  std::vector<TrafficCount> out;
  st.execute();
  while (st.fetch()) {
    for (size_t i = 0; i < bucket.size(); ++i) {
      out.push_back(TrafficCount{range.Property, bucket[i], TrafficKind(kind[i]), status[i],
                                 std::string(methodOfNumber(method[i])), hits[i], bytes[i]});
    }
    for (auto* v : {&bucket, &kind, &status, &method, &hits, &bytes}) v->resize(kFetch);
  }
  return out;
}

std::vector<TrafficCount> ReadBrowserPageViews(Connection& conn,
                                               std::span<const int64_t> properties,
                                               std::span<const TimePoint> periods) {
  if (properties.empty() || periods.size() < 2) return {};
  const Engine& engine = conn.engine();
  long long k = int64_t(TrafficKind::kBrowserPage), f = firstBucket(periods.front()),
            t = firstBucket(periods.back());
  // Summed by period in the database: a thousand properties' month of quarter hours is millions
  // of rows, their days tens of thousands. Ids and buckets are integers written into the text,
  // so nothing from outside shapes the statement; the list of ids lets the index lead each
  // property to its range of buckets, where a condition on the bucket alone reads the table.
  std::string period = fmt::format("{}", firstBucket(periods[periods.size() - 2]));
  if (periods.size() > 2) {
    std::string whens;
    for (size_t i = 1; i + 1 < periods.size(); ++i) {
      whens += fmt::format(" WHEN \"bucket\" < {} THEN {}", firstBucket(periods[i]),
                           firstBucket(periods[i - 1]));
    }
    period = fmt::format("CASE{} ELSE {} END", whens, period);
  }
  const std::string sql = fmt::format(
      "SELECT \"property\", {0} AS \"period\", {1}, {2} FROM \"traffic_counts\" WHERE "
      "\"property\" IN ({3}) AND \"bucket\" >= :f AND \"bucket\" < :t AND \"kind\" = :k GROUP BY "
      "\"property\", \"period\" ORDER BY \"property\", \"period\"",
      period, engine.IntegerSum("hits"), engine.IntegerSum("bytes"), fmt::join(properties, ","));
  std::vector<long long> property(kFetch), bucket(kFetch), hits(kFetch), bytes(kFetch);
  soci::statement st =
      (conn.sql().prepare << sql, soci::use(k, "k"), soci::use(f, "f"), soci::use(t, "t"),
       soci::into(property), soci::into(bucket), soci::into(hits), soci::into(bytes));
  std::vector<TrafficCount> out;
  st.execute();
  while (st.fetch()) {
    for (size_t i = 0; i < bucket.size(); ++i) {
      out.push_back(TrafficCount{property[i], bucket[i], TrafficKind::kBrowserPage, 0, "", hits[i],
                                 bytes[i]});
    }
    for (auto* v : {&property, &bucket, &hits, &bytes}) v->resize(kFetch);
  }
  return out;
}

std::vector<KeyedCount> ReadKeyedCounts(Connection& conn, const CountRange& range, Facet facet,
                                        bool totals) {
  const Engine& engine = conn.engine();
  long long p = range.Property, k = int64_t(facet), from = firstBucket(range.From),
            to = firstBucket(range.To);
  const std::string where =
      "FROM \"traffic_keys\" WHERE \"property\" = :p AND \"facet\" = :k AND \"bucket\" >= :f AND "
      "\"bucket\" < :t";
  const std::string sql =
      totals ? fmt::format(
                   "SELECT 0, \"key\", \"detail\", {}, {}, {}, {}, MAX(\"last_seen\") {} "
                   "GROUP BY \"key_digest\", \"key\", \"detail\"",
                   engine.IntegerSum("hits"), engine.IntegerSum("pages"),
                   engine.IntegerSum("partial"), engine.IntegerSum("bytes"), where)
             : fmt::format(
                   "SELECT \"bucket\", \"key\", \"detail\", \"hits\", \"pages\", "
                   "\"partial\", \"bytes\", \"last_seen\" {}",
                   where);
  std::vector<long long> bucket(kFetch), hits(kFetch), pages(kFetch), partial(kFetch),
      bytes(kFetch), lastSeen(kFetch);
  std::vector<std::string> key(kFetch), detail(kFetch);
  std::vector<soci::indicator> keyInd(kFetch), detailInd(kFetch);
  soci::statement st =
      (conn.sql().prepare << sql, soci::use(p, "p"), soci::use(k, "k"), soci::use(from, "f"),
       soci::use(to, "t"), soci::into(bucket), soci::into(key, keyInd),
       soci::into(detail, detailInd), soci::into(hits), soci::into(pages), soci::into(partial),
       soci::into(bytes), soci::into(lastSeen));
  std::vector<KeyedCount> out;
  st.execute();
  while (st.fetch()) {
    for (size_t i = 0; i < bucket.size(); ++i) {
      out.push_back(KeyedCount{range.Property, bucket[i], facet,
                               keyInd[i] == soci::i_null ? std::string() : std::move(key[i]),
                               detailInd[i] == soci::i_null ? std::string() : std::move(detail[i]),
                               hits[i], pages[i], partial[i], bytes[i], lastSeen[i]});
    }
    for (auto* v : {&bucket, &hits, &pages, &partial, &bytes, &lastSeen}) v->resize(kFetch);
    key.resize(kFetch), detail.resize(kFetch), keyInd.resize(kFetch), detailInd.resize(kFetch);
  }
  // Ordered here, byte by byte: the servers' collations order texts each their own way.
  std::sort(out.begin(), out.end(), [](const KeyedCount& a, const KeyedCount& b) {
    return std::tie(a.Bucket, b.Hits, a.Key, a.Detail) <
           std::tie(b.Bucket, a.Hits, b.Key, b.Detail);
  });
  return out;
}

int64_t DeleteCountsBefore(Connection& conn, int64_t bucket) {
  long long b = bucket;
  int64_t deleted = 0;
  for (std::string_view table : {"traffic_counts", "traffic_keys"}) {
    soci::statement st =
        (conn.sql().prepare << fmt::format("DELETE FROM \"{}\" WHERE \"bucket\" < :b", table),
         soci::use(b, "b"));
    st.execute(true);
    deleted += st.get_affected_rows();
  }
  return deleted;
}

}  // namespace hitloom::database
