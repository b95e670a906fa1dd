/*
 * Checks how counted log lines become traffic totals and keyed rows per time bucket, and how a
 * path yields its file type. The counter tests build lines at minute offsets from one fixed
 * midnight, feed them to Count in time order and collect rows with Take into a fresh batch.
 * Take(true) hands out everything still pending, while Take(false) holds back buckets that late
 * lines may still reach. Counting can go on after a Take, and the next batch then carries only
 * what was added since.
 */
#include "importer/traffic_counter.h"

#include <gtest/gtest.h>

#include <map>

namespace hitloom::importer {
namespace {

using namespace std::chrono;
using database::Facet;
using database::KeyedCount;
using database::kOtherKey;
using database::TrafficKind;

// Midnight is also the start of a bucket, so minutes 0 to 14 share one and minute 15 opens the
// next.
const TimePoint kStart = TimePoint(sys_days(year(2024) / 5 / 1));

CountedLine line(int minute, int64_t status, std::string_view path,
                 TrafficKind kind = TrafficKind::kBrowserPage, int64_t bytes = 100) {
  CountedLine l;
  l.time = kStart + minutes(minute);
  l.status = status;
  l.method = "GET";
  l.bytes = bytes;
  l.path = path;
  l.kind = kind;
  // Only browser pages are marked as pages here; a test that needs a crawler's page request sets
  // the flag itself.
  l.page = kind == TrafficKind::kBrowserPage;
  return l;
}

// Keeps the batch's own order, which the tests rely on when they index the result.
std::vector<KeyedCount> facet(const CountBatch& b, Facet f) {
  std::vector<KeyedCount> out;
  for (const auto& k : b.keyed)
    if (k.Kind == f) out.push_back(k);
  return out;
}

// Only a dot in the last segment counts, so /a.b/c has no type, and neither does a name ending in
// its dot. Extensions that are too long or hold characters such as % or non-ASCII bytes share
// "(other)" instead of each becoming a type.
TEST(FileTypeOf, TakesTheLastSegmentsExtensionInLowerCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"/style.CSS", "css"},
      {"/a.b/c", ""},
      {"/", ""},
      {"", ""},
      {"/dir.d/file.tar.gz", "gz"},
      {"/x.", ""},
      {"/x.verylongextension", "(other)"},
      {"/x.p%68p", "(other)"},
      {"/caf\xC3\xA9.h\xC3\xA9", "(other)"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(FileTypeOf(path), type) << path;
}

TEST(TrafficCounter, CountsEveryLineOnceAndEachFacetItsOwnLines) {
  TrafficCounter counter({"zip", "pdf"});
  std::vector<CountedLine> lines = {
      line(0, 200, "/"),
      line(1, 200, "/app.js", TrafficKind::kBrowserResource, 5000),
      line(2, 404, "/missing"),
      line(3, 410, "/gone"),
      line(4, 503, "/api"),
      line(5, 200, "/file.zip", TrafficKind::kBrowserResource, 1000),
      line(6, 206, "/file.zip", TrafficKind::kBrowserResource, 300),
      line(7, 304, "/file.zip", TrafficKind::kBrowserResource, 0),
      line(8, 200, "/file.tar", TrafficKind::kBrowserResource, 10),
      line(9, 200, "/about", TrafficKind::kCrawler, 700),
      line(10, 200, "/logo.png", TrafficKind::kCrawler, 70),
      line(20, 200, "/", TrafficKind::kOtherTool, 1),
  };
  lines[2].referrer = "https://site.example/links";
  for (int i : {9, 10})
    lines[size_t(i)].botName = "GPTBot", lines[size_t(i)].botCategory = "ai-crawler";
  lines[9].page = true;  // a crawler's page request
  lines[11].botName = "curl", lines[11].botCategory = "library-tool";
  lines[11].method = "BREW";
  for (const auto& l : lines) counter.Count(l);
  CountBatch out;
  counter.Take(true, out);

  int64_t hits = 0, bytes = 0;
  std::map<std::pair<int, int64_t>, int64_t> byKindStatus;
  for (const auto& t : out.traffic) {
    hits += t.Hits, bytes += t.Bytes;
    byKindStatus[{int(t.Kind), t.Status}] += t.Hits;
  }
  EXPECT_EQ(hits, int64_t(lines.size()));
  // The four lines with the default 100 bytes are minutes 0, 2, 3 and 4; the 304 adds nothing.
  EXPECT_EQ(bytes, 100 * 4 + 5000 + 1000 + 300 + 10 + 700 + 70 + 1);
  // /app.js, /file.zip and /file.tar; the 206 and the 304 fall under their own statuses.
  EXPECT_EQ((byKindStatus[{int(TrafficKind::kBrowserResource), 200}]), 3);
  EXPECT_EQ((byKindStatus[{int(TrafficKind::kCrawler), 200}]), 2);
  // Two buckets: minutes 0 to 14 and 15 to 29.
  EXPECT_EQ(out.traffic.back().Bucket, database::BucketOf(kStart) + 1);
  // The last row is the minute 20 line, whose unknown method BREW is folded into the shared key.
  EXPECT_EQ(out.traffic.back().Method, kOtherKey);

  auto crawlers = facet(out, Facet::kCrawler);
  ASSERT_EQ(crawlers.size(), 2u);
  EXPECT_EQ(crawlers[0].Key, "GPTBot");
  EXPECT_EQ(crawlers[0].Detail, "ai-crawler");
  EXPECT_EQ(crawlers[0].Hits, 2);
  // Both GPTBot lines are hits, but only /about was flagged as a page.
  EXPECT_EQ(crawlers[0].Pages, 1);
  EXPECT_EQ(crawlers[0].Bytes, 770);
  EXPECT_EQ(crawlers[0].LastSeen,
            duration_cast<seconds>((kStart + minutes(10)).time_since_epoch()).count());
  EXPECT_EQ(crawlers[1].Key, "curl");

  auto missing = facet(out, Facet::kNotFound);
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0].Key, "/gone");
  EXPECT_EQ(missing[1].Key, "/missing");
  // Detail depends on the facet: the referrer for a missing path, the status for a server error,
  // the category for a bot.
  EXPECT_EQ(missing[1].Detail, "https://site.example/links");
  auto failing = facet(out, Facet::kServerError);
  ASSERT_EQ(failing.size(), 1u);
  EXPECT_EQ(failing[0].Detail, "503");

  auto downloads = facet(out, Facet::kDownload);
  ASSERT_EQ(downloads.size(), 1u);  // neither the 304 nor the .tar
  EXPECT_EQ(downloads[0].Key, "/file.zip");
  // The 200 and the 206 both count as downloads, 1000 + 300 bytes, and the 206 alone is partial.
  EXPECT_EQ(downloads[0].Hits, 2);
  EXPECT_EQ(downloads[0].Partial, 1);
  EXPECT_EQ(downloads[0].Bytes, 1300);

  int64_t typed = 0;
  for (const auto& k : facet(out, Facet::kFileType)) typed += k.Hits;
  // Paths without an extension are counted too, under the empty type, so the sum reaches all
  // twelve lines.
  EXPECT_EQ(typed, int64_t(lines.size()));
}

TEST(TrafficCounter, KeepsTheMostFrequentKeysOfABucketAndFoldsTheRest) {
  // Room for three keys per facet and bucket, with the shared key's row coming on top of them.
  TrafficCounter counter({}, 3);
  std::vector<std::string> paths;
  for (int i = 0; i < 50; ++i) paths.push_back("/scan" + std::to_string(i));
  for (const auto& p : paths) counter.Count(line(0, 404, p));
  for (int i = 0; i < 5; ++i) counter.Count(line(1, 404, "/often"));
  for (int i = 0; i < 2; ++i) counter.Count(line(2, 404, "/twice"));
  CountBatch first;
  counter.Take(true, first);
  auto missing = facet(first, Facet::kNotFound);
  ASSERT_EQ(missing.size(), 4u);
  EXPECT_EQ(missing[0].Key, "/often");
  // Rows come in key order, not by hits: /scan0 with one hit stands before /twice with two.
  EXPECT_EQ(missing[1].Key, "/scan0");  // the first of the ties by key
  EXPECT_EQ(missing[2].Key, "/twice");
  EXPECT_EQ(missing[3].Key, kOtherKey);
  // Of the 50 paths seen once, /scan0 took the last place and the other 49 are summed here.
  EXPECT_EQ(missing[3].Hits, 49);

  // Late lines of the bucket: a kept key adds to its row, a new one has no room.
  counter.Count(line(3, 404, "/often"));
  counter.Count(line(4, 404, "/new"));
  CountBatch late;
  counter.Take(true, late);
  auto added = facet(late, Facet::kNotFound);
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].Key, "/often");
  EXPECT_EQ(added[1].Key, kOtherKey);
  // One and not 50: the batch holds the increase since the last Take. /new is folded although this
  // batch has few keys, because the bucket's three places stay taken.
  EXPECT_EQ(added[1].Hits, 1);
}

TEST(TrafficCounter, HandsOutABucketOnceTheLogIsAnHourPastIt) {
  TrafficCounter counter({});
  counter.Count(line(0, 200, "/"));
  counter.Count(line(60, 200, "/"));
  CountBatch early;
  counter.Take(false, early);
  // The first bucket ends at minute 15, so it stays open until the log reaches minute 75; minute
  // 60 is too early and 76 is enough.
  EXPECT_TRUE(early.Empty());
  counter.Count(line(76, 200, "/"));
  CountBatch closed;
  counter.Take(false, closed);
  ASSERT_EQ(closed.traffic.size(), 1u);
  EXPECT_EQ(closed.traffic[0].Bucket, database::BucketOf(kStart));
  CountBatch rest;
  counter.Take(true, rest);
  // Minutes 60 and 76 lie in different buckets, and the bucket already handed out does not come
  // again.
  EXPECT_EQ(rest.traffic.size(), 2u);
}

}  // namespace
}  // namespace hitloom::importer
