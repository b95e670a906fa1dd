#pragma once

#include <string>

#include "base/error.h"
#include "database/connection.h"

namespace hitloom::database {

// Brings the database behind `conn` to our schema: creates missing tables (with their keys) in
// dependency order and adds missing columns and indexes to existing ones, keeping their rows.
// Does nothing on a database that already has the schema. On failure returns the table's name in
// `failedTable` with the engine's error.
Result<void> Migrate(Connection& conn, std::string& failedTable);

// Creates the indexes that keep a retention run's look-ups of referencing rows cheap, where they
// are missing. They are left out of the schema a migration makes, so that databases that keep
// everything do not pay for them on every import.
Result<void> CreateRetentionIndexes(Connection& conn);

}  // namespace hitloom::database
