// Fuzz target of the view-state query parser. What must hold besides "no crash":
// - a parsed state meets the invariants (rows per page 10 to 1000, first row not negative,
//   texts trimmed, no secondary dimension equal to the primary one);
// - Format followed by a second parse gives the same state, except for the flags that Format
//   leaves out on purpose (a strict flag or ascending order whose text is empty), and formats
//   to the same string again;
// - loading the state's own parameter map gives it back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/url.h"
#include "reports/query.h"

namespace {

using hitloom::reports::LoadQuery;
using hitloom::reports::ParseQuery;
using hitloom::reports::Query;

[[noreturn]] void fail(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "query %.*s: %.*s\n", int(input.size()), input.data(), int(what.size()),
               what.data());
  std::abort();
}

void checkInvariants(const Query& q, std::string_view input) {
  if (q.RowCount < 10 || q.RowCount > 1000) fail("rows per page out of range", input);
  if (q.RowStart < 0) fail("negative first row", input);
  for (const std::string* text :
       {&q.Query, &q.Query2, &q.Chart1, &q.Chart2, &q.Primary, &q.Secondary, &q.SortingColumn}) {
    if (hitloom::TrimSpace(*text) != *text) fail("untrimmed text " + *text, input);
  }
  if (!q.Primary.empty() && q.Primary == q.Secondary) fail("secondary equals primary", input);
}

// The state as Format writes it: flags of empty texts are not carried.
Query asFormatted(Query q) {
  if (q.Query.empty()) q.Strict = false;
  if (q.Query2.empty()) q.Strict2 = false;
  if (q.SortingColumn.empty()) q.SortingAsc = false;
  return q;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Query first = ParseQuery(input);
  checkInvariants(first, input);
  if (LoadQuery(first.Save()).Save() != first.Save()) fail("Save does not load back", input);

  const std::string formatted = first.Format();
  if (!formatted.starts_with("?")) fail("Format gave " + formatted, input);
  const Query second = ParseQuery(std::string_view(formatted).substr(1));
  if (second.Save() != asFormatted(first).Save())
    fail("second parse differs; formatted " + formatted, input);
  if (second.Format() != formatted)
    fail("formats differently the second time: " + formatted, input);
  return 0;
}
