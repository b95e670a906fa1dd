#pragma once

#include <string>
#include <string_view>

#include "database/engine.h"

// SQLite: the embedded default. One file; WAL mode, so readers never block the writer.
namespace hitloom::database::sqlite {

const Engine& TheEngine();

// How long a statement waits for another connection's lock before it fails: a reader waits out
// a writer's commit or checkpoint (a retention batch, an import) instead of failing the report.
inline constexpr int kBusyMillis = 60'000;

// The SQLite URI ("file:...") that opens exactly the file named `file`, relative to the working
// directory unless absolute: every byte but letters, digits and "-_.~" is percent-encoded, so
// blanks, quotes, backslashes, "=", "?" and "#" are parts of the name and never options.
std::string FileUri(std::string_view file);

// The bulk writer and the page-request reader (bulk.cpp, page_requests.cpp).
std::unique_ptr<BulkWriter> NewBulkWriter(Connection& conn, Statements& statements);
std::unique_ptr<PageRequestSource> OpenPageRequests(Connection& conn, const RequestRange& range);

}  // namespace hitloom::database::sqlite
