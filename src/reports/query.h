#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace hitloom::reports {

// A parameter value as a URL carries it or a template hands it over.
using QueryValue = std::variant<std::string, int64_t, bool>;
// Parameter name to value; names other than the twelve below are ignored when loading.
using QueryMap = std::map<std::string, QueryValue, std::less<>>;

// The values of the "cmp" parameter: the period of the same length just before, and the same
// days a year earlier.
inline constexpr std::string_view kComparePrevious = "previous";
inline constexpr std::string_view kCompareYear = "year";

// The view state of a report page, carried in twelve URL parameters and "cmp" (ForEachField). A
// plain value: every operation returns a new Query and leaves its input unchanged.
//
// After ParseQuery, LoadQuery and Alter: RowCount lies in [10, 1000], RowStart >= 0, the strings
// carry no surrounding white space, and Secondary never equals a non-empty Primary.
struct Query {
  std::string Query;          // "q": filter text of the primary column
  bool Strict = false;        // "s": the primary filter must match exactly
  std::string Query2;         // "q2": filter text of the secondary column
  bool Strict2 = false;       // "s2"
  int64_t RowCount = 10;      // "rc": rows per page
  int64_t RowStart = 0;       // "rs": zero-based first row shown
  std::string Chart1;         // "c1": main chart series label; "" = the report's default
  std::string Chart2;         // "c2": second chart series label; "" = none
  std::string Primary;        // "d1": primary dimension id; "" = the report's default
  std::string Secondary;      // "d2": secondary dimension id; "" = none
  std::string SortingColumn;  // "sc": column name to sort by; "" = the report's default
  bool SortingAsc = false;    // "sa"
  // "cmp": the period the page compares with, kComparePrevious or kCompareYear; "" = none (any
  // other text reads as none). Only pages read it: a report's figures never depend on it.
  std::string Compare;

  // All thirteen parameters: strings for q, q2, c1, c2, d1, d2, sc, cmp; booleans for s, s2, sa;
  // integers for rc, rs. LoadQuery(Save()) gives the value back when it meets the invariants.
  QueryMap Save() const;

  // A copy with one parameter replaced (or removed when `value` is nullopt), loaded and
  // normalised exactly like a URL parameter.
  reports::Query Alter(std::string_view param, std::optional<QueryValue> value) const;

  // A copy with one filter set directly: the trimmed `query` and `strict` go to the primary
  // (Query, Strict) or secondary (Query2, Strict2) filter; an empty trimmed text clears the flag.
  // Nothing else changes and nothing is normalised.
  reports::Query MakeStrict(bool primary, std::string_view query, bool strict) const;

  // True when the primary filter text is not empty.
  bool IsActive() const;

  // Whether a row reading `primary` and `secondary` passes both filters: an empty filter passes
  // all; a strict one needs byte equality; a free one a case-insensitive (Unicode lower case)
  // substring match.
  bool IsMatching(std::string_view primary, std::string_view secondary) const;
  // The two halves of IsMatching: whether a value passes the primary (secondary) filter.
  bool PassesPrimary(std::string_view primary) const;
  bool PassesSecondary(std::string_view secondary) const;
  // Whether either filter has a text.
  bool IsFiltered() const { return !Query.empty() || !Query2.empty(); }

  // The query string with its leading "?", or "" when nothing is set. Parameters in byte order
  // of their names, form-encoded; empty texts, false flags and flags of empty fields are left
  // out. A default value gives "?rc=10".
  std::string Format() const;
};

// What a field of Query shapes. Views of a report that agree on the fields of a scope share what
// it shapes: the rows (kFilter and kDimension), the prepared view (every scope but kPage).
enum class FieldScope {
  kFilter,     // q, s, q2, s2: which rows pass
  kDimension,  // d1, d2: what the rows are
  kView,       // sorting, paging, chart series
  kPage,       // cmp: only the page reads it
};

// Calls f(name, member, scope) for every field of `q` (const or not), in byte order of the URL
// names; a flag comes with the text it qualifies, f(name, flag, scope, text), as it means nothing
// without it. This is the one list of the fields: parameters are loaded, saved and written, and
// the memo keys made, from it.
template <typename Q, typename F>
void ForEachField(Q& q, F&& f) {
  f("c1", q.Chart1, FieldScope::kView);
  f("c2", q.Chart2, FieldScope::kView);
  f("cmp", q.Compare, FieldScope::kPage);
  f("d1", q.Primary, FieldScope::kDimension);
  f("d2", q.Secondary, FieldScope::kDimension);
  f("q", q.Query, FieldScope::kFilter);
  f("q2", q.Query2, FieldScope::kFilter);
  f("rc", q.RowCount, FieldScope::kView);
  f("rs", q.RowStart, FieldScope::kView);
  f("s", q.Strict, FieldScope::kFilter, q.Query);
  f("s2", q.Strict2, FieldScope::kFilter, q.Query2);
  f("sa", q.SortingAsc, FieldScope::kView, q.SortingColumn);
  f("sc", q.SortingColumn, FieldScope::kView);
}

// The fields of `q` in `scopes` as a memo key: each in list order, a text with its length, so no
// two queries that differ in those fields share a key.
std::string FieldsKey(const Query& q, std::initializer_list<FieldScope> scopes);

// Loads a Query from parameter values: strings trimmed; booleans from "1 t T TRUE true True" /
// anything else false; rc a 32-bit decimal (else 10) capped to [10, 1000]; rs a 32-bit decimal
// (else 0), negatives 0; an equal non-empty d1 and d2 drop d2, q2 and s2.
Query LoadQuery(const QueryMap& values);

// Loads a Query from a request's raw query string (without "?"): the first value of each of the
// twelve names, form-decoded; malformed pairs are skipped.
Query ParseQuery(std::string_view rawQuery);

}  // namespace hitloom::reports
