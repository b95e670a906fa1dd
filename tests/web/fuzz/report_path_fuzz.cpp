// Fuzz target of the report address: the request target as a client sends it, through the
// router's report routes to the property and time range. What must hold besides "no crash":
// - an explicit range that parses lies within 1900-01-01 and 2199-12-31, spans at most 3660 days
//   and runs from 00:00:00 of its first day up to 00:00:00 of the day after its last, in UTC;
// - a named interval is one of the named ones and ends no earlier than it starts;
// - the address formatted from a parsed range routes and parses to the same range.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "web/http.h"
#include "web/property_and_time_range.h"
#include "web/router.h"

namespace {

using namespace std::chrono;
using hitloom::TimePoint;
using hitloom::web::getPropertyAndTimeRange;
using hitloom::web::propertyAndTimeRange;
using hitloom::web::Request;
using hitloom::web::Respond;
using hitloom::web::Router;
using hitloom::web::RouteVars;

// A fixed "now", so named intervals do not depend on when the target runs.
const TimePoint kNow = sys_days(year{2024} / June / 15) + hours(11);
const TimePoint kFirst = sys_days(year{1900} / January / 1);
const TimePoint kLast =
    sys_days(year{2199} / December / 31) + hours(23) + minutes(59) + seconds(59);

[[noreturn]] void fail(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "target %.*s: %.*s\n", int(input.size()), input.data(), int(what.size()),
               what.data());
  std::abort();
}

// The route variables of the report route that takes `target`, if one does.
std::optional<RouteVars> route(const std::string& target) {
  static std::optional<RouteVars> seen;
  static const Router* router = [] {
    auto* r = new Router;
    auto keep = [](const Request&, const RouteVars& vars, Respond) { seen = vars; };
    if (!r->Get("/{pid:[0-9]+}/{from:[0-9]+}-{to:[0-9]+}/summary/", keep) ||
        !r->Get("/{pid:[0-9]+}/{interval}/summary/", keep))
      fail("report routes refused", "");
    return r;
  }();
  seen.reset();
  router->Serve(Request::Make("GET", target), [](hitloom::web::Response) {});
  return seen;
}

void checkRange(const propertyAndTimeRange& r, std::string_view input) {
  if (r.interval == hitloom::web::kIntervalExplicit) {
    if (!r.utc) fail("explicit range not in UTC", input);
    if (r.from < kFirst || r.to > kLast + seconds(1))
      fail("explicit range outside the bounds", input);
    if (r.from.time_since_epoch() % days(1) != nanoseconds(0) ||
        r.to.time_since_epoch() % days(1) != nanoseconds(0))
      fail("explicit range not of whole days", input);
    if (r.to > r.from && r.to - r.from > days(3660)) fail("explicit range too long", input);
    return;
  }
  const bool named =
      (r.interval >= hitloom::web::kIntervalToday && r.interval <= hitloom::web::kIntervalMonth3) ||
      (r.interval >= hitloom::web::kIntervalLast90 &&
       r.interval <= hitloom::web::kIntervalLastYear);
  if (!named || r.utc) fail("named interval", input);
  if (r.to < r.from) fail("named interval ends before it starts", input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with daylight saving time, so the named intervals meet short and long days.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto vars = route(input);
  if (!vars) return 0;
  auto range = getPropertyAndTimeRange(*vars, kNow);
  if (!range) return 0;
  checkRange(*range, input);

  const std::string again = hitloom::web::formatReportPath(*range, "summary");
  auto againVars = route(again);
  if (!againVars) fail("formatted address " + again + " is not routed", input);
  auto againRange = getPropertyAndTimeRange(*againVars, kNow);
  if (!againRange) fail("formatted address " + again + ": " + againRange.error().message(), input);
  if (*againRange != *range) fail("formatted address " + again + " gives another range", input);
  return 0;
}
