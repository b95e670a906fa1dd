#pragma once

#include <memory>

#include "aggregator/aggregator.h"
#include "aggregator/traffic.h"
#include "base/error.h"
#include "base/time.h"
#include "database/database.h"

namespace hitloom::web {

// The counts of every request a property's log had in [from, to), by day of `zone`, as the
// traffic reports read them (Aggregator::SetTraffic): the stored counts per quarter hour, with
// each crawler's category named as the pages show it. Returns the database's error, if any.
Result<std::shared_ptr<const aggregator::Traffic>> ReadTraffic(database::Database& db,
                                                               int64_t property, TimePoint from,
                                                               TimePoint to, aggregator::Zone zone);

}  // namespace hitloom::web
