#pragma once

// The page of all properties at a glance: each one's browser page views today, over the last 7
// days and the 7 before, and a 30-day line, from the stored quarter-hour counts of every
// property in one read (never a build per property).

#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "database/database.h"
#include "web/decorator/decorator.h"
#include "web/files.h"
#include "web/property_and_time_range.h"

namespace hitloom::web {

// Days the page reads: the 30 of the line and the 7 before the last 7.
inline constexpr int kSitesDays = 37;

// One property's row: views per day, the oldest first, the last being today (local days).
struct SiteRow {
  int64_t id = 0;
  std::string name;
  std::vector<int64_t> daily;  // kSitesDays entries
  int64_t Today() const;
  int64_t Last7() const;
  int64_t Previous7() const;
};

// The rows of `properties`, from one read of the counts of the kSitesDays local days up to and
// including the day of `now`.
Result<std::vector<SiteRow>> ReadSiteRows(database::Database& db,
                                          const std::vector<database::Property>& properties,
                                          const PropertyNamer& name, TimePoint now);

// The whole page, from "templates/sites.html". `base` goes before every address.
Result<std::string> RenderSites(const FileTree& files, const decorator::Decorator& decorator,
                                const std::string& base, const std::vector<SiteRow>& rows,
                                const std::string& version);

}  // namespace hitloom::web
