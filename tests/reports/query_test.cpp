/*
 * Checks the state of a report view as it passes between a query string and a Query: parsing with
 * normalisation, writing back, altering, and matching values against the filters. ParseQuery and
 * Alter apply the same rules, so a state from either has its row numbers in range and no secondary
 * dimension equal to the primary one. Alter and MakeStrict return a new state and leave their
 * input alone.
 */
#include "reports/query.h"

#include <gtest/gtest.h>

namespace hitloom::reports {
namespace {

TEST(Query, ParseAndNormalise) {
  struct Case {
    std::string raw;
    int64_t rowCount, rowStart;
    bool strict;
    std::string query;
  };
  // A readable row count is brought into 10 to 1000, so 2000 gives 1000, but one that cannot be
  // read gives the default of 10. 4294967296 also ends at 10, not at the upper limit.
  const Case cases[] = {
      {"", 10, 0, false, ""},
      {"rc=5", 10, 0, false, ""},
      {"rc=2000", 1000, 0, false, ""},
      {"rc=25", 25, 0, false, ""},
      {"rc=abc", 10, 0, false, ""},
      {"rc=", 10, 0, false, ""},
      {"rc=%2B25", 25, 0, false, ""},
      {"rc=+25", 10, 0, false, ""},    // "+" decodes to a blank
      {"rc=%2025", 10, 0, false, ""},  // " 25" is not a number
      {"rc=4294967296", 10, 0, false, ""},
      {"rs=-3", 10, 0, false, ""},
      {"rs=abc", 10, 0, false, ""},
      {"rs=40", 10, 40, false, ""},
      {"s=yes", 10, 0, false, ""},
      {"s=on", 10, 0, false, ""},
      {"s=TRUE", 10, 0, true, ""},
      {"s=t", 10, 0, true, ""},
      {"s=1", 10, 0, true, ""},
      {"q=++Chrome%20%20", 10, 0, false, "Chrome"},
      {"q=first&q=second", 10, 0, false, "first"},
      {"q=%zz&q=good", 10, 0, false, "good"},  // a malformed pair is skipped
  };
  for (const Case& c : cases) {
    Query q = ParseQuery(c.raw);
    EXPECT_EQ(q.RowCount, c.rowCount) << c.raw;
    EXPECT_EQ(q.RowStart, c.rowStart) << c.raw;
    EXPECT_EQ(q.Strict, c.strict) << c.raw;
    EXPECT_EQ(q.Query, c.query) << c.raw;
  }
  EXPECT_EQ(ParseQuery("").Format(), "?rc=10");
}

TEST(Query, SecondaryEqualToPrimaryIsDropped) {
  Query q = ParseQuery("d1=country&d2=country&q2=x&s2=1");
  EXPECT_EQ(q.Secondary, "");
  EXPECT_EQ(q.Query2, "");
  EXPECT_FALSE(q.Strict2);
  // Both dimensions are empty here, which does not count as being equal, so the secondary filter
  // stays.
  Query kept = ParseQuery("q2=x");
  EXPECT_EQ(kept.Query2, "x");
}

TEST(Query, Format) {
  Query a;
  a.Query = "a b&c";
  a.Strict = true;
  // Keys come out in alphabetical order, and a first row of 0 is left out.
  EXPECT_EQ(a.Format(), "?q=a+b%26c&rc=10&s=1");

  Query b;
  b.Query = "foo";
  b.Strict = true;
  b.RowCount = 25;
  b.RowStart = 50;
  b.Primary = "country";
  b.SortingColumn = "Sessions";
  EXPECT_EQ(b.Format(), "?d1=country&q=foo&rc=25&rs=50&s=1&sc=Sessions");

  Query c;
  c.Strict = true;
  c.SortingAsc = true;
  c.Strict2 = true;
  EXPECT_EQ(c.Format(), "?rc=10");  // flags of empty fields are not written

  // With a row count of 0 nothing is left to write, and the result lacks even the question mark.
  Query d;
  d.RowCount = 0;
  EXPECT_EQ(d.Format(), "");

  Query all = ParseQuery("c1=Users&c2=Bounce+Rate&d1=browser&d2=os&q=x&q2=y&s2=1&sa=1&sc=Users");
  EXPECT_EQ(all.Format(),
            "?c1=Users&c2=Bounce+Rate&d1=browser&d2=os&q=x&q2=y&rc=10&s2=1&sa=1&sc=Users");
  EXPECT_EQ(LoadQuery(all.Save()).Format(), all.Format());
}

TEST(Query, Alter) {
  Query q = ParseQuery("d1=browser&q=fire&s=1&rs=20");
  // The value replaces the old one and is then normalised: -10 gives 0, not 20 - 10.
  EXPECT_EQ(q.Alter("rs", int64_t(-10)).RowStart, 0);
  EXPECT_EQ(q.Alter("rs", int64_t(-10)).Format(), "?d1=browser&q=fire&rc=10&s=1");
  EXPECT_EQ(q.Alter("rc", int64_t(5)).RowCount, 10);
  // An empty or absent value resets the field to its default.
  EXPECT_EQ(q.Alter("rs", std::string()).RowStart, 0);
  EXPECT_EQ(q.Alter("rs", std::nullopt).RowStart, 0);
  EXPECT_FALSE(q.Alter("s", std::string()).Strict);
  EXPECT_EQ(q.Alter("q", std::string()).Query, "");
  EXPECT_TRUE(q.Alter("sa", true).SortingAsc);

  Query two = ParseQuery("d1=browser&d2=os&q2=x&s2=1");
  // The new secondary dimension equals the primary one, so it is dropped together with its filter
  // and strict flag.
  Query dropped = two.Alter("d2", std::string("browser"));
  EXPECT_EQ(dropped.Secondary, "");
  EXPECT_EQ(dropped.Query2, "");
  EXPECT_FALSE(dropped.Strict2);
  EXPECT_EQ(two.Secondary, "os");  // the input is unchanged
}

TEST(Query, MakeStrictAndMatching) {
  Query q = ParseQuery("rs=30&q=old");
  // The first argument picks the primary or the secondary filter. The text is trimmed, and the
  // first row stays at 30.
  Query p = q.MakeStrict(true, "  Firefox  ", true);
  EXPECT_EQ(p.Query, "Firefox");
  EXPECT_TRUE(p.Strict);
  EXPECT_EQ(p.RowStart, 30);
  // Blank text trims to nothing, so the strict flag is not set although it was asked for.
  Query s = q.MakeStrict(false, "   ", true);
  EXPECT_EQ(s.Query2, "");
  EXPECT_FALSE(s.Strict2);
  EXPECT_TRUE(q.IsActive());
  EXPECT_FALSE(Query().IsActive());

  struct Case {
    std::string raw, primary, secondary;
    bool matching;
  };
  // A free filter looks for its text anywhere in the value, ignoring case; a strict one needs the
  // whole value with the same case, so "Win" does not match "win". An empty filter lets every
  // value through.
  const Case cases[] = {
      {"q=chrome", "Google Chrome", "anything", true},
      {"q=chrome&s=1", "Google Chrome", "", false},
      {"q=chrome&s=1", "chrome", "", true},
      {"q=%C3%89T%C3%89", "l'été", "", true},  // Unicode lower case
      {"q2=win", "x", "Windows", true},
      {"q2=win", "x", "", false},  // a secondary filter without a secondary value
      {"q2=Win&s2=1", "x", "win", false},
      {"", "", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseQuery(c.raw).IsMatching(c.primary, c.secondary), c.matching) << c.raw;
  }
}

}  // namespace
}  // namespace hitloom::reports
