#pragma once
// Moved to base; reports/rows.h still includes it from here.
#include "base/flat_map.h"
namespace hitloom::aggregator {
using ::hitloom::FlatMap;
}  // namespace hitloom::aggregator
