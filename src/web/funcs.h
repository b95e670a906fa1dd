#pragma once

#include <cstdint>
#include <initializer_list>
#include <kainjow/mustache.hpp>
#include <span>
#include <string>

#include "base/time.h"
#include "reports/query.h"

namespace hitloom::web {

// The template functions of the report pages: plain functions that the view model (view.h)
// uses to fill the page.

// A value of the page's view model.
using TemplateValue = kainjow::mustache::data;

// The page's number formats. Every one is a pure function of its arguments.

// "%d.%02d" of |v| rounded to hundredths (halves up), "-" in front when v < 0: 0.125 -> "0.13",
// -0.001 -> "-0.00".
std::string twoDecimals(double v);

// "999 ns", "1 µs", "2500 ms": nanoseconds below 1000 ns, whole microseconds below 1000 µs,
// otherwise whole milliseconds.
std::string shortDuration(Duration d);

// "%02d:%02d:%02d" of hours, minutes and seconds after rounding to the nearest second (halves away
// from zero); hours are not limited to two digits ("100:00:00").
std::string duration(Duration d);

int64_t addInt(int64_t a, int64_t b);
int64_t subInt(int64_t a, int64_t b);
// The smallest of `values`; 0 when there is none.
int64_t minInt(std::span<const int64_t> values);
int64_t minInt(std::initializer_list<int64_t> values);

// Share of `total` in percent; a total below 1 counts as 1: (25, 200) -> "12.50", (5, 0) ->
// "500.00".
std::string percentValueInt(int64_t value, int64_t total);

// Relative difference from `total` in percent: (90 s, 60 s) -> "50.00"; "0.00" when `total` is
// below one millisecond.
std::string percentValueTime(Duration value, Duration total);

// Relative difference from `total` in percent; "0.00" only for a zero total (any positive average,
// however small, is compared).
std::string percentValuePercent(double value, double total);

// Pairs of key and value as one object: the text of each pair's first value (a string as it is, a
// number in decimal) is the key; a later pair replaces an earlier one. An odd count logs an error
// and ignores the last value.
TemplateValue makeMap(std::initializer_list<TemplateValue> args);

// The template library's set and push_back copy the value they are given, with every list and
// object inside it, so a table of a thousand rows was copied whole at every level it was put
// into. These move the value in instead.
void putValue(TemplateValue& object, const std::string& key, TemplateValue&& value);
void appendValue(TemplateValue& list, TemplateValue&& item);
// Room in `list` for `count` items. A list growing past its room copies every item it has (the
// library's values cannot be moved without a possible throw), each with all its lists and
// objects: appending a thousand rows copied the rows built so far ten times over.
void reserveValues(TemplateValue& list, size_t count);

// The values as one list, unchanged.
TemplateValue makeArray(std::initializer_list<TemplateValue> args);

// The view state with parameters replaced: `pairs` holds parameter names and values in turn, each
// applied with Query::Alter in order; a name left without a value is ignored. `q` is unchanged.
reports::Query alterQuery(const reports::Query& q,
                          std::initializer_list<reports::QueryValue> pairs);

// The query string of a view state (Query::Format: "" or "?...").
std::string formatQuery(const reports::Query& q);

}  // namespace hitloom::web
