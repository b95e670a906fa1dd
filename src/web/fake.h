#pragma once

#include <cstdint>

#include "aggregator/aggregator.h"
#include "base/error.h"
#include "base/time.h"

namespace hitloom::web {

// Fills `agg` with invented traffic for every day of [from, to] (UTC instants): 2500 to 3999
// visits a day, about one in ten from a returning visitor, about 70 % of them single-page. The
// generator is seeded alike on every call, so a range always gets the same entries. Never touches
// the database.
Result<void> feedFakeData(aggregator::Aggregator& agg, int64_t propertyId, TimePoint from,
                          TimePoint to);

}  // namespace hitloom::web
