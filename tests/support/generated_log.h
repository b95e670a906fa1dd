#pragma once

#include <string>
#include <vector>

#include "test_databases.h"

namespace hitloom::testing {

// A combined log of `count` requests from a few dozen visitors: pages, resources counted on their
// visitors (200 and 304) or dropped (404), bots, POSTs, unreadable lines, times that go back (a
// visitor's first-seen time lowered by a later line) and lines repeated exactly. The same
// `seed` gives the same log.
std::string GeneratedLog(int count, int seed = 1);

// What a database holds, independent of ids and of the engine's order of texts: visitors with
// their resource views and first-seen times, pages, user agents, entries with what they point to,
// and the traffic counts of every line, each group sorted.
std::vector<std::string> StoredRows(const TestDatabase& db);

// The number of stored entries.
int64_t EntryCount(const TestDatabase& db);

}  // namespace hitloom::testing
