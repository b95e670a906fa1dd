#pragma once
// Moved to base; reports/rows.h still includes it from here.
#include "base/growing_array.h"
namespace hitloom::aggregator {
using ::hitloom::GrowingArray;
}  // namespace hitloom::aggregator
