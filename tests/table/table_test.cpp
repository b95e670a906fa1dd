#include "table/table.h"

#include <gtest/gtest.h>

namespace hitloom::table {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Table> sixColumns(std::string d1 = "Browser", std::string d2 = "") {
  auto t = Table::New(std::move(d1), std::move(d2));
  t->AddColumnInt(ColumnUsers, 10, 5);
  t->AddColumnInt(ColumnNewUsers, 4, 2);
  t->AddColumnInt(ColumnSessions, 12, 6);
  t->AddColumnPercent(ColumnBounceRate, 50.0, 25.0);
  t->AddColumnRate(ColumnPagesPerSession, 2.5, 3.0);
  t->AddColumnTime(ColumnAverageSessionDuration, 90s, 30s);
  return t;
}

// The serialised table, or an empty one after failing the test with the error.
SerializedTable serialized(const Table& t) {
  auto s = t.Serialize();
  EXPECT_TRUE(s) << s.error().message();
  return s.value_or(SerializedTable{});
}

TEST(Table, AddRowErrors) {
  struct Case {
    std::vector<Cell> cells;
    std::string message;
  };
  const Case cases[] = {
      {{int64_t(1), int64_t(1), int64_t(1), 1.0, 1.0},
       "number of cells doesn't match the number of columns: 5 != 6"},
      {{int64_t(1), int64_t(1), int64_t(1), int64_t(5), 1.0, Duration(1s)},
       "column 3 has type int, but got 5"},
      {{1.5, int64_t(1), int64_t(1), 1.0, 1.0, Duration(1s)}, "column 0 has type 1, but got 1.5"},
      {{Duration(90s), int64_t(1), int64_t(1), 1.0, 1.0, Duration(1s)},
       "column 0 has type time, but got 1m30s"},
      {{int64_t(1), int64_t(1), int64_t(1), 1.0, 1.0, std::monostate{}},
       "column 5 has type 2, but got <nil> (unhandled)"},
  };
  for (const Case& c : cases) {
    auto t = sixColumns();
    auto added = t->AddRow(0, "Firefox", "", c.cells);
    ASSERT_FALSE(added) << c.message;
    EXPECT_EQ(added.error().message(), c.message);
    EXPECT_TRUE(serialized(*t).Rows.empty());
  }
}

TEST(Table, Serialize) {
  auto t = sixColumns("Country Code");
  t->SetLinked(true, false);
  for (int64_t i = 20; i < 30; ++i) {
    ASSERT_TRUE(
        t->AddRow(i, "DE", "", {int64_t(1), int64_t(0), int64_t(1), 100.0, 1.0, Duration(0s)}));
  }
  SerializedTable s = serialized(*t);
  EXPECT_EQ(s.Column1, "Country Code");
  EXPECT_EQ(s.Column2, "");
  ASSERT_EQ(s.Columns.size(), 6u);
  EXPECT_EQ(s.Columns[0].Type, ColumnType::kInt);
  EXPECT_EQ(s.Columns[0].Name, "Users");
  EXPECT_EQ(std::get<int64_t>(s.Columns[0].Full), 10);
  EXPECT_EQ(std::get<int64_t>(s.Columns[0].Filtered), 5);
  EXPECT_EQ(s.Columns[3].Type, ColumnType::kPercent);
  EXPECT_EQ(s.Columns[4].Type, ColumnType::kRate);
  EXPECT_EQ(s.Columns[5].Type, ColumnType::kTime);
  EXPECT_EQ(std::get<Duration>(s.Columns[5].Full), 90s);
  ASSERT_EQ(s.Indices.size(), 10u);
  EXPECT_EQ(s.Indices.front(), 21);
  EXPECT_EQ(s.Indices.back(), 30);
  EXPECT_EQ(s.Values1[0], "DE");
  EXPECT_TRUE(s.Linked1);
  ASSERT_EQ(s.Values2.size(), 10u);
  EXPECT_EQ(s.Values2[0], "");
  EXPECT_FALSE(s.Linked2);
  EXPECT_TRUE(s.HasGeo);
}

TEST(Table, EmptyAndGeo) {
  SerializedTable empty = serialized(*sixColumns("Landing Page", "Browser"));
  EXPECT_TRUE(empty.Indices.empty() && empty.Values1.empty() && empty.Values2.empty() &&
              empty.Rows.empty());
  EXPECT_FALSE(empty.Linked1 || empty.Linked2);
  EXPECT_EQ(empty.Columns.size(), 6u);
  EXPECT_FALSE(empty.HasGeo);
  EXPECT_TRUE(serialized(*sixColumns("Browser", "City")).HasGeo);
}

TEST(Table, Vocabulary) {
  EXPECT_EQ(LookUpColumnName(18).value_or(""), "Users");
  EXPECT_EQ(LookUpColumnName(7).value_or(""), "% New Sessions");
  EXPECT_EQ(ColumnName(ColumnUniquePageviews), "Unique Pageviews");
  EXPECT_EQ(ColumnName(ColumnUsers), "Users");
  EXPECT_EQ(LookUpColumnName(24).value_or(""), "Partial");
  auto unknown = LookUpColumnName(25);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unsupported column type 25");
}

TEST(Table, UnknownColumnFailsSerialize) {
  auto t = Table::New("Browser", "");
  t->AddColumnInt(ColumnUsers, 1, 1);
  t->AddColumnInt(25, 1, 1);
  t->AddColumnInt(26, 1, 1);
  // The rows still fit, so the error a report sees is the column's, not a row misfit.
  ASSERT_TRUE(t->AddRow(0, "Firefox", "", {int64_t(1), int64_t(1), int64_t(1)}));
  auto s = t->Serialize();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unsupported column type 25");
}

}  // namespace
}  // namespace hitloom::table
