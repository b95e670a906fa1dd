/*
 * Runs simplifyCountry over one table of input and wanted pairs: some long official names turn
 * into short ones, whatever their letter case, and the other texts must come back byte for byte.
 */
#include <gtest/gtest.h>

#include "geolocation/geolocation.h"

namespace hitloom::geolocation {
namespace {

TEST(SimplifyCountry, ShortensOfficialNamesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"United States of America", "United States"},
      {"UNITED STATES OF AMERICA", "United States"},
      {"united kingdom of great britain and northern ireland", "United Kingdom"},
      {"Congo (Democratic Republic of the)", "Congo"},
      {"Lao People's Democratic Republic", "Laos"},
      {"Russian Federation", "Russia"},
      {"Germany", "Germany"},
      {"Korea (Democratic People's Republic of)", "Korea (Democratic People's Republic of)"},
      {"United States of America ", "United States of America "},  // whole names only
      {"gErMaNy", "gErMaNy"},
      {"", ""},
      {"-", "-"},
      {"This parameter is unavailable for selected data file. Please upgrade the data file.",
       "This parameter is unavailable for selected data file. Please upgrade the data file."},
  };
  // The input is streamed because all rows share this line, and EXPECT lets the rows after a
  // failing one still run.
  for (const auto& [in, want] : cases) EXPECT_EQ(simplifyCountry(in), want) << in;
}

}  // namespace
}  // namespace hitloom::geolocation
