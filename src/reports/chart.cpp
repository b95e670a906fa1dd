/*
 * Prepares chart data for display and resolves dimension ids to names. ComputeMaxesAndSteps rounds
 * each axis maximum up to a tabulated value; it has to run before ChartJson, which writes the
 * maxima and steps as it finds them.
 */
#include <fmt/format.h>

#include <array>

#include "reports/report.h"

namespace hitloom::reports {
namespace {

template <typename T>
struct chartMaxStep {
  T max;
  T step;
};

// Rows must stay in ascending order of max, since roundSeries takes the first that fits.
constexpr std::array<chartMaxStep<int64_t>, 23> chartMaxSteps = {{
    {2, 1},       {3, 1},        {4, 2},         {6, 2},         {9, 3},          {10, 5},
    {20, 10},     {30, 15},      {40, 20},       {50, 25},       {100, 50},       {150, 50},
    {200, 100},   {500, 250},    {1000, 500},    {1500, 500},    {2000, 1000},    {3000, 1000},
    {5000, 2500}, {10000, 5000}, {20000, 10000}, {50000, 25000}, {100000, 50000},
}};

constexpr std::array<chartMaxStep<double>, 6> chartMaxStepsF = {{
    {1.5, 0.5},
    {2.0, 1.0},
    {3.0, 1.5},
    {4.0, 2.0},
    {5.0, 2.5},
    {10.0, 5.0},
}};

// A series without a maximum is left alone. A whole number takes the first row at or above it: 120
// becomes 150 with step 50, and 0 becomes 2 with step 1. Above 100000 the maximum is kept and the
// step is 0.
void roundSeries(ChartSeries& series) {
  if (!series.Max) return;
  if (auto* v = std::get_if<int64_t>(&*series.Max)) {
    for (const auto& row : chartMaxSteps) {
      if (row.max >= *v) {
        // v points into series.Max, so this changes *v too; no comparison may follow.
        series.Max = row.max;
        series.Step = row.step;
        return;
      }
    }
    series.Step = int64_t(0);
    return;
  }
  double v = std::get<double>(*series.Max);
  for (const auto& row : chartMaxStepsF) {
    // Strictly greater, unlike the whole numbers: 1.5 moves on to 2.0 with step 1.0. From 10.0 up
    // the maximum is kept and the step is 0.0.
    if (row.max > v) {
      series.Max = row.max;
      series.Step = row.step;
      return;
    }
  }
  series.Step = 0.0;
}

nlohmann::ordered_json number(const ChartNumber& n) {
  if (auto* i = std::get_if<int64_t>(&n)) return *i;
  return std::get<double>(n);
}

}  // namespace

ChartData ComputeMaxesAndSteps(ChartData chart) {
  for (ChartSeries& series : chart.Values) roundSeries(series);
  return chart;
}

std::string ChartDateText(std::chrono::year_month_day day) {
  static constexpr const char* kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::chrono::weekday weekday{std::chrono::sys_days(day)};
  // c_encoding counts from Sunday as 0, like kWeekdays; months count from 1, hence the
  // subtraction.
  return fmt::format("{} {} {} {}", kWeekdays[weekday.c_encoding()], unsigned(day.day()),
                     kMonths[unsigned(day.month()) - 1], int(day.year()));
}

nlohmann::ordered_json ChartJson(const ChartData& chart) {
  // Starting from array() makes a chart without days give an empty array, not null.
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const ChartDay& day : chart.Data) {
    nlohmann::ordered_json row;
    row["date"] = ChartDateText(day.Day);
    for (const auto& [label, value] : day.Values) row[label] = number(value);
    data.push_back(std::move(row));
  }
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  for (const ChartSeries& series : chart.Values) {
    nlohmann::ordered_json s;
    s["label"] = series.Label;
    // An unset maximum or step leaves its key out altogether.
    if (series.Max) s["max"] = number(*series.Max);
    if (series.Step) s["step"] = number(*series.Step);
    values.push_back(std::move(s));
  }
  nlohmann::ordered_json out;
  out["data"] = std::move(data);
  out["values"] = std::move(values);
  out["selected"] = chart.SelectedValue;
  return out;
}

DimensionParamsFunc PrimaryDefaultingTo(std::string defaultPrimary, bool fixedPrimary) {
  return [defaultPrimary = std::move(defaultPrimary), fixedPrimary](std::string_view id,
                                                                    bool primary) {
    // With source as the default, an empty primary id becomes source and city stays city, unless
    // fixedPrimary replaces it too. Secondary ids pass unchanged, even when empty.
    if (primary && (fixedPrimary || id.empty())) id = defaultPrimary;
    return aggregator::DimensionParam(id);
  };
}

Result<std::vector<Dimension>> CollectDimensions(bool primary, const DimensionParamsFunc& params,
                                                 const std::vector<std::string>& ids) {
  std::vector<Dimension> out;
  for (const std::string& id : ids) {
    aggregator::DimensionInfo info = params(id, primary);
    // One unknown id fails the whole list; no partial result is returned.
    if (info.Name.empty()) return Fail(fmt::format("unable to find dimension by id '{}'", id));
    out.push_back(Dimension{id, std::string(info.Name)});
  }
  return out;
}

}  // namespace hitloom::reports
