/*
 * Keeps two counters for each property and month in entry_months: appends, raised when entries or
 * counts arrive, and removals, raised for the whole table at once. Writers reduce their input to
 * distinct months, make sure the rows exist, then raise them. A reader takes the marks of a range
 * of months, and a changed mark tells it that the month was touched.
 */
#include <fmt/format.h>
#include <soci/soci.h>

#include <chrono>
#include <random>
#include <set>
#include <utility>

#include "database/records.h"
#include "database/statements.h"
#include "database/traffic.h"

namespace hitloom::database {

using soci::into;
using soci::use;

int64_t YearMonthOf(TimePoint t) {
  // Days are cut in UTC. 15 March 2024 becomes 2024 * 100 + 3 = 202403, so numeric order is date
  // order, though 202412 is followed by 202501.
  const std::chrono::year_month_day day(std::chrono::floor<std::chrono::days>(t));
  return int64_t(int(day.year())) * 100 + int64_t(unsigned(day.month()));
}

namespace {

// A mark's first value: random, so that two databases (or one made again) do not share marks,
// and below 2^62, so that it never overflows however often it is raised.
long long randomStart() {
  static thread_local std::mt19937_64 bits{std::random_device{}()};
  return (long long)(bits() >> 2);
}

}  // namespace

void Statements::EnsureMonthMarks(int64_t property, std::span<const int64_t> months) {
  // An existing row keeps its marks: the insert conflicts and the new random values are dropped.
  const std::string insert = conn_.engine().InsertSkippingConflicts(
      "entry_months",
      "(\"property\", \"month\", \"appends\", \"removals\") VALUES (:p, :m, :a, :r)");
  for (int64_t month : months) {
    long long p = property, m = month, a = randomStart(), r = randomStart();
    conn_.sql() << insert, use(p, "p"), use(m, "m"), use(a, "a"), use(r, "r");
  }
}

void Statements::MarkAppends(std::span<const RawLogEntry> entries) {
  // The set raises each month once per call, however many entries fall in it; entries without a
  // time mark nothing.
  std::set<std::pair<int64_t, int64_t>> months;
  for (const RawLogEntry& e : entries)
    if (e.Time) months.emplace(e.PropertyID, YearMonthOf(*e.Time));
  raiseAppends(months);
}

void Statements::MarkCountedMonths(std::span<const TrafficCount> counts) {
  std::set<std::pair<int64_t, int64_t>> months;
  for (const TrafficCount& c : counts)
    months.emplace(c.Property, YearMonthOf(BucketStart(c.Bucket)));
  raiseAppends(months);
}

void Statements::raiseAppends(const std::set<std::pair<int64_t, int64_t>>& months) {
  for (const auto& [property, month] : months) {
    // The row must exist first, or the UPDATE would match nothing and the change would go
    // unmarked.
    EnsureMonthMarks(property, {&month, 1});
    long long p = property, m = month;
    // Adding inside the statement keeps the raises of concurrent writers from overwriting each
    // other.
    conn_.sql() << "UPDATE \"entry_months\" SET \"appends\" = \"appends\" + 1 WHERE \"property\" = "
                   ":p AND \"month\" = :m",
        use(p, "p"), use(m, "m");
  }
}

void Statements::MarkRemovals() {
  conn_.sql() << "UPDATE \"entry_months\" SET \"removals\" = \"removals\" + 1";
}

std::vector<MonthMark> Statements::MonthMarks(int64_t property, int64_t first, int64_t last) {
  // A few hundred months at most: one fetch.
  constexpr size_t kMostMonths = 12 * 400;
  long long p = property, from = first, to = last;
  std::vector<long long> months(kMostMonths), appends(kMostMonths), removals(kMostMonths);
  conn_.sql() << "SELECT \"month\", \"appends\", \"removals\" FROM \"entry_months\" WHERE "
                 "\"property\" = :p AND \"month\" BETWEEN :f AND :l ORDER BY \"month\"",
      use(p, "p"), use(from, "f"), use(to, "l"), into(months), into(appends), into(removals);
  std::vector<MonthMark> out;
  // SOCI shrinks the vectors to the rows it fetched, so their size is the row count.
  for (size_t i = 0; i < months.size(); ++i) out.push_back({months[i], appends[i], removals[i]});
  return out;
}

}  // namespace hitloom::database
