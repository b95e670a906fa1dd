// Raw entries by month on PostgreSQL: a partition of the entries table per calendar month (UTC),
// made by the import that first stores an entry of that month and dropped whole by retention
// once every entry in it is old enough. Dropping a month is one catalogue change instead of a
// deletion of each entry, its index entries and the dead rows vacuum finds later.
//
// A partition is made as a table of its own and then attached: attaching takes a lock that lets
// reports go on reading the entries, where making it in place (CREATE TABLE ... PARTITION OF)
// would lock them out until the import commits. There is no default partition: an entry of a
// month without one fails its insert instead of landing where a month's partition could no
// longer be made.

#include <fmt/format.h>
#include <soci/soci.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "database/connection.h"
#include "database/postgres/postgres.h"

namespace hitloom::database::postgres {
namespace {

constexpr std::string_view kPartitionPrefix = "raw_log_entries_";

int64_t nextMonth(int64_t month) { return month % 100 == 12 ? month + 89 : month + 1; }

std::string monthStart(int64_t month) {
  return fmt::format("{:04d}-{:02d}-01 00:00:00", month / 100, month % 100);
}

// The month (yyyymm) of a partition's name, or 0 for a name we did not give.
int64_t monthOfName(std::string_view name) {
  if (!name.starts_with(kPartitionPrefix)) return 0;
  name.remove_prefix(kPartitionPrefix.size());
  if (name.size() != 6) return 0;
  int64_t month = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return 0;
    month = month * 10 + (c - '0');
  }
  return month % 100 >= 1 && month % 100 <= 12 ? month : 0;
}

// The months of the partitions the entries table has now.
std::set<int64_t> partitionMonths(Connection& conn) {
  std::set<int64_t> months;
  soci::rowset<std::string> names =
      (conn.sql().prepare << "SELECT CAST(c.relname AS text) FROM pg_inherits i JOIN pg_class c "
                             "ON c.oid = i.inhrelid WHERE i.inhparent = "
                             "CAST(CAST('raw_log_entries' AS text) AS regclass)");
  for (const std::string& name : names)
    if (int64_t month = monthOfName(name)) months.insert(month);
  return months;
}

}  // namespace

bool EntriesPartitioned(Connection& conn) {
  int partitioned = 0;
  conn.sql() << "SELECT CASE WHEN EXISTS (SELECT 1 FROM pg_class c JOIN pg_namespace n ON n.oid = "
                "c.relnamespace WHERE c.relname = 'raw_log_entries' AND n.nspname = "
                "current_schema() AND c.relkind = 'p') THEN 1 ELSE 0 END",
      soci::into(partitioned);
  return partitioned != 0;
}

void EnsureEntryMonths(Connection& conn, const std::set<int64_t>& months) {
  if (months.empty()) return;
  const std::set<int64_t> existing = partitionMonths(conn);
  for (int64_t month : months) {
    if (existing.contains(month)) continue;
    const std::string name = fmt::format("{}{}", kPartitionPrefix, month);
    conn.sql() << fmt::format("CREATE TABLE \"{}\" (LIKE \"raw_log_entries\" INCLUDING DEFAULTS)",
                              name);
    conn.sql() << fmt::format(
        "ALTER TABLE \"raw_log_entries\" ATTACH PARTITION \"{}\" FOR VALUES FROM ('{}') TO ('{}')",
        name, monthStart(month), monthStart(nextMonth(month)));
  }
}

int64_t DropEntryMonthsBefore(Connection& conn, TimePoint before) {
  if (!EntriesPartitioned(conn)) return 0;
  int64_t dropped = 0;
  for (int64_t month : partitionMonths(conn)) {
    // Only a month that ends by `before` holds nothing to keep.
    const int64_t following = nextMonth(month);
    const TimePoint end = std::chrono::sys_days(std::chrono::year_month_day(
        std::chrono::year(int(following / 100)), std::chrono::month(unsigned(following % 100)),
        std::chrono::day(1)));
    if (end > before) continue;
    const std::string name = fmt::format("{}{}", kPartitionPrefix, month);
    long long rows = 0;
    conn.sql() << fmt::format("SELECT count(*) FROM \"{}\"", name), soci::into(rows);
    conn.sql() << fmt::format("DROP TABLE \"{}\"", name);
    dropped += rows;
  }
  return dropped;
}

}  // namespace hitloom::database::postgres
