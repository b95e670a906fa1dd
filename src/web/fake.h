#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "database/page_requests.h"
#include "database/records.h"

namespace hitloom::web {

// Invents traffic for every day of [from, to) (UTC instants): 2500 to 3999 visits a day, about
// one in ten from a returning visitor, about 70 % of them single-page. Hands it to `cb` as the
// batches of a database walk (a batch a day), so it is built the way stored requests are. The
// generator is seeded alike on every call, so a range always gets the same requests. Never
// touches the database.
Result<void> GenerateFakeRequests(TimePoint from, TimePoint to,
                                  const database::PageRequestsCallback& cb);

// The demonstration's source of requests, chosen once at start-up (`server --fake`) in place of
// the database: GenerateFakeRequests' traffic, the same for every property.
class GeneratedRequests final : public database::RequestReader {
 public:
  Result<void> ReadRequests(int64_t, TimePoint from, TimePoint to, int64_t,
                            const database::PageRequestsCallback& cb) override {
    return GenerateFakeRequests(from, to, cb);
  }
};

// The name the demonstration shows for the property at `position` (from 0) of the property
// list, whatever its own: "Website #1" for the first.
std::string GeneratedPropertyName(const database::Property& property, size_t position);

}  // namespace hitloom::web
