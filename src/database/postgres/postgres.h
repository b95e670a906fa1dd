#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string_view>

#include "base/time.h"
#include "database/engine.h"

struct pg_conn;

// PostgreSQL: texts unbounded (long ones indexed through a digest), times as timestamps holding
// UTC, advisory locks, and libpq's binary rows where the volume is.
namespace hitloom::database::postgres {

const Engine& TheEngine();

// The kind of a failure with this SQLSTATE.
ErrorKind ErrorKindOf(std::string_view sqlstate);

// The client's own handle of a session, for what SOCI does not offer.
pg_conn* HandleOf(Connection& conn);

// Raw entries by month (partitions.cpp). Whether this database's entries are partitioned: one
// made before they were keeps its single table, which every operation still serves.
bool EntriesPartitioned(Connection& conn);
// Makes the partitions of these months (yyyymm) that the entries table lacks, in the caller's
// transaction; nothing where the entries are not partitioned (the caller asks first).
void EnsureEntryMonths(Connection& conn, const std::set<int64_t>& months);
// Drops the months whose every entry is before `before`; returns how many entries went.
int64_t DropEntryMonthsBefore(Connection& conn, TimePoint before);

// The bulk writer and the page-request reader (bulk.cpp, page_requests.cpp).
std::unique_ptr<BulkWriter> NewBulkWriter(Connection& conn, Statements& statements);
std::unique_ptr<PageRequestSource> OpenPageRequests(Connection& conn, const RequestRange& range);

}  // namespace hitloom::database::postgres
