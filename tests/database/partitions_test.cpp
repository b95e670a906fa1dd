// PostgreSQL keeps raw entries in a partition per month: imports make the months they need,
// retention drops the months it no longer keeps whole and deletes only inside the oldest kept in
// part, and a database made before entries were partitioned keeps working on its one table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/retention.h"
#include "test_databases.h"

namespace hitloom::database {
namespace {

using testing::TestDatabase;
using Strings = std::vector<std::string>;

TimePoint at(const char* text) { return *ParseStoredTime(text); }

bool havePostgres() {
  const char* url = std::getenv("HITLOOM_TEST_POSTGRES_URL");
  return url && *url;
}

// Stores one entry at each time, each of its own visitor, in one transaction.
void store(Database& db, const std::vector<TimePoint>& times) {
  auto tx = db.BeginTransaction();
  ASSERT_TRUE(tx) << tx.error().message();
  auto property = tx->GetPropertyByName("site");
  ASSERT_TRUE(property) << property.error().message();
  const int64_t page = tx->FindOrMakePage("/")->id;
  const int64_t agent =
      tx->FindOrMakeUserAgent("Mozilla/5.0", [](std::string_view) { return UserAgent{}; })->id;
  std::vector<Visitor> visitors(times.size());
  for (size_t i = 0; i < times.size(); ++i) {
    visitors[i].Address = "10.0.0." + std::to_string(i);
    visitors[i].UserAgentID = agent, visitors[i].FirstSeen = times[i];
  }
  auto found = tx->FindOrMakeVisitors(visitors);
  ASSERT_TRUE(found) << found.error().message();
  std::vector<RawLogEntry> entries(times.size());
  for (size_t i = 0; i < times.size(); ++i) {
    RawLogEntry& e = entries[i];
    e.PropertyID = property->ID, e.VisitorID = (*found)[i].id, e.PageID = page;
    e.Time = times[i], e.Status = 200, e.Method = "GET";
  }
  auto stored = tx->AddRawLogEntries(entries);
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_EQ(*stored, int64_t(times.size()));
  ASSERT_TRUE(tx->Commit());
}

Strings partitions(const TestDatabase& db) {
  return db.Column(
      "SELECT CAST(c.relname AS text) FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
      "WHERE i.inhparent = CAST('raw_log_entries' AS regclass) ORDER BY 1");
}

Strings entryTimes(const TestDatabase& db) {
  return db.Column("SELECT CAST(time AS text) FROM raw_log_entries ORDER BY time");
}

TEST(Partitions, ImportsMakeMonthsAndRetentionDropsWholeOnesAndDeletesInsideTheRest) {
  if (!havePostgres()) GTEST_SKIP() << "PostgreSQL is not running";
  TestDatabase db("postgres");
  auto opened = Database::New(db.url());
  ASSERT_TRUE(opened) << opened.error().message();
  Database& database = **opened;
  ASSERT_TRUE(database.AddProperty("site"));
  // December's last microsecond and January's first lie in two months, and two years.
  ASSERT_NO_FATAL_FAILURE(
      store(database, {at("2023-12-31 23:59:59.999999"), at("2024-01-01 00:00:00"),
                       at("2024-01-20 12:00:00"), at("2024-02-10 08:00:00")}));
  EXPECT_EQ(partitions(db), (Strings{"raw_log_entries_202312", "raw_log_entries_202401",
                                     "raw_log_entries_202402"}));
  // A month made once is found by later imports, which add only the months they lack.
  ASSERT_NO_FATAL_FAILURE(store(database, {at("2024-01-05 00:00:00"), at("2024-03-01 00:00:00")}));
  EXPECT_EQ(partitions(db).size(), 4u);
  const int64_t site = database.GetPropertyByName("site")->ID;
  auto marks = database.MonthMarks(site, 202312, 202403);
  ASSERT_TRUE(marks);
  ASSERT_EQ(marks->size(), 4u);

  // Keep from 15 January: December goes whole, January keeps what is from the 15th on.
  auto pruned = PruneBefore(database, at("2024-01-15 00:00:00"), {});
  ASSERT_TRUE(pruned) << pruned.error().message();
  EXPECT_EQ(pruned->entries, 3);
  EXPECT_EQ(partitions(db), (Strings{"raw_log_entries_202401", "raw_log_entries_202402",
                                     "raw_log_entries_202403"}));
  EXPECT_EQ(entryTimes(db),
            (Strings{"2024-01-20 12:00:00", "2024-02-10 08:00:00", "2024-03-01 00:00:00"}));
  // Every month's mark moved, as after any deletion, so the store makes each month again.
  auto after = database.MonthMarks(site, 202312, 202403);
  ASSERT_TRUE(after);
  for (size_t i = 0; i < after->size(); ++i) {
    auto before = std::find_if(marks->begin(), marks->end(),
                               [&](const MonthMark& m) { return m.Month == (*after)[i].Month; });
    ASSERT_NE(before, marks->end());
    EXPECT_GT((*after)[i].Removals, before->Removals) << (*after)[i].Month;
  }
  // Visitors without entries went too.
  EXPECT_EQ(db.Column("SELECT count(*) FROM visitors"), Strings{"3"});

  // A run with nothing left to do changes nothing.
  auto again = PruneBefore(database, at("2024-01-15 00:00:00"), {});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->entries, 0);
  EXPECT_EQ(partitions(db).size(), 3u);
}

// A database whose entries table was made before months were kept apart is not changed by
// opening it: imports and retention work on its one table.
TEST(Partitions, ADatabaseMadeUnpartitionedKeepsItsOneTable) {
  if (!havePostgres()) GTEST_SKIP() << "PostgreSQL is not running";
  TestDatabase db("postgres");
  ASSERT_TRUE(Database::New(db.url()));
  // The table as earlier versions made it: the same columns and keys, with a primary key.
  db.Exec(
      "DROP TABLE raw_log_entries; CREATE TABLE raw_log_entries (id bigint GENERATED BY DEFAULT "
      "AS IDENTITY, property bigint NOT NULL, visitor bigint NOT NULL, time timestamp(6), status "
      "bigint NOT NULL, method text NOT NULL, page bigint NOT NULL, query text, referrer text, "
      "PRIMARY KEY (id), CONSTRAINT fk_properties_raw_log_entries FOREIGN KEY (property) "
      "REFERENCES properties(id) ON DELETE CASCADE ON UPDATE CASCADE, CONSTRAINT "
      "fk_visitors_raw_log_entries FOREIGN KEY (visitor) REFERENCES visitors(id) ON DELETE "
      "CASCADE ON UPDATE CASCADE, CONSTRAINT fk_pages_raw_log_entries FOREIGN KEY (page) "
      "REFERENCES pages(id) ON DELETE RESTRICT ON UPDATE CASCADE)");
  auto opened = Database::New(db.url());
  ASSERT_TRUE(opened) << opened.error().message();
  Database& database = **opened;
  EXPECT_EQ(db.Column("SELECT CAST(relkind AS text) FROM pg_class WHERE relname = "
                      "'raw_log_entries'"),
            Strings{"r"});
  ASSERT_TRUE(database.AddProperty("site"));
  ASSERT_NO_FATAL_FAILURE(store(database, {at("2023-12-31 10:00:00"), at("2024-01-20 12:00:00")}));
  auto pruned = PruneBefore(database, at("2024-01-15 00:00:00"), {});
  ASSERT_TRUE(pruned) << pruned.error().message();
  EXPECT_EQ(pruned->entries, 1);
  EXPECT_EQ(entryTimes(db), Strings{"2024-01-20 12:00:00"});
  EXPECT_TRUE(partitions(db).empty());
}

}  // namespace
}  // namespace hitloom::database
