#include <fmt/format.h>

#include "reports/audience_summary/report.h"
#include "reports/report.h"
#include "reports/table_reports.h"
#include "reports/traffic_reports.h"

namespace hitloom::reports {
namespace {

// Bytes a prepared view holds, roughly: what its strings, cells and chart points take.
size_t approximateBytes(const ReportData& d) {
  size_t bytes = sizeof(ReportData);
  for (const ChartDay& day : d.Chart.Data) {
    bytes += sizeof(ChartDay);
    for (const auto& [label, value] : day.Values)
      bytes += sizeof(value) + sizeof(label) + label.capacity();
  }
  for (const ChartSeries& series : d.Chart.Values)
    bytes += sizeof(series) + series.Label.capacity();
  for (const auto* table : {&d.Table, &d.Months}) {
    if (!*table) continue;
    const table::SerializedTable& t = **table;
    bytes += sizeof(t) + t.Column1.capacity() + t.Column2.capacity();
    for (const auto& c : t.Columns) bytes += sizeof(c) + c.Name.capacity();
    bytes += t.Indices.capacity() * sizeof(int64_t);
    for (const auto& row : t.Rows) bytes += sizeof(row) + row.capacity() * sizeof(table::Cell);
    for (const auto* values : {&t.Values1, &t.Values2}) {
      for (const std::string& value : *values) bytes += sizeof(value) + value.capacity();
    }
  }
  return bytes;
}

// The memo key of a view: the report and every field that shapes the data (title links, paging
// and sorting do; the comparison does not). A report with the same data for every view has one
// key.
std::string viewKey(const ReportInfo& info, const Query& view) {
  if (info.SameDataForEveryView) return info.Id;
  return info.Id +
         FieldsKey(view, {FieldScope::kFilter, FieldScope::kDimension, FieldScope::kView});
}

// A report whose prepared data is kept with its build (Aggregator::Memo): the same view of the
// same build is computed once.
class memoisedReport : public Report {
 public:
  memoisedReport(std::unique_ptr<Report> inner, const aggregator::Aggregator& agg,
                 const Query& query)
      : inner_(std::move(inner)), agg_(agg), key_(viewKey(inner_->Info(), query)) {}

  const ReportInfo& Info() const override { return inner_->Info(); }
  Result<ReportData> PrepareData() override {
    if (auto kept = agg_.Memo().Find(key_)) return *static_cast<const ReportData*>(kept.get());
    auto data = inner_->PrepareData();
    if (!data) return data;
    auto kept = std::make_shared<const ReportData>(*data);
    agg_.Memo().Store(key_, kept, approximateBytes(*kept));
    return data;
  }
  Result<std::vector<Dimension>> PrimaryDimensions() const override {
    return inner_->PrimaryDimensions();
  }
  Result<std::vector<Dimension>> SecondaryDimensions() const override {
    return inner_->SecondaryDimensions();
  }
  // Not kept: a page at a time is the point.
  Result<std::unique_ptr<TableRows>> AllTableRows() override { return inner_->AllTableRows(); }

 private:
  std::unique_ptr<Report> inner_;
  const aggregator::Aggregator& agg_;
  std::string key_;
};

ReportInfo memoised(ReportInfo info) {
  info.Ctor = [ctor = std::move(info.Ctor)](const aggregator::Aggregator& agg,
                                            const Query& query) -> Result<std::unique_ptr<Report>> {
    auto report = ctor(agg, query);
    if (!report) return report;
    return std::unique_ptr<Report>(
        std::make_unique<memoisedReport>(std::move(*report), agg, query));
  };
  return info;
}

// A table handed out whole, as its first page.
class wholeTable final : public TableRows {
 public:
  explicit wholeTable(table::SerializedTable table) : table_(std::move(table)) {}
  Result<table::SerializedTable> Next(size_t) override {
    table::SerializedTable page = std::move(table_);
    table_ = {};
    table_.Column1 = page.Column1, table_.Column2 = page.Column2, table_.Columns = page.Columns;
    return page;
  }

 private:
  table::SerializedTable table_;
};

}  // namespace

Result<std::unique_ptr<TableRows>> Report::AllTableRows() {
  auto data = PrepareData();
  if (!data) return Fail(data.error());
  if (!data->Table) return nullptr;
  return std::unique_ptr<TableRows>(std::make_unique<wholeTable>(std::move(*data->Table)));
}

const std::vector<ReportInfo>& Registry() {
  static const std::vector<ReportInfo> registry = [] {
    std::vector<ReportInfo> out = {audience_summary::Info()};
    for (ReportInfo& info : TableReports()) out.push_back(std::move(info));
    for (ReportInfo& info : TrafficReports()) out.push_back(std::move(info));
    for (ReportInfo& info : out) info = memoised(std::move(info));
    return out;
  }();
  return registry;
}

const ReportInfo* FindReport(std::string_view id) {
  for (const ReportInfo& info : Registry()) {
    if (info.Id == id) return &info;
  }
  return nullptr;
}

}  // namespace hitloom::reports
