#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "aggregator/aggregator.h"
#include "base/error.h"
#include "base/time.h"
#include "database/page_requests.h"

namespace hitloom::aggregator {

struct BuildOptions {
  int64_t blockSize = 10000;     // requests per batch read from the database
  bool requireResources = true;  // see Aggregator::PostProcess
  // Told about each request the session builder refused (see Aggregator::AddRequest); the request
  // is skipped either way. May be empty.
  std::function<void(const Error&)> onRefused;
  // Asked before each batch is read; an error stops the build with that error. May be empty.
  std::function<Result<void>()> checkpoint;
};

// Builds the sessions of a property over [from, to) (to not included; `zone` is the zone the range
// was made in) from the requests `reader` delivers, and post-processes them. The database walk runs
// on a thread of its own while the calling thread builds, so reading and building overlap; the
// builder sees the requests in the walk's order either way, so the sessions are the same as when
// built on one thread. Returns the reader's error, if any; refused requests are no error.
Result<std::unique_ptr<Aggregator>> Build(database::RequestReader& reader, int64_t property,
                                          TimePoint from, TimePoint to, Zone zone,
                                          const BuildOptions& options);

// Feeds one batch of the walk to `agg`; what Build does with each batch.
void AddBatch(Aggregator& agg, const database::PageRequestBatch& batch,
              const std::function<void(const Error&)>& onRefused);

}  // namespace hitloom::aggregator
