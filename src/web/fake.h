#pragma once

#include <cstdint>

#include "aggregator/aggregator.h"
#include "base/error.h"
#include "base/time.h"
#include "database/records.h"

namespace hitloom::web {

// Invents traffic for every day of [from, to) (UTC instants): 2500 to 3999 visits a day, about
// one in ten from a returning visitor, about 70 % of them single-page. Hands it to `cb` as the
// batches of a database walk (a batch a day), so it is built the way stored requests are. The
// generator is seeded alike on every call, so a range always gets the same requests. Never
// touches the database.
Result<void> GenerateFakeRequests(TimePoint from, TimePoint to,
                                  const database::PageRequestsCallback& cb);

// Fills `agg` with GenerateFakeRequests' traffic; fails when the builder refuses a request.
Result<void> feedFakeData(aggregator::Aggregator& agg, TimePoint from, TimePoint to);

}  // namespace hitloom::web
