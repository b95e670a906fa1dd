#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "web/site.h"

namespace hitloom::web {

// The body of what the site answers to a GET of `target` (a path and query, as in a link), read
// whole; fails with the site's own error text when the answer is not 200. Waits for the build
// the answer needs.
Result<std::string> RenderPath(Site& site, std::string_view target);

// What a published copy of a range holds.
struct SnapshotRequest {
  int64_t propertyId = 0;
  std::string range;   // a named range ("last-30") or two dates ("20260101-20260131")
  std::string output;  // the folder to write
};

// Writes every report of the range in its default view as a static site below `request.output`:
// DIR/index.html leads to the first report, DIR/REPORT/index.html is a page, beside it its
// tables' export.csv and export.json, and the assets sit in DIR. Every link is relative, so the
// copy works opened from disk or from any web server at any path; the controls that ask the
// server for another view (ranges, properties, comparisons, filters, sorting, paging) are left
// out, their links made inert.
//
// The copy is written into a new folder beside DIR and swapped in whole at the end, so a reader
// never sees half of one and a failure leaves the previous copy as it was. An existing DIR is
// replaced only when it is empty or an earlier copy (it holds the marker file), never a folder
// of other files.
Result<void> WriteSnapshot(Site& site, const std::vector<reports::ReportInfo>& reports,
                           const SnapshotRequest& request);

// The file that marks a folder as a copy written by WriteSnapshot.
inline constexpr std::string_view kSnapshotMarker = ".hitloom-snapshot";

}  // namespace hitloom::web
