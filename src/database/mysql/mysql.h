#pragma once

#include <memory>

#include "database/engine.h"

struct st_mysql;

// MySQL and MariaDB: texts as BLOB, compared byte for byte; ANSI quotes, so that one SQL text
// serves every engine; GET_LOCK for the locks; the client's own protocol where the volume is.
namespace hitloom::database::mysql {

const Engine& TheEngine();

// The client's own handle of a session, for what SOCI does not offer.
st_mysql* HandleOf(Connection& conn);

// The bulk writer and the page-request reader (bulk.cpp, page_requests.cpp).
std::unique_ptr<BulkWriter> NewBulkWriter(Connection& conn, Statements& statements);
std::unique_ptr<PageRequestSource> OpenPageRequests(Connection& conn, const RequestRange& range);

}  // namespace hitloom::database::mysql
