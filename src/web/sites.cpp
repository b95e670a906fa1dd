/*
 * Turns stored page view counts into one row per property and renders those rows through a
 * mustache template. ReadSiteRows fixes the local day boundaries, asks the database once for all
 * properties and sorts each count into its day; RenderSites then derives the weekly sums, the
 * change and the line's points from those days. The row methods and the line count back from the
 * end of the daily list, so its order and full length matter to both halves.
 */
#include "web/sites.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <kainjow/mustache.hpp>
#include <map>
#include <numeric>

#include "database/traffic.h"
#include "web/view.h"

namespace hitloom::web {
namespace {

namespace mustache = kainjow::mustache;

// The first instant of the local day `offset` days after the day of `now` (mktime settles the
// daylight-saving question for that very day, as the reports' days do).
TimePoint localDayStart(TimePoint now, int offset) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm tm{};
  localtime_r(&secs, &tm);
  // The day may leave the month here, as when the 3rd minus 36 gives -33; mktime carries it into
  // the right earlier month.
  tm.tm_mday += offset;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return TimePoint(std::chrono::seconds(std::mktime(&tm)));
}

int64_t sum(const std::vector<int64_t>& v, size_t from, size_t to) {
  // The 64-bit start value sets the type std::accumulate adds in, so large counts are not narrowed
  // to int.
  return std::accumulate(v.begin() + long(from), v.begin() + long(to), int64_t{0});
}

// "+12%", "-3%", "new" when the earlier week had none, "" when neither had any.
std::string changeText(int64_t now, int64_t before) {
  // Handled first because the division below needs a nonzero earlier week. Two equal nonzero weeks
  // still give "+0%", and 1 after 3 gives "-67%".
  if (before == 0) return now == 0 ? "" : "new";
  const double pct = (double(now) - double(before)) * 100.0 / double(before);
  return fmt::format("{:+.0f}%", pct);
}

// The 30 last days as the points of a 100x24 polyline, the highest day at the top.
std::string sparkline(const std::vector<int64_t>& daily) {
  const size_t first = daily.size() - 30;
  // At least 1, so that 30 days without views draw a flat line at the bottom instead of dividing
  // by zero.
  const int64_t top =
      std::max<int64_t>(1, *std::max_element(daily.begin() + long(first), daily.end()));
  std::string points;
  for (size_t i = first; i < daily.size(); ++i) {
    if (!points.empty()) points += ' ';
    // x runs from 0 to 100 over 29 steps; y runs from 23 for no views up to 1 for the highest day.
    // With a top of 50, a day of 25 views lies at 12.0.
    points += fmt::format("{:.1f},{:.1f}", double(i - first) * 100.0 / 29.0,
                          23.0 - double(daily[i]) * 22.0 / double(top));
  }
  return points;
}

}  // namespace

int64_t SiteRow::Today() const { return daily.back(); }
int64_t SiteRow::Last7() const { return sum(daily, daily.size() - 7, daily.size()); }
// With 37 days these are indexes 23 to 29, right before the 30 to 36 of Last7, so no day counts in
// both.
int64_t SiteRow::Previous7() const { return sum(daily, daily.size() - 14, daily.size() - 7); }

Result<std::vector<SiteRow>> ReadSiteRows(database::Database& db,
                                          const std::vector<database::Property>& properties,
                                          const PropertyNamer& name, TimePoint now) {
  std::vector<TimePoint> starts;
  // One start more than there are days: the last is tomorrow's, which closes today.
  for (int d = -(kSitesDays - 1); d <= 1; ++d) starts.push_back(localDayStart(now, d));
  std::vector<int64_t> ids;
  for (const database::Property& p : properties) ids.push_back(p.ID);
  auto counts = db.BrowserPageViews(ids, starts);
  if (!counts) return Fail(counts.error().Wrap("reading every property's page views"));
  std::map<int64_t, size_t> rowOf;
  std::vector<SiteRow> rows;
  for (size_t i = 0; i < properties.size(); ++i) {
    rowOf[properties[i].ID] = rows.size();
    rows.push_back(
        SiteRow{properties[i].ID, name(properties[i], i), std::vector<int64_t>(kSitesDays, 0)});
  }
  for (const database::TrafficCount& c : *counts) {
    auto row = rowOf.find(c.Property);
    if (row == rowOf.end()) continue;
    const TimePoint at = database::BucketStart(c.Bucket);
    // The day whose start is the last at or before the bucket's.
    const auto day = std::upper_bound(starts.begin(), starts.end(), at) - starts.begin() - 1;
    // A count before the first start gives -1 and one from tomorrow on gives kSitesDays; both are
    // dropped. One exactly at a day's start belongs to that day.
    if (day >= 0 && day < kSitesDays) rows[row->second].daily[size_t(day)] += c.Hits;
  }
  return rows;
}

Result<std::string> RenderSites(const FileTree& files, const decorator::Decorator& decorator,
                                const std::string& base, const std::vector<SiteRow>& rows,
                                const std::string& version) {
  auto text = files.ReadFile("templates/sites.html");
  if (!text) return Fail(text.error().Wrap("Unable to prepare template in `RenderSites()`"));
  mustache::mustache page{*text};
  if (!page.is_valid()) return Fail(Error(page.error_message()).Wrap("template: sites.html"));
  page.set_custom_escape(EscapePageText);
  mustache::data list{mustache::data::type::list};
  for (const SiteRow& row : rows) {
    mustache::data item;
    item.set("url", fmt::format("{}/{}/last-7/summary/", base, row.id));
    item.set("name", row.name);
    item.set("today", std::to_string(row.Today()));
    item.set("last7", std::to_string(row.Last7()));
    item.set("previous7", std::to_string(row.Previous7()));
    const int64_t change = row.Last7() - row.Previous7();
    item.set("change", changeText(row.Last7(), row.Previous7()));
    item.set("changeValue", std::to_string(change));
    item.set("points", sparkline(row.daily));
    list.push_back(item);
  }
  mustache::data view;
  view.set("Sites", list);
  if (rows.empty()) view.set("Empty", true);
  view.set("Base", base);
  view.set("Version", version);
  view.set("decorate", mustache::lambda{[&](const std::string& path) {
             return base + decorator.Decorate(path);
           }});
  std::string out = page.render(view);
  // Checked again because rendering can fail after the template has parsed.
  if (!page.is_valid()) return Fail(Error(page.error_message()).Wrap("template: sites.html"));
  return out;
}

}  // namespace hitloom::web
