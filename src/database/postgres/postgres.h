#pragma once

#include <memory>
#include <string_view>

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

// The bulk writer and the page-request reader (bulk.cpp, page_requests.cpp).
std::unique_ptr<BulkWriter> NewBulkWriter(Connection& conn, Statements& statements);
std::unique_ptr<PageRequestSource> OpenPageRequests(Connection& conn, const RequestRange& range);

}  // namespace hitloom::database::postgres
