#pragma once

// Internal to the database package: the SQL of traffic counts (traffic.h), over one connection.
// Every failure is thrown as soci::soci_error.

#include <span>
#include <vector>

#include "database/traffic.h"

namespace hitloom::database {

class Connection;

// Multi-row statements that add to the stored rows of the same keys (Engine::InsertAdding).
void WriteTrafficCounts(Connection& conn, std::span<const TrafficCount> counts);
void WriteKeyedCounts(Connection& conn, std::span<const KeyedCount> counts);
// The same, a row to a statement prepared once: where a statement costs no round trip (SQLite,
// in process), and binding thousands of parameters by name costs time that grows with the
// square of their number.
void WriteTrafficCountsByRow(Connection& conn, std::span<const TrafficCount> counts);
void WriteKeyedCountsByRow(Connection& conn, std::span<const KeyedCount> counts);

std::vector<TrafficCount> ReadTrafficCounts(Connection& conn, const CountRange& range);
std::vector<TrafficCount> ReadBrowserPageViews(Connection& conn,
                                               std::span<const int64_t> properties,
                                               std::span<const TimePoint> periods);
// By bucket, or summed over the range when `totals`.
std::vector<KeyedCount> ReadKeyedCounts(Connection& conn, const CountRange& range, Facet facet,
                                        bool totals);

// Deletes the counts of every property in buckets before `bucket`; returns the rows deleted.
int64_t DeleteCountsBefore(Connection& conn, int64_t bucket);

}  // namespace hitloom::database
