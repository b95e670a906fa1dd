// Fuzz target of the month file reader. Besides "no crash and no read outside the bytes": a file
// it accepts has its times inside its month and lists exactly the visitors its rows name, and its
// rows written again read back the same. Each input is tried as it is and with its checksum made
// right, since the checksum alone would turn away nearly every mutation before the checks behind
// it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "store/month_file.h"

namespace {

using namespace hitloom;
using namespace hitloom::store;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

std::vector<MonthRow> rowsOf(const MonthFile& file) {
  std::vector<MonthRow> rows;
  for (size_t i = 0; i < file.Rows(); ++i)
    rows.push_back({file.Time(i), file.Visitor(i), file.Page(i), file.Query(i), file.Referrer(i)});
  return rows;
}

bool sameRows(const std::vector<MonthRow>& a, const std::vector<MonthRow>& b) {
  return std::ranges::equal(a, b, [](const MonthRow& x, const MonthRow& y) {
    return x.Time == y.Time && x.Visitor == y.Visitor && x.Page == y.Page && x.Query == y.Query &&
           x.Referrer == y.Referrer;
  });
}

void check(std::span<const char> bytes) {
  auto file = MonthFile::FromBytes(bytes);
  if (!file) {
    if (file.error().message().empty()) fail("a refusal without a reason");
    return;
  }
  auto month = MonthOf(file->Stamp().Month);
  if (!month) fail("accepted the month " + std::to_string(file->Stamp().Month));
  const std::vector<MonthRow> rows = rowsOf(*file);
  std::vector<int64_t> visitors;
  for (const MonthRow& row : rows) {
    if (row.Time < month->Begin || row.Time >= month->End)
      fail("accepted a time outside the month: " + FormatTimeUTC(row.Time));
    visitors.push_back(row.Visitor);
  }
  std::ranges::sort(visitors);
  visitors.erase(std::ranges::unique(visitors).begin(), visitors.end());
  if (!std::ranges::equal(visitors, file->Visitors())) fail("Visitors() is not the rows' visitors");

  auto again = EncodeMonthFile(file->Stamp(), rows);
  if (!again) fail("the accepted rows do not write: " + again.error().message());
  auto reread = MonthFile::FromBytes(*again);
  if (!reread) fail("the rewritten file is refused: " + reread.error().message());
  if (reread->Stamp() != file->Stamp() || !sameRows(rowsOf(*reread), rows))
    fail("the rewritten file reads differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check({reinterpret_cast<const char*>(data), size});
  // A copy of exactly the input's size on the heap: aligned, and any read past it is caught.
  std::unique_ptr<char[]> sealed(new char[size]);
  if (size > 0) std::memcpy(sealed.get(), data, size);
  SealMonthFile({sealed.get(), size});
  check({sealed.get(), size});
  return 0;
}
