#include "web/render.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <map>
#include <sstream>

#include "web/figures.h"
#include "web/view.h"

namespace hitloom::web {
namespace {

namespace mustache = kainjow::mustache;

// The page's common template files, in the order they are read; each is a partial named by its
// base name.
constexpr std::string_view kCommonTemplates[] = {
    "templates/main.html",
    "templates/partials/sidebar.html",
    "templates/partials/daily-chart.html",
    "templates/partials/footer.html",
    "templates/partials/interval-selector.html",
    "templates/partials/report-filter.html",
    "templates/partials/property-selector.html",
    "templates/partials/table-helpers.html",
    "templates/partials/compare-selector.html",
};

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Partials come only from the template files: a value of the view model can never be taken for
// a template, whatever its name.
class pageContext final : public mustache::context<std::string> {
 public:
  pageContext(const mustache::data* data, const std::map<std::string, mustache::data>& partials)
      : mustache::context<std::string>(data), partials_(partials) {}

  const mustache::data* get_partial(const std::string& name) const override {
    auto it = partials_.find(name);
    return it == partials_.end() ? nullptr : &it->second;
  }

 private:
  const std::map<std::string, mustache::data>& partials_;
};

}  // namespace

Renderer::Renderer(std::shared_ptr<const FileTree> files,
                   const std::vector<reports::ReportInfo>& registry,
                   const decorator::Decorator& decorator, std::string version,
                   PropertyNamer propertyName, std::string basePath)
    : files_(std::move(files)),
      registry_(registry),
      decorator_(decorator),
      version_(std::move(version)),
      propertyName_(std::move(propertyName)),
      base_(std::move(basePath)) {}

Result<PreparedReport> PrepareReport(reports::Report& report) {
  auto data = report.PrepareData();
  if (!data) return Fail(data.error());
  PreparedReport out{std::move(*data), {}, {}};
  if (!out.data.Table) return out;
  auto primary = report.PrimaryDimensions();
  if (!primary) return Fail(primary.error());
  auto secondary = report.SecondaryDimensions();
  if (!secondary) return Fail(secondary.error());
  out.primary = std::move(*primary);
  out.secondary = std::move(*secondary);
  return out;
}

Result<std::string> Renderer::Render(const propertyAndTimeRange& range,
                                     const reports::Report& report, const PreparedReport& prepared,
                                     std::chrono::steady_clock::time_point start,
                                     const reports::Query& query,
                                     const std::vector<database::Property>& properties,
                                     const ComparedReport* compared,
                                     std::string_view importCommand) const {
  const reports::ReportData& data = prepared.data;
  const reports::ReportInfo& info = report.Info();
  const std::string baseUrl = base_ + formatReportPath(range, info.Id);
  auto underBase = [this](std::vector<SelectOption> options) {
    for (auto& option : options) option.url = base_ + option.url;
    return options;
  };

  mustache::data page;
  page.set("BaseUrl", baseUrl);
  page.set("Base", base_);
  page.set("Reports", menuView(registry_, info.Id, range, base_));
  page.set("Properties",
           optionsView(underBase(propertiesOptions(range, info.Id, properties, propertyName_))));
  const TimePoint now = std::chrono::system_clock::now();
  auto intervals = underBase(
      dateIntervalOptions(range.propertyId, range.interval, info.Id, query.Format(), now));
  // The selector always shows the range in view: an explicit one is an entry of its own.
  if (range.interval == kIntervalExplicit)
    intervals.push_back(SelectOption{rangeLabel(range), true, baseUrl + query.Format()});
  page.set("IntervalOptions", optionsView(intervals));
  const auto [firstDay, lastDay] = rangeDays(range);
  page.set("RangeFrom", isoDate(firstDay));
  page.set("RangeTo", isoDate(std::max(firstDay, lastDay)));
  page.set("RangePrefix", fmt::format("{}/{}/", base_, range.propertyId));
  page.set("RangeSuffix", fmt::format("/{}/{}", info.Id, query.Format()));
  page.set("ReportName", info.Name);
  if (!importCommand.empty()) page.set("ImportCommand", std::string(importCommand));
  page.set("Version", version_);
  page.set("decorate", mustache::lambda{[this](const std::string& path) {
             return base_ + decorator_.Decorate(path);
           }});
  page.set("Compare", compareOptionsView(query, baseUrl));
  // Today, when the range holds it, is drawn as a day still under way, and the days after it
  // (this month's, this year's) as days to come.
  std::optional<std::chrono::year_month_day> today;
  if (range.from <= now && now < range.to) today = dayIn(range, now);
  page.set("PartialToday", today.has_value());
  page.set("ChartConfig",
           chartConfigJson(data.Chart, query, baseUrl, compared ? &compared->data.Chart : nullptr,
                           compared ? compared->label : "", today));
  if (data.Table) {
    std::optional<TableChanges> changes;
    if (compared && compared->data.Table)
      changes = tableChanges(*data.Table, *compared->data.Table, query, compared->label);
    putValue(page, "Table", tableView(*data.Table, query, changes ? &*changes : nullptr));
    page.set("HasGeo", data.Table->HasGeo);
    page.set("Filter", filterBarView(query, baseUrl, prepared.primary, prepared.secondary,
                                     !data.Table->Column2.empty(), data.TotalTableRows));
    page.set("Export", exportLinksView(query, baseUrl));
  }
  // A month's figures are the range's own: no filter, sort or comparison applies to them.
  if (data.Months) putValue(page, "Months", tableView(*data.Months, reports::Query{}, nullptr));
  if (data.Summary)
    page.set("Summary",
             summaryView(*data.Summary, query, baseUrl,
                         weekdaysBetween(firstDay, today ? std::min(*today, lastDay) : lastDay),
                         compared && compared->data.Summary ? &*compared->data.Summary : nullptr));

  std::vector<std::string> files(std::begin(kCommonTemplates), std::end(kCommonTemplates));
  // The report's own part of the page, by what it shows.
  if (data.Summary) files.emplace_back("templates/reports/summary.html");
  if (data.Table) files.emplace_back("templates/reports/table.html");
  if (data.Months) files.emplace_back("templates/reports/months.html");
  std::map<std::string, mustache::data> partials;
  std::string reportTemplate;
  for (const std::string& file : files) {
    auto text = files_->ReadFile(file);
    if (!text) return Fail(text.error().Wrap("Unable to prepare template in `Render()`"));
    mustache::mustache check{*text};
    if (!check.is_valid())
      return Fail(Error(fmt::format("template: {}: {}", file, check.error_message()))
                      .Wrap("Unable to prepare template in `Render()`"));
    partials[baseName(file)] = mustache::data(*text);
    if (file.starts_with("templates/reports/")) reportTemplate += *text;
  }
  page.set("HasReport", !reportTemplate.empty());
  partials["report"] = mustache::data(reportTemplate);

  mustache::mustache main{partials["main.html"].string_value()};
  main.set_custom_escape(EscapePageText);
  page.set("GenerationTime", shortDuration(std::chrono::steady_clock::now() - start));
  pageContext context(&page, partials);
  std::ostringstream out;
  main.render(context, out);
  if (!main.is_valid()) return Fail(Error(main.error_message()).Wrap("template: main.html"));
  return out.str();
}

namespace {

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return status >= 500 ? "Server Error" : "Client Error";
  }
}

}  // namespace

Result<std::string> Renderer::RenderError(const ErrorView& error) const {
  auto text = files_->ReadFile("templates/error.html");
  if (!text) return Fail(text.error().Wrap("Unable to prepare template in `RenderError()`"));
  mustache::mustache page{*text};
  if (!page.is_valid()) return Fail(Error(page.error_message()).Wrap("template: error.html"));
  page.set_custom_escape(EscapePageText);
  mustache::data view;
  view.set("Status", std::to_string(error.status));
  view.set("Reason", std::string(reasonPhrase(error.status)));
  view.set("Message", error.message);
  if (!error.hint.empty()) view.set("Hint", error.hint);
  if (error.retrySeconds > 0) view.set("Retry", std::to_string(error.retrySeconds));
  view.set("BackUrl", error.backUrl);
  view.set("Base", base_);
  view.set("decorate", mustache::lambda{[this](const std::string& path) {
             return base_ + decorator_.Decorate(path);
           }});
  std::string out = page.render(view);
  if (!page.is_valid()) return Fail(Error(page.error_message()).Wrap("template: error.html"));
  return out;
}

}  // namespace hitloom::web
