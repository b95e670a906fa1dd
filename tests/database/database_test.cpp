#include "database/database.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "test_databases.h"

namespace hitloom::database {
namespace {

using namespace std::chrono;
using testing::AvailableEngines;
using testing::TestDatabase;

TimePoint at(int hh, int mm, int ss, int ms = 0) {
  return TimePoint(sys_days(year(2023) / 10 / 10)) + hours(hh) + minutes(mm) + seconds(ss) +
         milliseconds(ms);
}

UserAgent classify(std::string_view) {
  UserAgent ua;
  ua.OperatingSystem = "Linux";
  ua.Browser = "Internet Explorer";
  return ua;
}

// Every test runs on each engine the test script started, each time on a fresh database.
class Storage : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDatabase>(GetParam());
    auto opened = Database::New(db_->url());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    handle_ = std::move(*opened);
  }

  Database& db() { return *handle_; }

  // A property, a page, a user agent and a visitor to hang entries on.
  struct Fixture {
    int64_t property, page, userAgent, visitor;
  };
  Fixture seed() {
    Fixture f;
    f.property = db().AddProperty("site")->ID;
    f.page = db().FindOrMakePage("/")->id;
    f.userAgent = db().FindOrMakeUserAgent("Mozilla/5.0", classify)->id;
    f.visitor = db().FindOrMakeVisitor("10.0.0.1", f.userAgent, 1, at(9, 0, 0))->id;
    return f;
  }
  // `count` visitors of the fixture's user agent, each at its own address in 10.`net`.0.0/16,
  // with 0, 1 or 2 resource views in turn.
  std::vector<Visitor> visitorsIn(const Fixture& f, int net, size_t count) {
    std::vector<Visitor> visitors(count);
    for (size_t i = 0; i < count; ++i) {
      visitors[i].Address = fmt::format("10.{}.{}.{}", net, i / 250, i % 250);
      visitors[i].UserAgentID = f.userAgent, visitors[i].ResourceViews = int64_t(i % 3);
      visitors[i].FirstSeen = at(9, 0, 0);
    }
    return visitors;
  }
  RawLogEntry entry(const Fixture& f, TimePoint t) {
    RawLogEntry e;
    e.PropertyID = f.property, e.VisitorID = f.visitor, e.PageID = f.page;
    e.Time = t, e.Status = 200, e.Method = "GET", e.Query = "a=1", e.Referrer = "";
    return e;
  }

  // What a page-request walk delivered, copied out of its batches: the requests, the batch sizes
  // and the records, each kind indexed by walk number.
  struct Walked {
    struct Request {
      uint32_t visitor, page;
      TimePoint time;
      std::string query, referrer;
    };
    struct Agent {
      std::string value, browser;
    };
    struct Visitor {
      std::string address;
      uint32_t agent;
      int64_t resourceViews;
      TimePoint firstSeen;
      std::string country, countryCode, region, city;
    };
    std::vector<size_t> sizes;
    std::vector<Request> requests;
    std::vector<Agent> agents;
    std::vector<Visitor> visitors;
    std::vector<std::string> pages;
  };
  Result<Walked> walk(int64_t property, TimePoint from, TimePoint to, int64_t block) {
    Walked w;
    auto walked =
        db().GetPageRequests(property, from, to, block, [&](PageRequestBatch&& b) -> Result<void> {
          w.sizes.push_back(b.Requests.size());
          for (const auto& a : b.UserAgents)
            w.agents.push_back({std::string(a.Value), std::string(a.Browser)});
          for (const auto& v : b.Visitors)
            w.visitors.push_back({std::string(v.Address), v.UserAgent, v.ResourceViews, v.FirstSeen,
                                  std::string(v.Country), std::string(v.CountryCode),
                                  std::string(v.Region), std::string(v.City)});
          for (const auto& p : b.Pages) w.pages.emplace_back(p.Path);
          for (const auto& r : b.Requests)
            w.requests.push_back(
                {r.Visitor, r.Page, r.Time, std::string(r.Query), std::string(r.Referrer)});
          return {};
        });
    if (!walked) return Fail(walked.error());
    return w;
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Database> handle_;
};

// SQLite keeps times as texts that sort like the times; the import's writer makes each text its
// own fast way, which must give exactly the stored form for any time, in any order.
TEST_P(Storage, EntryTimesAreStoredInTheStoredTextForm) {
  if (GetParam() != "sqlite3") GTEST_SKIP() << "times are texts only on SQLite";
  const Fixture f = seed();
  const TimePoint day = TimePoint(sys_days(year(2024) / 2 / 29));
  const std::vector<TimePoint> times = {
      at(10, 0, 0),
      at(10, 0, 1),
      at(23, 59, 59),
      at(0, 0, 0),
      day,
      day + hours(13) + minutes(5) + seconds(9),
      day + seconds(7) + milliseconds(500),  // a fraction
      day + seconds(8) + nanoseconds(1),
      day + seconds(9),  // whole again, after fractions
      at(10, 0, 2),      // back to an earlier day
      TimePoint(sys_days(year(1969) / 12 / 31)) + hours(23) + seconds(59),  // before 1970
      TimePoint(sys_days(year(2100) / 3 / 1)) + hours(4),
  };
  auto tx = db().BeginTransaction();
  ASSERT_TRUE(tx) << tx.error().message();
  std::vector<RawLogEntry> entries;
  std::vector<std::string> want;
  for (TimePoint t : times) {
    entries.push_back(entry(f, t));
    want.push_back(FormatStoredTime(t));
  }
  ASSERT_EQ(tx->AddRawLogEntries(entries).value_or(-1), int64_t(times.size()));
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(db_->Column("SELECT CAST(time AS TEXT) FROM raw_log_entries ORDER BY id"), want);
}

TEST_P(Storage, PropertiesAreUniqueAndFoundByNameOrId) {
  auto site = db().AddProperty("site");
  ASSERT_TRUE(site.has_value());
  auto again = db().AddProperty("site");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().starts_with("AddProperty() failed: "))
      << again.error().message();
  if (GetParam() == "sqlite3") {
    EXPECT_EQ(again.error().message(),
              "AddProperty() failed: UNIQUE constraint failed: properties.name");
  }
  ASSERT_TRUE(db().AddProperty("").has_value());

  EXPECT_EQ(db().GetPropertyByName("site")->ID, site->ID);
  EXPECT_EQ(db().GetPropertyById(site->ID)->Name, "site");
  EXPECT_EQ(db().GetPropertyByName("nope").error().message(), "record not found");
  EXPECT_EQ(db().GetPropertyById(999).error().message(), "record not found");
  EXPECT_EQ(db().GetPropertyById(999).error().kind(), ErrorKind::kNotFound);
  // A refused write is a fault, not a missing record.
  EXPECT_EQ(again.error().kind(), ErrorKind::kInternal);
  EXPECT_EQ(db().GetProperties()->size(), 2u);
}

TEST_P(Storage, FindOrMakeCreatesOnceAndTextsCompareExactly) {
  int calls = 0;
  auto counting = [&](std::string_view s) {
    ++calls;
    return classify(s);
  };
  auto a = db().FindOrMakeUserAgent("UA", counting);
  auto b = db().FindOrMakeUserAgent("UA", counting);
  auto c = db().FindOrMakeUserAgent("ua", counting);
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(a->bnew);
  EXPECT_FALSE(b->bnew);
  EXPECT_EQ(a->id, b->id);
  EXPECT_TRUE(c->bnew);
  EXPECT_EQ(calls, 2);

  // Case, trailing blanks and long texts are all distinct keys on every engine.
  std::string longPath = "/" + std::string(5000, 'x');
  // Bytes that are not UTF-8 come from logs too; no engine may refuse them.
  for (const std::string& path :
       {std::string("/A"), std::string("/a"), std::string("/a "), longPath, std::string("/caf\xff"),
        std::string("/\xc3\xa9t\xc3\xa9")}) {
    auto page = db().FindOrMakePage(path);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    EXPECT_TRUE(page->bnew) << path.substr(0, 10);
    EXPECT_EQ(db().FindOrMakePage(path)->id, page->id);
  }
}

TEST_P(Storage, KnownVisitorAddsResourceViewsAndKeepsTheEarliestFirstSeen) {
  auto ua = db().FindOrMakeUserAgent("UA", classify)->id;
  auto other = db().FindOrMakeUserAgent("UA2", classify)->id;
  auto v = db().FindOrMakeVisitor("1.2.3.4", ua, 2, at(10, 0, 0));
  ASSERT_TRUE(v && v->bnew);
  EXPECT_TRUE(db().FindOrMakeVisitor("1.2.3.4", other, 0, at(10, 0, 0))->bnew);

  auto later = db().FindOrMakeVisitor("1.2.3.4", ua, 0, at(11, 0, 0));
  ASSERT_TRUE(later.has_value()) << later.error().message();
  EXPECT_FALSE(later->bnew);
  auto earlier = db().FindOrMakeVisitor("1.2.3.4", ua, 3, at(9, 30, 0, 500));
  ASSERT_TRUE(earlier.has_value());
  EXPECT_EQ(earlier->id, v->id);
  ASSERT_TRUE(db().SetVisitorGeolocation(v->id, "Germany", "DE", "Berlin", "").has_value());

  auto property = db().AddProperty("p")->ID;
  RawLogEntry e;
  e.PropertyID = property, e.VisitorID = v->id, e.PageID = db().FindOrMakePage("/")->id;
  e.Time = at(12, 0, 0), e.Status = 200, e.Method = "GET";
  ASSERT_TRUE(db().AddRawLogEntry(e).has_value());
  auto got = walk(property, at(0, 0, 0), at(23, 0, 0), 100);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->requests.size(), 1u);
  ASSERT_EQ(got->visitors.size(), 1u);
  ASSERT_EQ(got->requests[0].visitor, 0u);
  const Walked::Visitor& stored = got->visitors[0];
  EXPECT_EQ(stored.resourceViews, 5);
  // Servers keep microseconds; the half second survives everywhere.
  EXPECT_EQ(stored.firstSeen, at(9, 30, 0, 500));
  EXPECT_EQ(stored.country, "Germany");
  EXPECT_EQ(stored.countryCode, "DE");
  EXPECT_EQ(stored.city, "");
  ASSERT_LT(stored.agent, got->agents.size());
  EXPECT_EQ(got->agents[stored.agent].value, "UA");
  EXPECT_EQ(got->agents[stored.agent].browser, "Internet Explorer");
  ASSERT_LT(got->requests[0].page, got->pages.size());
  EXPECT_EQ(got->pages[got->requests[0].page], "/");
}

TEST_P(Storage, RepeatedEntryIsSkippedAndAnyDifferenceIsStored) {
  Fixture f = seed();
  auto tx = db().BeginTransaction();
  ASSERT_TRUE(tx.has_value());
  RawLogEntry base = entry(f, at(10, 0, 0));
  EXPECT_EQ(tx->AddRawLogEntry(base), true);
  EXPECT_EQ(tx->AddRawLogEntry(base), false);

  int64_t otherPage = tx->FindOrMakePage("/other")->id;
  int64_t otherVisitor = tx->FindOrMakeVisitor("10.0.0.2", f.userAgent, 0, at(9, 0, 0))->id;
  int64_t otherProperty = tx->AddProperty("other")->ID;
  std::vector<std::function<void(RawLogEntry&)>> changes = {
      [&](RawLogEntry& e) { e.PropertyID = otherProperty; },
      [&](RawLogEntry& e) { e.VisitorID = otherVisitor; },
      [&](RawLogEntry& e) { e.Time = at(10, 0, 1); },
      [&](RawLogEntry& e) { e.Status = 404; },
      [&](RawLogEntry& e) { e.Method = "HEAD"; },
      [&](RawLogEntry& e) { e.PageID = otherPage; },
      [&](RawLogEntry& e) { e.Query = "a=2"; },
      [&](RawLogEntry& e) { e.Referrer = "https://example.com/"; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    RawLogEntry changed = base;
    changes[i](changed);
    auto stored = tx->AddRawLogEntry(changed);
    ASSERT_TRUE(stored.has_value()) << i << ": " << stored.error().message();
    EXPECT_TRUE(*stored) << "change " << i;
  }
  RawLogEntry hostile = base;
  hostile.Referrer = "https://example.com/\xff\xfe";
  hostile.Query = "q=%FF\xc0\xaf";
  EXPECT_EQ(tx->AddRawLogEntry(hostile), true);
  EXPECT_EQ(tx->AddRawLogEntry(hostile), false);
  ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_EQ(db_->Column("SELECT count(*) FROM raw_log_entries"), std::vector<std::string>{"10"});
}

TEST_P(Storage, RefusedEntryOtherThanDuplicateIsAnError) {
  Fixture f = seed();
  RawLogEntry e = entry(f, at(10, 0, 0));
  e.PageID = 4242;  // no such page
  auto stored = db().AddRawLogEntry(e);
  ASSERT_FALSE(stored.has_value());
  EXPECT_TRUE(stored.error().message().starts_with("AddRawLogEntry() failed: "))
      << stored.error().message();
  EXPECT_EQ(stored.error().kind(), ErrorKind::kInternal);
}

// A server nobody answers at, and a SQLite file that cannot be opened, are unavailable: a caller
// may try again later, unlike a fault.
TEST(StorageErrors, ADatabaseThatCannotBeReachedIsUnavailable) {
  testing::TempDir dir;
  // A loopback port that was free a moment ago: connections to it are refused at once.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  close(listener);
  for (const std::string& url : {
           "postgres://u:p@127.0.0.1:" + port + "/db",
           "mysql://u:p@tcp(127.0.0.1:" + port + ")/db",
           "sqlite3://" + dir.path() + "/no/such/folder/stats.db",
       }) {
    auto db = Database::New(url);
    ASSERT_FALSE(db.has_value()) << url;
    EXPECT_EQ(db.error().kind(), ErrorKind::kUnavailable) << url << ": " << db.error().message();
  }
}

TEST_P(Storage, RawEntriesComeInTimeOrderInBatchesFromTheStartUpToTheEnd) {
  Fixture f = seed();
  auto tx = std::move(*db().BeginTransaction());
  // Stored out of order: later minutes first.
  for (int i = 249; i >= 0; --i)
    ASSERT_TRUE(tx.AddRawLogEntry(entry(f, at(10, 0, 0) + minutes(i))).value());
  ASSERT_TRUE(tx.AddRawLogEntry(entry(f, at(9, 59, 59))).value());
  ASSERT_TRUE(tx.Commit().has_value());

  struct Case {
    TimePoint from, to;
    int64_t block;
    std::vector<size_t> batches;
  } cases[] = {
      {at(10, 0, 0), at(10, 0, 0) + minutes(250), 100, {100, 100, 50}},
      {at(10, 0, 0), at(10, 0, 0) + minutes(200), 100, {100, 100}},
      {at(10, 0, 0), at(10, 0, 0) + minutes(199), 100, {100, 99}},
      {at(10, 0, 0), at(10, 0, 1), 100, {1}},
      {at(10, 0, 0), at(10, 0, 0), 100, {}},
      {at(11, 0, 0) - nanoseconds(1), at(11, 0, 0) + seconds(1), 7, {1}},
      {at(11, 0, 0) - seconds(1), at(11, 0, 0), 7, {}},
      {at(0, 0, 0), at(1, 0, 0), 100, {}},
  };
  for (const auto& c : cases) {
    auto walked = walk(f.property, c.from, c.to, c.block);
    ASSERT_TRUE(walked.has_value()) << walked.error().message();
    std::vector<TimePoint> times;
    for (const auto& r : walked->requests) {
      times.push_back(r.time);
      ASSERT_LT(r.visitor, walked->visitors.size());
      EXPECT_LT(walked->visitors[r.visitor].agent, walked->agents.size());
      EXPECT_LT(r.page, walked->pages.size());
    }
    // The walk ends after a short batch; a range that fills its last batch exactly ends on an
    // empty one.
    std::vector<size_t> sizes = walked->sizes;
    if (!sizes.empty() && sizes.back() == 0) sizes.pop_back();
    EXPECT_EQ(sizes, c.batches);
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    EXPECT_EQ(std::adjacent_find(times.begin(), times.end()), times.end());
  }

  int calls = 0;
  auto stopped =
      db().GetPageRequests(f.property, at(0, 0, 0), at(23, 0, 0), 10, [&](PageRequestBatch&&) {
        ++calls;
        return Result<void>(Fail("stop here"));
      });
  EXPECT_EQ(stopped.error().message(), "stop here");
  EXPECT_EQ(calls, 1);
}

// The page-request walk may hold a transaction (and a cursor) of its own while it reads; however
// it ends, the connection must go back to the pool with nothing left open, or the next write
// through it would never be committed.
TEST_P(Storage, PageRequestWalkEndsItsReadWhereverItStops) {
  Fixture f = seed();
  // Texts longer than a reader's first guess at their room, before and after short ones.
  std::vector<std::string> queries, referrers;
  for (int i = 0; i < 25; ++i) {
    queries.push_back("n=" + std::to_string(i) + (i == 7 ? std::string(5000, 'q') : ""));
    referrers.push_back(i == 8 || i == 9 ? std::string(60000 + i, 'r') : "");
    RawLogEntry e = entry(f, at(10, 0, i, 250));
    e.Query = queries.back();
    e.Referrer = referrers.back();
    ASSERT_TRUE(db().AddRawLogEntry(e).value());
  }
  RawLogEntry post = entry(f, at(10, 1, 0));
  post.Method = "POST";
  RawLogEntry missing = entry(f, at(10, 1, 0));
  missing.Status = 404;
  ASSERT_TRUE(db().AddRawLogEntry(post).value() && db().AddRawLogEntry(missing).value());

  auto walk = [&](Operations& on, const std::function<Result<void>()>& afterBatch) {
    std::vector<size_t> sizes;
    size_t seen = 0;
    auto walked = on.GetPageRequests(f.property, at(0, 0, 0), at(23, 0, 0), 10,
                                     [&](PageRequestBatch&& batch) {
                                       sizes.push_back(batch.Requests.size());
                                       for (const PageRequest& r : batch.Requests) {
                                         EXPECT_EQ(r.Time, at(10, 0, int(seen), 250));
                                         EXPECT_EQ(r.Query, queries.at(seen));
                                         EXPECT_EQ(r.Referrer, referrers.at(seen));
                                         ++seen;
                                       }
                                       return afterBatch();
                                     });
    return std::pair(walked, sizes);
  };
  auto [walked, sizes] = walk(db(), [] { return Result<void>(); });
  ASSERT_TRUE(walked.has_value()) << walked.error().message();
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));

  auto stopped = walk(db(), [] { return Result<void>(Fail("stop here")); });
  EXPECT_EQ(stopped.first.error().message(), "stop here");
  EXPECT_EQ(stopped.second, std::vector<size_t>{10});
  ASSERT_TRUE(db().AddProperty("written after a stopped walk").has_value());

  auto tx = std::move(*db().BeginTransaction());
  ASSERT_TRUE(tx.AddProperty("written in the walk's transaction").has_value());
  auto inTransaction = walk(tx, [] { return Result<void>(); });
  ASSERT_TRUE(inTransaction.first.has_value());
  EXPECT_EQ(inTransaction.second, (std::vector<size_t>{10, 10, 5}));
  ASSERT_TRUE(tx.Commit().has_value());

  auto reopened = Database::New(db_->url());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_TRUE((*reopened)->GetPropertyByName("written after a stopped walk").has_value());
  EXPECT_TRUE((*reopened)->GetPropertyByName("written in the walk's transaction").has_value());
}

// Whoever keeps a copy of a month's entries learns from its marks what changed: appends move with
// every stored entry of that month only, removals of every month with any deletion, and nothing
// moves for a duplicate or a transaction rolled back.
TEST_P(Storage, MonthMarksMoveWithEveryWriteOfTheirMonth) {
  Fixture f = seed();
  auto marks = [&] { return db().MonthMarks(f.property, 202301, 202312).value(); };
  EXPECT_TRUE(marks().empty());
  const TimePoint november = at(10, 0, 0) + days(31);
  auto write = [&](const std::vector<RawLogEntry>& entries, bool commit) {
    auto tx = std::move(*db().BeginTransaction());
    ASSERT_TRUE(tx.AddRawLogEntries(entries).has_value());
    ASSERT_TRUE(commit ? tx.Commit().has_value() : tx.Rollback().has_value());
  };
  write({entry(f, at(10, 0, 0)), entry(f, november)}, true);
  const std::vector<MonthMark> first = marks();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].Month, 202310);
  EXPECT_EQ(first[1].Month, 202311);
  EXPECT_NE(first[0].Appends, first[1].Appends) << "marks start at random values";

  write({entry(f, at(11, 0, 0))}, true);
  write({entry(f, at(10, 0, 0))}, true);  // a duplicate: nothing stored
  write({entry(f, november + hours(1))}, false);
  std::vector<MonthMark> now = marks();
  EXPECT_EQ(now[0].Appends, first[0].Appends + 1);
  EXPECT_EQ(now[1].Appends, first[1].Appends);
  EXPECT_EQ(now[0].Removals, first[0].Removals);

  auto old = db().OldEntryIds(at(10, 30, 0), 10).value();
  ASSERT_EQ(old.size(), 1u);
  auto tx = std::move(*db().BeginTransaction());
  ASSERT_EQ(tx.DeleteEntries(old).value(), 1);
  ASSERT_TRUE(tx.Commit().has_value());
  now = marks();
  EXPECT_EQ(now[0].Removals, first[0].Removals + 1);
  EXPECT_EQ(now[1].Removals, first[1].Removals + 1);

  const int64_t months[] = {202312, 202310};
  ASSERT_TRUE(db().EnsureMonthMarks(f.property, months).has_value());
  std::vector<MonthMark> ensured = marks();
  ASSERT_EQ(ensured.size(), 3u);
  EXPECT_EQ(ensured[0].Appends, now[0].Appends) << "an existing mark is kept";
  EXPECT_EQ(ensured[2].Month, 202312);
}

// A reader of its own (the store of page requests) reads only the entries stored after one it
// has, with their ids, and reads records a run of ids at a time.
TEST_P(Storage, PageRequestReadsTakeTheEntriesAfterOneAndRecordsByRuns) {
  Fixture f = seed();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(db().AddRawLogEntry(entry(f, at(12, 0, 4 - i))).value());
  auto entries = [&](int64_t after) {
    std::vector<std::pair<long long, TimePoint>> out;
    auto read = db().ReadPageRequests(
        RequestRange{f.property, at(0, 0, 0), at(23, 0, 0), after},
        [&](PageRequestSource& source) -> Result<void> {
          PageRequestBatch batch;
          RequestIds ids;
          source.Next(100, batch, ids);
          EXPECT_EQ(ids.Visitors, std::vector<long long>(batch.Requests.size(), f.visitor));
          for (size_t i = 0; i < batch.Requests.size(); ++i)
            out.emplace_back(ids.Entries[i], batch.Requests[i].Time);
          return {};
        });
    EXPECT_TRUE(read.has_value()) << read.error().message();
    return out;
  };
  const auto all = entries(0);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.front().second, at(12, 0, 0)) << "in order of time, not of id";
  const long long third = all[2].first;
  auto after = entries(third);
  std::vector<std::pair<long long, TimePoint>> expected;
  for (const auto& e : all)
    if (e.first > third) expected.push_back(e);
  EXPECT_EQ(after, expected);

  const std::vector<Visitor> many = visitorsIn(f, 3, 40);
  auto stored = db().FindOrMakeVisitors(many).value();
  std::vector<long long> run;
  auto read = db().ReadPageRequests(
      RequestRange{f.property, at(0, 0, 0), at(0, 0, 0)}, [&](PageRequestSource& source) {
        source.ReadRun(RecordKind::kVisitors, stored[5].id, stored[30].id,
                       [&](const RecordRow& row) {
                         run.push_back(row.Int(0));
                         EXPECT_EQ(row.View(3), many[size_t(row.Int(0) - stored[0].id)].Address);
                       });
        return Result<void>();
      });
  ASSERT_TRUE(read.has_value());
  std::sort(run.begin(), run.end());
  ASSERT_EQ(run.size(), 26u);
  EXPECT_EQ(run.front(), stored[5].id);
  EXPECT_EQ(run.back(), stored[30].id);
}

// One batch can name more visitors than a look-up statement asks for: every one is read, and
// each request carries its own.
TEST_P(Storage, PageRequestWalkReadsEveryVisitorOfALargeBatch) {
  Fixture f = seed();
  auto tx = std::move(*db().BeginTransaction());
  const std::vector<Visitor> visitors = visitorsIn(f, 2, 9000);
  auto visitorRows = tx.FindOrMakeVisitors(visitors);
  ASSERT_TRUE(visitorRows) << visitorRows.error().message();
  std::vector<RawLogEntry> entries;
  for (size_t i = 0; i < visitors.size(); ++i) {
    entries.push_back(entry(f, at(10, 0, 0) + seconds(i)));
    entries.back().VisitorID = (*visitorRows)[i].id;
  }
  ASSERT_TRUE(tx.AddRawLogEntries(entries));
  ASSERT_TRUE(tx.Commit());

  size_t seen = 0;
  auto walked = db().GetPageRequests(
      f.property, at(0, 0, 0), at(23, 0, 0), 20000, [&](PageRequestBatch&& batch) {
        EXPECT_EQ(batch.Visitors.size(), visitors.size());
        for (const PageRequest& r : batch.Requests) {
          if (r.Visitor >= batch.Visitors.size()) {
            ADD_FAILURE() << "request " << seen << " has no visitor";
          } else {
            EXPECT_EQ(batch.Visitors[r.Visitor].Address, visitors[seen].Address);
          }
          ++seen;
        }
        return Result<void>();
      });
  ASSERT_TRUE(walked.has_value()) << walked.error().message();
  EXPECT_EQ(seen, visitors.size());
}

TEST_P(Storage, EntriesSharingATimeAreEachDeliveredOnce) {
  Fixture f = seed();
  for (int i = 0; i < 25; ++i) {
    RawLogEntry e = entry(f, at(10, 0, 0));
    e.Query = "n=" + std::to_string(i);
    ASSERT_TRUE(db().AddRawLogEntry(e).value());
  }
  std::set<std::string> seen;
  auto walked = walk(f.property, at(0, 0, 0), at(23, 0, 0), 10);
  ASSERT_TRUE(walked) << walked.error().message();
  for (const auto& r : walked->requests) seen.insert(r.query);
  EXPECT_EQ(walked->requests.size(), 25u);
  EXPECT_EQ(seen.size(), 25u);
}

TEST_P(Storage, UserAgentsWalkInBatchesAndDeletingCascades) {
  Fixture f = seed();
  std::vector<int64_t> ids = {f.userAgent};
  for (int i = 0; i < 22; ++i)
    ids.push_back(db().FindOrMakeUserAgent("bot " + std::to_string(i), classify)->id);
  int64_t botVisitor = db().FindOrMakeVisitor("10.9.9.9", ids[1], 0, at(9, 0, 0))->id;
  RawLogEntry botEntry = entry(f, at(10, 0, 0));
  botEntry.VisitorID = botVisitor;
  ASSERT_TRUE(db().AddRawLogEntry(botEntry).value());
  ASSERT_TRUE(db().AddRawLogEntry(entry(f, at(10, 0, 0))).value());

  std::vector<size_t> sizes;
  std::vector<int64_t> walked;
  ASSERT_TRUE(db().AllUserAgents(10,
                                 [&](auto batch) {
                                   sizes.push_back(batch.size());
                                   for (const auto& ua : batch) walked.push_back(ua.ID);
                                   return Result<void>();
                                 })
                  .has_value());
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 3}));
  EXPECT_EQ(walked, ids);

  std::vector<int64_t> bots(ids.begin() + 1, ids.begin() + 11);
  ASSERT_TRUE(db().DeleteUserAgents(bots).has_value());
  EXPECT_EQ(db_->Column("SELECT count(*) FROM user_agents"), std::vector<std::string>{"13"});
  EXPECT_EQ(db_->Column("SELECT address FROM visitors"), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(db_->Column("SELECT count(*) FROM raw_log_entries"), std::vector<std::string>{"1"});
  EXPECT_EQ(db_->Column("SELECT count(*) FROM pages"), std::vector<std::string>{"1"});
}

TEST_P(Storage, TransactionsCommitRollBackAndRefuseMisuse) {
  auto tx = std::move(*db().BeginTransaction());
  ASSERT_TRUE(tx.AddProperty("rolled back").has_value());
  ASSERT_TRUE(tx.Rollback().has_value());
  EXPECT_EQ(tx.AddProperty("after the end").error().message(),
            "AddProperty() failed: the transaction has already ended");
  EXPECT_FALSE(tx.Commit().has_value());
  EXPECT_EQ(db().GetProperties()->size(), 0u);

  {
    auto dropped = std::move(*db().BeginTransaction());
    ASSERT_TRUE(dropped.AddProperty("never committed").has_value());
  }
  EXPECT_EQ(db().GetProperties()->size(), 0u);

  // A transaction moved into another keeps its work; the moved-from one has nothing to end.
  auto first = std::move(*db().BeginTransaction());
  ASSERT_TRUE(first.AddProperty("kept").has_value());
  Transaction moved = std::move(first);
  EXPECT_FALSE(first.Commit().has_value());
  ASSERT_TRUE(moved.Commit().has_value());
  EXPECT_TRUE(db().GetPropertyByName("kept").has_value());
}

// More rows than one multi-row statement holds, so that duplicates fall inside statements,
// across their boundaries and on rows stored before.
TEST_P(Storage, BulkWritesFindStoreAndCountDuplicatesExactly) {
  Fixture f = seed();
  auto tx = std::move(*db().BeginTransaction());
  std::vector<std::string> agentTexts = {"Mozilla/5.0", "Agent/1 (new)", "Agent/2 (new)"};
  std::vector<std::string_view> agents(agentTexts.begin(), agentTexts.end());
  auto agentRows = tx.FindOrMakeUserAgents(agents, classify);
  ASSERT_TRUE(agentRows) << agentRows.error().message();
  ASSERT_EQ(agentRows->size(), 3u);
  EXPECT_EQ((*agentRows)[0].id, f.userAgent);
  EXPECT_FALSE((*agentRows)[0].bnew);
  EXPECT_TRUE((*agentRows)[1].bnew && (*agentRows)[2].bnew);

  std::vector<std::string> pathTexts;
  for (int i = 0; i < 1200; ++i) pathTexts.push_back("/p" + std::to_string(i));
  pathTexts.push_back("/");
  std::vector<std::string_view> paths(pathTexts.begin(), pathTexts.end());
  auto pageRows = tx.FindOrMakePages(paths);
  ASSERT_TRUE(pageRows) << pageRows.error().message();
  EXPECT_EQ(pageRows->back().id, f.page);
  EXPECT_FALSE(pageRows->back().bnew);
  EXPECT_EQ(std::count_if(pageRows->begin(), pageRows->end(), [](auto& r) { return r.bnew; }),
            1200);

  // The stored visitor keeps its location and gains views; a new one is stored with its own.
  Visitor known, fresh;
  known.Address = "10.0.0.1", known.UserAgentID = f.userAgent, known.ResourceViews = 2;
  known.FirstSeen = at(8, 0, 0), known.Country = "Nowhere";
  fresh.Address = "10.0.0.2", fresh.UserAgentID = (*agentRows)[1].id, fresh.ResourceViews = 3;
  fresh.FirstSeen = at(9, 30, 0), fresh.Country = "Germany", fresh.CountryCode = "DE";
  fresh.Region = "Berlin", fresh.City = "Berlin";
  std::vector<Visitor> visitors = {known, fresh};
  auto visitorRows = tx.FindOrMakeVisitors(visitors);
  ASSERT_TRUE(visitorRows) << visitorRows.error().message();
  EXPECT_EQ((*visitorRows)[0].id, f.visitor);
  EXPECT_FALSE((*visitorRows)[0].bnew);
  EXPECT_TRUE((*visitorRows)[1].bnew);

  RawLogEntry before = entry(f, at(10, 0, 0));
  before.PageID = (*pageRows)[0].id;
  ASSERT_TRUE(tx.AddRawLogEntry(before).value());
  std::vector<RawLogEntry> entries;
  for (int i = 0; i < 1500; ++i) {
    RawLogEntry e = entry(f, at(10, 0, 0) + seconds(i % 1300));  // 200 repeats, one stored
    e.PageID = (*pageRows)[i % 1300 % 1200].id;
    e.VisitorID = (*visitorRows)[i % 2].id;
    if (i % 1300 >= 1200) e.Query = "long=" + std::string(3000, 'x');  // digest-indexed texts
    entries.push_back(e);
  }
  auto stored = tx.AddRawLogEntries(entries);
  ASSERT_TRUE(stored) << stored.error().message();
  // Entry i repeats entry i - 1300 exactly; entry 0 repeats the single one stored before.
  EXPECT_EQ(*stored, 1300 - 1);
  ASSERT_TRUE(tx.Commit());

  EXPECT_EQ(db_->Column("SELECT count(*) FROM raw_log_entries"), std::vector<std::string>{"1300"});
  EXPECT_EQ(db_->Column("SELECT resource_views FROM visitors ORDER BY id"),
            (std::vector<std::string>{"3", "3"}));
  EXPECT_EQ(db_->Column("SELECT country FROM visitors ORDER BY id"),
            (std::vector<std::string>{"", "Germany"}));
  auto firstSeen = db_->Column("SELECT first_seen FROM visitors ORDER BY id");
  ASSERT_EQ(firstSeen.size(), 2u);
  EXPECT_EQ(firstSeen[0].substr(0, 19), "2023-10-10 08:00:00");
  EXPECT_EQ(db_->Column("SELECT city FROM visitors ORDER BY id")[1], "Berlin");
}

// A slice of a span of time that holds no stored entry of its property is stored without asking
// the unique index row by row; its own repeats are still skipped, and the entries keep the order
// of the input. Another property's entry in the span changes nothing.
TEST_P(Storage, BulkWritesIntoAnEmptySpanSkipTheirOwnRepeats) {
  Fixture f = seed();
  const int64_t other = db().AddProperty("other site")->ID;
  RawLogEntry neighbour = entry(f, at(10, 0, 30));
  neighbour.PropertyID = other;
  ASSERT_TRUE(db().AddRawLogEntry(neighbour).value());

  auto tx = std::move(*db().BeginTransaction());
  std::vector<RawLogEntry> entries;
  for (int i = 0; i < 1000; ++i) {
    entries.push_back(entry(f, at(10, 0, 0) + seconds(1000 - i % 700)));  // 300 repeats
  }
  RawLogEntry differing = entries[5];  // in one text only
  differing.Referrer = "https://example.com/";
  entries.push_back(differing);
  auto stored = tx.AddRawLogEntries(entries);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, 701);
  // The same slice again meets the stored entries.
  auto again = tx.AddRawLogEntries(entries);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, 0);
  ASSERT_TRUE(tx.Commit());

  auto times = db_->Column(
      fmt::format("SELECT {} FROM raw_log_entries WHERE property = {} ORDER BY id",
                  GetParam() == "postgres" ? "CAST(time AS text)" : "time", f.property));
  ASSERT_EQ(times.size(), 701u);
  EXPECT_EQ(times[0].substr(0, 19), "2023-10-10 10:16:40");
  EXPECT_EQ(times[699].substr(0, 19), "2023-10-10 10:05:01");
  EXPECT_TRUE(std::is_sorted(times.begin(), times.begin() + 700, std::greater<>()));
  EXPECT_EQ(times[700].substr(0, 19), "2023-10-10 10:16:35");
  EXPECT_EQ(db_->Column("SELECT count(*) FROM raw_log_entries WHERE referrer <> ''"),
            std::vector<std::string>{"1"});
}

// Texts travel to the servers inside larger values (array literals, statement text); every byte
// must come back as it went, and the words and signs those forms give meaning must stay data.
TEST_P(Storage, BulkWritesKeepEveryTextByteForByte) {
  Fixture f = seed();
  const std::vector<std::string> texts = {"",
                                          " ",
                                          "tab\there",
                                          "line\nbreak",
                                          "cr\rhere",
                                          "back\\",
                                          "\\N",
                                          "\\\\\"",
                                          "\"quoted\"",
                                          "{braces}",
                                          "a,b",
                                          "NULL",
                                          "null",
                                          "'single'",
                                          " padded ",
                                          "\\x41",
                                          "\\101",
                                          "\x01\x1b[2J\x7f",
                                          "caf\xc3\xa9",
                                          "\xe2\x80\xa8",
                                          "bad\xff",
                                          "\xc0\xaf/x",
                                          "{\"a\":[1,\"\\\"\"]}"};
  // PostgreSQL keeps texts valid UTF-8: invalid bytes are stored as U+FFFD there.
  auto expected = [&](const std::string& s) {
    if (GetParam() != "postgres") return s;
    std::string out = s;
    for (auto [bad, good] : {std::pair<std::string, std::string>{"\xff", "\xef\xbf\xbd"},
                             {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"}})
      if (size_t at = out.find(bad); at != std::string::npos) out.replace(at, bad.size(), good);
    return out;
  };

  auto tx = std::move(*db().BeginTransaction());
  std::vector<Visitor> visitors;
  for (size_t i = 0; i < texts.size(); ++i) {
    Visitor v;
    v.Address = "addr " + texts[i], v.UserAgentID = f.userAgent, v.FirstSeen = at(9, 0, 0);
    v.Country = texts[i], v.CountryCode = texts[(i + 1) % texts.size()];
    v.Region = texts[(i + 2) % texts.size()], v.City = texts[(i + 3) % texts.size()];
    visitors.push_back(v);
  }
  auto visitorRows = tx.FindOrMakeVisitors(visitors);
  ASSERT_TRUE(visitorRows) << visitorRows.error().message();
  std::vector<RawLogEntry> entries;
  for (size_t i = 0; i < texts.size(); ++i) {
    RawLogEntry e = entry(f, at(10, 0, 0) + seconds(i) + microseconds(7 * i));
    e.VisitorID = (*visitorRows)[i].id;
    e.Query = texts[i], e.Referrer = texts[texts.size() - 1 - i];
    entries.push_back(e);
  }
  ASSERT_EQ(tx.AddRawLogEntries(entries).value(), int64_t(texts.size()));
  ASSERT_TRUE(tx.Commit());

  auto walked = walk(f.property, at(0, 0, 0), at(23, 0, 0), 100);
  ASSERT_TRUE(walked) << walked.error().message();
  ASSERT_EQ(walked->requests.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    const Walked::Request& r = walked->requests[i];
    EXPECT_EQ(r.time, at(10, 0, 0) + seconds(i) + microseconds(7 * i));
    EXPECT_EQ(r.query, expected(texts[i]));
    EXPECT_EQ(r.referrer, expected(texts[texts.size() - 1 - i]));
    ASSERT_LT(r.visitor, walked->visitors.size());
    const Walked::Visitor& v = walked->visitors[r.visitor];
    EXPECT_EQ(v.address, expected("addr " + texts[i]));
    EXPECT_EQ(v.country, expected(texts[i]));
    EXPECT_EQ(v.countryCode, expected(texts[(i + 1) % texts.size()]));
    EXPECT_EQ(v.region, expected(texts[(i + 2) % texts.size()]));
    EXPECT_EQ(v.city, expected(texts[(i + 3) % texts.size()]));
  }

  // A second pass finds every visitor and skips every entry.
  auto again = std::move(*db().BeginTransaction());
  auto found = again.FindOrMakeVisitors(visitors);
  ASSERT_TRUE(found) << found.error().message();
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ((*found)[i].id, (*visitorRows)[i].id) << i;
    EXPECT_FALSE((*found)[i].bnew) << i;
  }
  EXPECT_EQ(again.AddRawLogEntries(entries).value(), 0);
}

// Slices larger than one statement: repeats across the statement boundary are still skipped,
// and ids follow the order of the input.
TEST_P(Storage, BulkWritesSpanningStatementsCountDuplicatesExactly) {
  Fixture f = seed();
  auto tx = std::move(*db().BeginTransaction());
  const std::vector<Visitor> visitors = visitorsIn(f, 1, 10500);
  auto visitorRows = tx.FindOrMakeVisitors(visitors);
  ASSERT_TRUE(visitorRows) << visitorRows.error().message();
  for (size_t i = 1; i < visitorRows->size(); ++i) {
    ASSERT_GT((*visitorRows)[i].id, (*visitorRows)[i - 1].id) << i;
    ASSERT_TRUE((*visitorRows)[i].bnew) << i;
  }

  std::vector<RawLogEntry> entries;
  for (size_t i = 0; i < 10500; ++i) {
    // The last 300 repeat entries of the first statement; 100-149 repeat 50-99 within it.
    size_t k = i % 10200;
    if (k >= 100 && k < 150) k -= 50;
    RawLogEntry e = entry(f, at(10, 0, 0) + seconds(k));
    e.VisitorID = (*visitorRows)[k].id;
    entries.push_back(e);
  }
  auto stored = tx.AddRawLogEntries(entries);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, 10150);
  ASSERT_TRUE(tx.Commit());
  EXPECT_EQ(db_->Column("SELECT count(*) FROM raw_log_entries"), std::vector<std::string>{"10150"});
  // Stored in input order: the entry of visitor i got the i-th id.
  auto visitorsByEntryId = db_->Column("SELECT visitor FROM raw_log_entries ORDER BY id");
  ASSERT_EQ(visitorsByEntryId.size(), 10150u);
  EXPECT_EQ(visitorsByEntryId.back(), std::to_string((*visitorRows)[10199].id));
  EXPECT_TRUE(std::is_sorted(visitorsByEntryId.begin(), visitorsByEntryId.end(),
                             [](auto& a, auto& b) { return std::stoll(a) < std::stoll(b); }));
}

// An entry equal to a stored one in every compared value is a duplicate; one differing from it in
// a single value, however slightly, is a new entry.
TEST_P(Storage, EntriesDifferingFromAStoredOneInOneValueAreStored) {
  Fixture f = seed();
  int64_t otherProperty = db().AddProperty("other")->ID;
  int64_t otherPage = db().FindOrMakePage("/b")->id;
  int64_t otherVisitor = db().FindOrMakeVisitor("10.0.0.2", f.userAgent, 1, at(9, 0, 0))->id;
  RawLogEntry first = entry(f, at(10, 0, 0, 250) + microseconds(7));
  first.Referrer = "https://example.com/";
  ASSERT_TRUE(db().AddRawLogEntries(std::vector{first}).has_value());

  struct Case {
    const char* what;
    std::function<void(RawLogEntry&)> change;
  } cases[] = {
      {"property", [&](RawLogEntry& e) { e.PropertyID = otherProperty; }},
      {"visitor", [&](RawLogEntry& e) { e.VisitorID = otherVisitor; }},
      {"page", [&](RawLogEntry& e) { e.PageID = otherPage; }},
      {"time, a microsecond later", [](RawLogEntry& e) { *e.Time += microseconds(1); }},
      {"time, a second earlier", [](RawLogEntry& e) { *e.Time -= seconds(1); }},
      {"status", [](RawLogEntry& e) { e.Status = 304; }},
      {"method", [](RawLogEntry& e) { e.Method = "HEAD"; }},
      {"query", [](RawLogEntry& e) { e.Query = "a=2"; }},
      {"empty query", [](RawLogEntry& e) { e.Query = ""; }},
      {"referrer", [](RawLogEntry& e) { e.Referrer = "https://example.com"; }},
      {"texts moved between columns", [](RawLogEntry& e) { e.Method = "GETa", e.Query = "=1"; }},
  };
  std::vector<RawLogEntry> again = {first};
  for (const Case& c : cases) {
    RawLogEntry e = first;
    c.change(e);
    again.push_back(e);
  }
  auto added = db().AddRawLogEntries(again);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, int64_t(std::size(cases)));
  EXPECT_EQ(db_->Column("SELECT count(*) FROM raw_log_entries"),
            std::vector<std::string>{std::to_string(std::size(cases) + 1)});
}

INSTANTIATE_TEST_SUITE_P(Engines, Storage, ::testing::ValuesIn(AvailableEngines()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace hitloom::database
