#include "aggregator/aggregator.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "request_feed.h"

namespace hitloom::aggregator {
namespace {

using namespace std::chrono_literals;
namespace database = ::hitloom::testing::records;
using database::RawLogEntry;

TimePoint at(std::string_view text) { return *ParseStoredTime(text); }

const TimePoint kFrom = at("2023-10-10 00:00:00");
const TimePoint kTo = at("2023-10-11 00:00:00");

std::shared_ptr<const database::Visitor> visitor(int64_t id, int64_t resources = 5,
                                                 TimePoint firstSeen = kFrom) {
  auto ua = std::make_shared<database::UserAgent>();
  ua->Value = "Mozilla/5.0 test";
  ua->Browser = "Firefox";
  auto v = std::make_shared<database::Visitor>();
  v->ID = id;
  v->Address = "10.0.0." + std::to_string(id);
  v->ResourceViews = resources;
  v->FirstSeen = firstSeen;
  v->UserAgent = ua;
  return v;
}

RawLogEntry entry(const std::shared_ptr<const database::Visitor>& v, TimePoint t,
                  std::string path = "/", std::string referrer = "", int64_t status = 200,
                  std::string method = "GET") {
  RawLogEntry e;
  e.VisitorID = v->ID;
  e.Visitor = v;
  e.Time = t;
  e.Status = status;
  e.Method = std::move(method);
  auto page = std::make_shared<database::Page>();
  page->Path = std::move(path);
  e.Page = page;
  e.Referrer = std::move(referrer);
  return e;
}

// Adds the entries, expecting each to be accepted, and post-processes.
Aggregator build(const std::vector<RawLogEntry>& entries, bool post = true,
                 bool requireResources = true) {
  Aggregator agg(kFrom, kTo, Zone::UTC);
  ::hitloom::testing::RequestFeed feed(agg);
  for (const auto& e : entries) {
    auto added = feed.Add(e);
    EXPECT_TRUE(added) << added.error().message();
  }
  if (post) agg.PostProcess(requireResources);
  return agg;
}

TEST(Aggregator, SessionBoundaries) {
  auto v = visitor(1);
  const TimePoint t0 = at("2023-10-10 10:00:00");
  struct Case {
    const char* name;
    std::vector<Duration> offsets;
    size_t sessions;
    Duration firstDuration;
  };
  const Case cases[] = {
      {"exactly 30 minutes continues", {0ns, 30min}, 1, 30min},
      {"one nanosecond more splits", {0ns, 30min + 1ns}, 2, 0ns},
      {"gap measured from the last page view", {0ns, 20min, 45min}, 1, 45min},
      {"long session then a gap", {0ns, 25min, 50min, 81min}, 2, 50min},
  };
  for (const Case& c : cases) {
    std::vector<RawLogEntry> entries;
    // Pages 10 s apart at least, so no session is scored as a bot.
    for (Duration d : c.offsets) entries.push_back(entry(v, t0 + d, "/p"));
    Aggregator agg = build(entries, false);
    ASSERT_EQ(agg.Sessions().size(), c.sessions) << c.name;
    EXPECT_EQ(agg.Sessions()[0].Duration, c.firstDuration) << c.name;
  }
}

TEST(Aggregator, PageViewsAndDefaults) {
  auto v = visitor(1);
  const TimePoint t0 = at("2023-10-10 10:00:00");
  Aggregator agg = build({entry(v, t0, "/a", "https://www.google.de/search?q=x"),
                          entry(v, t0 + 30s, "/b", "-"), entry(v, t0 + 50s, "/c", "")});
  ASSERT_EQ(agg.Sessions().size(), 1u);
  const Session& s = agg.Sessions()[0];
  auto pages = agg.Pages(s);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(agg.Text(pages[0].Path), "/a");
  EXPECT_EQ(agg.Text(pages[0].PreviousURL), "/search");
  EXPECT_EQ(pages[0].Duration, 30s);
  EXPECT_EQ(agg.Text(pages[1].PreviousURL), "-");
  EXPECT_EQ(pages[1].Duration, 20s);
  EXPECT_EQ(agg.Text(pages[2].PreviousURL), "");
  EXPECT_EQ(pages[2].Duration, 0s);
  EXPECT_EQ(s.Duration, 50s);
  EXPECT_EQ(agg.Text(agg.OriginOf(s).Referrer), "https://www.google.de/search?q=x");
  EXPECT_EQ(agg.Text(agg.OriginOf(s).Source), "google");
  EXPECT_EQ(agg.Text(agg.OriginOf(s).Channel), "Organic");
  EXPECT_EQ(agg.Text(agg.OriginOf(s).Medium), "organic");
  EXPECT_EQ(agg.Text(agg.OriginOf(s).SourcePath), "/search");
  EXPECT_EQ(agg.Text(agg.OriginOf(s).Campaign), "(not set)");
  EXPECT_EQ(agg.Text(agg.VisitorOf(s).Country), "(not set)");
  EXPECT_EQ(agg.Text(agg.VisitorOf(s).Region), "(not set)");
  EXPECT_EQ(agg.Text(agg.VisitorOf(s).City), "(not set)");
  EXPECT_EQ(agg.Text(agg.VisitorOf(s).CountryCode), "");
  EXPECT_EQ(agg.Text(KeySourceMedium(agg, s, nullptr)), "google / organic");
}

TEST(Aggregator, DirectSessionDefaults) {
  auto v = visitor(1);
  Aggregator agg = build({entry(v, at("2023-10-10 10:00:00"))});
  ASSERT_EQ(agg.Sessions().size(), 1u);
  const Session& s = agg.Sessions()[0];
  EXPECT_EQ(agg.Text(agg.OriginOf(s).Referrer), "(not set)");
  EXPECT_EQ(agg.Text(agg.OriginOf(s).Source), "(direct)");
  EXPECT_EQ(agg.Text(agg.OriginOf(s).Medium), "(none)");
  EXPECT_EQ(agg.Text(agg.OriginOf(s).Channel), "Direct");
  EXPECT_EQ(agg.Text(agg.OriginOf(s).SourcePath), "");
  EXPECT_EQ(agg.Text(KeySourceMedium(agg, s, nullptr)), "(direct) / (none)");
}

TEST(Aggregator, SkippedEntriesChangeNothing) {
  auto v = visitor(1);
  const TimePoint t0 = at("2023-10-10 10:00:00");
  Aggregator agg(kFrom, kTo, Zone::UTC);
  ::hitloom::testing::RequestFeed feed(agg);
  for (auto e : {entry(v, t0, "/", "", 304), entry(v, t0, "/", "", 200, "HEAD"),
                 entry(v, t0, "/", "", 404), entry(v, t0, "/", "", 200, "POST")}) {
    EXPECT_TRUE(feed.Add(e));
  }
  EXPECT_TRUE(agg.Sessions().empty());
  EXPECT_EQ(agg.VisitorCount(), 0u);
}

TEST(Aggregator, Errors) {
  auto v = visitor(1);
  auto late = visitor(2, 5, at("2023-10-10 12:00:00"));
  struct Case {
    const char* name;
    std::vector<RawLogEntry> before;
    RawLogEntry bad;
    std::string message;
  };
  const Case cases[] = {
      {"out of range",
       {},
       entry(v, at("2023-10-11 00:00:00")),
       "addRecord: entry time 2023-10-11 00:00:00 +0000 UTC is out of range "
       "[2023-10-10 00:00:00 +0000 UTC; 2023-10-11 00:00:00 +0000 UTC)"},
      {"before first seen",
       {},
       entry(late, at("2023-10-10 11:00:00.5")),
       "session start time (2023-10-10 11:00:00.5 +0000 UTC) is earlier than the visitor's first "
       "seen time (2023-10-10 12:00:00 +0000 UTC), visitor ip = '10.0.0.2', ua='Mozilla/5.0 test'"},
      {"out of order",
       {entry(v, at("2023-10-10 10:10:00"))},
       entry(v, at("2023-10-10 10:05:00")),
       "next page has time before the previous one: 2023-10-10 10:05:00 +0000 UTC vs 2023-10-10 "
       "10:10:00 +0000 UTC"},
      {"bad referrer",
       {entry(v, at("2023-10-10 10:10:00"))},
       entry(v, at("2023-10-10 10:11:00"), "/", "http://a b/"),
       "Can't parse referer url: http://a b/: parse \"http://a b/\": invalid character \" \" in "
       "host name"},
  };
  for (const Case& c : cases) {
    Aggregator agg(kFrom, kTo, Zone::UTC);
    ::hitloom::testing::RequestFeed feed(agg);
    for (const auto& e : c.before) ASSERT_TRUE(feed.Add(e)) << c.name;
    size_t sessions = agg.Sessions().size();
    size_t pages = sessions ? agg.Sessions().back().PageCount : 0;
    auto added = feed.Add(c.bad);
    ASSERT_FALSE(added) << c.name;
    EXPECT_EQ(added.error().message(), c.message) << c.name;
    EXPECT_EQ(agg.Sessions().size(), sessions) << c.name;
    if (sessions) {
      EXPECT_EQ(agg.Sessions().back().PageCount, pages) << c.name;
    }
  }
}

TEST(Aggregator, OutOfRangeEntryContinuingASessionIsAccepted) {
  auto v = visitor(1);
  Aggregator agg =
      build({entry(v, at("2023-10-10 23:50:00")), entry(v, at("2023-10-11 00:10:00"))});
  ASSERT_EQ(agg.Sessions().size(), 1u);
  EXPECT_EQ(agg.Sessions()[0].PageCount, 2u);
}

TEST(Aggregator, UnparsableFirstReferrerLeavesAnEmptySessionThatIsDropped) {
  auto v = visitor(1);
  Aggregator agg(kFrom, kTo, Zone::UTC);
  ::hitloom::testing::RequestFeed feed(agg);
  EXPECT_FALSE(feed.Add(entry(v, at("2023-10-10 10:00:00"), "/", "http://x/%zz")));
  ASSERT_EQ(agg.Sessions().size(), 1u);
  EXPECT_EQ(agg.Sessions()[0].PageCount, 0u);
  agg.PostProcess();
  EXPECT_TRUE(agg.Sessions().empty());
}

// Enough sessions and page views for the layout to share its passes between two threads: every
// session keeps its own page views, in order, sessions grouped by visitor in the order of their
// first request.
TEST(Aggregator, TheLayoutOfManySessionsKeepsEachOnesPageViews) {
  constexpr int kVisitors = 4000, kSessions = 25, kPages = 2;
  std::vector<std::shared_ptr<const database::Visitor>> visitors;
  for (int v = 0; v < kVisitors; ++v) visitors.push_back(visitor(v + 1));
  const TimePoint t0 = at("2023-10-10 01:00:00");
  std::vector<RawLogEntry> entries;
  for (int k = 0; k < kSessions; ++k) {
    for (int j = 0; j < kPages; ++j) {
      for (int v = 0; v < kVisitors; ++v) {
        entries.push_back(
            entry(visitors[v], t0 + k * 31min + j * 10s + v * 1ms,
                  "/v" + std::to_string(v) + "/s" + std::to_string(k) + "/" + std::to_string(j)));
      }
    }
  }
  Aggregator agg = build(entries);
  ASSERT_EQ(agg.Sessions().size(), size_t(kVisitors * kSessions));
  size_t wrong = 0;
  for (size_t i = 0; i < agg.Sessions().size(); ++i) {
    const Session& s = agg.Sessions()[i];
    const std::string prefix =
        "/v" + std::to_string(i / kSessions) + "/s" + std::to_string(i % kSessions) + "/";
    if (s.PageCount != kPages || s.VisitorIndex != i / kSessions) {
      ++wrong;
      continue;
    }
    for (int j = 0; j < kPages; ++j) {
      if (agg.Text(agg.Pages(s)[j].Path) != prefix + std::to_string(j)) ++wrong;
    }
    if (agg.Pages(s)[0].Duration != 10s || agg.Pages(s)[1].Duration != 0s) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(Aggregator, BotScoring) {
  const TimePoint t0 = at("2023-10-10 10:00:00");
  struct Case {
    const char* name;
    int64_t resources;
    int pages;
    Duration gap;
    bool kept;
    bool requireResources = true;
  };
  const Case cases[] = {
      {"no resources, one page", 0, 1, 0s, false},
      {"no resources, slow pages", 0, 5, 60s, false},
      {"four short durations", 3, 5, 1s, false},
      {"three short durations", 3, 4, 1s, true},
      {"exactly 2 seconds is not short", 3, 8, 2s, true},
      {"a bounce with resources", 1, 1, 0s, true},
      // Assets from elsewhere: no resource is no sign of a bot, quick pages still are.
      {"no resources required, one page", 0, 1, 0s, true, false},
      {"no resources required, four short durations", 0, 5, 1s, false, false},
  };
  for (const Case& c : cases) {
    auto v = visitor(1, c.resources);
    std::vector<RawLogEntry> entries;
    for (int i = 0; i < c.pages; ++i) entries.push_back(entry(v, t0 + i * c.gap));
    Aggregator agg = build(entries, true, c.requireResources);
    EXPECT_EQ(agg.Sessions().size(), c.kept ? 1u : 0u) << c.name;
    if (c.kept) {
      EXPECT_EQ(agg.Sessions()[0].botScore, 5 * std::min(c.gap < 2s ? c.pages - 1 : 0, 3))
          << c.name;
    }
  }
}

TEST(Aggregator, VisitorsAndFirstTimeVisits) {
  auto a = visitor(1, 5, at("2023-10-10 08:00:00"));
  auto b = visitor(2, 5, at("2023-10-09 08:00:00"));
  Aggregator agg = build({entry(a, at("2023-10-10 08:00:00")), entry(b, at("2023-10-10 09:00:00")),
                          entry(a, at("2023-10-10 12:00:00"))});
  ASSERT_EQ(agg.Sessions().size(), 3u);
  // Grouped by visitor, visitors in order of their first request, each one's in order of time.
  const auto& s = agg.Sessions();
  EXPECT_EQ(s[0].StartTime, at("2023-10-10 08:00:00"));
  EXPECT_EQ(s[1].StartTime, at("2023-10-10 12:00:00"));
  EXPECT_EQ(s[2].StartTime, at("2023-10-10 09:00:00"));
  EXPECT_EQ(&agg.VisitorOf(s[0]), &agg.VisitorOf(s[1]));  // one shared record per visitor
  EXPECT_EQ(s[0].VisitorIndex, s[1].VisitorIndex);
  EXPECT_NE(s[0].VisitorIndex, s[2].VisitorIndex);
  EXPECT_EQ(agg.VisitorCount(), 2u);
  EXPECT_TRUE(s[0].IsFirstTimeVisit());  // starts exactly at first seen
  EXPECT_FALSE(s[2].IsFirstTimeVisit());
  EXPECT_FALSE(s[1].IsFirstTimeVisit());
  EXPECT_EQ(agg.Text(KeyUserType(agg, s[0], nullptr)), "New User");
  EXPECT_EQ(agg.Text(KeyUserType(agg, s[1], nullptr)), "Returning User");
}

TEST(Aggregator, CampaignAndGeolocation) {
  auto geo = std::make_shared<database::Visitor>(*visitor(1));
  geo->Country = "Germany";
  geo->CountryCode = "DE";
  geo->Region = "Berlin";
  geo->City = "Berlin";
  auto e = entry(geo, at("2023-10-10 10:00:00"), "/", "https://m.facebook.com/x");
  e.Query = "utm_source=newsletter&utm_campaign=+spring+";
  Aggregator agg = build({e});
  ASSERT_EQ(agg.Sessions().size(), 1u);
  const Session& s = agg.Sessions()[0];
  EXPECT_EQ(agg.Text(agg.OriginOf(s).Channel), "Social");  // campaigns never change the channel
  EXPECT_EQ(agg.Text(agg.OriginOf(s).Source), "newsletter");
  EXPECT_EQ(agg.Text(agg.OriginOf(s).Medium), "(none)");
  EXPECT_EQ(agg.Text(agg.OriginOf(s).Campaign), "spring");
  EXPECT_EQ(agg.Text(agg.OriginOf(s).SourcePath), "/x");
  EXPECT_EQ(agg.Text(agg.VisitorOf(s).Country), "Germany");
  EXPECT_EQ(agg.Text(agg.VisitorOf(s).CountryCode), "DE");
  EXPECT_EQ(agg.Text(KeyCity(agg, s, nullptr)), "Berlin");
}

TEST(Dimensions, EqualValuesAreTheSameId) {
  // Reports key rows by the ids of values, so equal texts must have one id.
  auto a = visitor(1), b = visitor(2);
  auto otherAgent = std::make_shared<database::UserAgent>(*a->UserAgent);
  auto c = std::make_shared<database::Visitor>(*visitor(3));
  c->UserAgent = otherAgent;  // equal texts in a second user-agent record
  Aggregator agg = build({entry(a, at("2023-10-10 10:00:00"), "/x", "/from/a/bare/path"),
                          entry(b, at("2023-10-10 10:01:00"), std::string("/x")),
                          entry(c, at("2023-10-10 10:02:00"), "/x", "https://example.org/")});
  ASSERT_EQ(agg.Sessions().size(), 3u);
  const auto& s = agg.Sessions();
  EXPECT_EQ(agg.Text(KeyChannel(agg, s[0], nullptr)), "Direct");
  EXPECT_EQ(KeyChannel(agg, s[0], nullptr), KeyChannel(agg, s[1], nullptr));
  EXPECT_EQ(KeySource(agg, s[0], nullptr), KeySource(agg, s[1], nullptr));  // "(direct)"
  EXPECT_EQ(KeyLandingPage(agg, s[0], nullptr), KeyLandingPage(agg, s[2], nullptr));
  EXPECT_EQ(KeyBrowser(agg, s[0], nullptr), KeyBrowser(agg, s[2], nullptr));
  EXPECT_EQ(KeyCountry(agg, s[0], nullptr), KeyCountry(agg, s[2], nullptr));
  EXPECT_EQ(KeySourcePath(agg, s[1], nullptr), KeyCountryCode(agg, s[1], nullptr));  // ""
}

TEST(Dimensions, Catalogue) {
  EXPECT_EQ(DimensionParam("exit-page").Name, "Page");
  EXPECT_EQ(DimensionParam("page").Name, "Page");
  EXPECT_EQ(DimensionParam("os-version").Name, "Operating System Version");
  EXPECT_EQ(DimensionParam("os-version").Func, KeyOperatingSystemVersion);
  EXPECT_EQ(DimensionParam("OS").Name, "");
  EXPECT_EQ(DimensionParam("OS").Func, KeyNone);
  EXPECT_EQ(DimensionParam("").Name, "");

  auto v = visitor(1);
  Aggregator agg = build({entry(v, at("2023-10-10 10:00:00"), "/only")});
  const Session& s = agg.Sessions()[0];
  EXPECT_EQ(agg.Text(KeyLandingPage(agg, s, nullptr)), "/only");
  EXPECT_EQ(agg.Text(KeyExitPage(agg, s, nullptr)), "/only");
  EXPECT_EQ(agg.Text(KeyPage(agg, s, &agg.Pages(s)[0])), "/only");
  EXPECT_EQ(agg.Text(KeyPage(agg, s, nullptr)), "");
  EXPECT_EQ(agg.Text(KeyBrowser(agg, s, nullptr)), "Firefox");
}

}  // namespace
}  // namespace hitloom::aggregator
