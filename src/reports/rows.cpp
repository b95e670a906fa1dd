/*
 * Supplies the parts of the table pipeline that need no row type: memo keys, dimension readers,
 * title links, row adding and id lists. The two key functions build on each other, so a filtered
 * view can look up the rows its unfiltered twin stored.
 */
#include "reports/rows.h"

#include <fmt/format.h>

namespace hitloom::reports {

void setTitleLinks(table::Table& table, const Query& query, bool hasSecondary) {
  table.SetLinked(!query.Strict, hasSecondary && !query.Strict2);
}

std::string rowsKey(std::string_view report, const Query& query) {
  return fmt::format("rows|{}", report) +
         FieldsKey(query, {FieldScope::kFilter, FieldScope::kDimension});
}

std::string unfilteredRowsKey(std::string_view report, const Query& query) {
  Query unfiltered = query;
  // Each field arrives by reference, so the assignment clears the local copy while the caller's
  // query keeps its filters. Dimension fields stay, as they shape the rows too.
  ForEachField(unfiltered, [](std::string_view, auto& member, FieldScope scope, const auto&...) {
    if (scope == FieldScope::kFilter) member = {};
  });
  return rowsKey(report, unfiltered);
}

Dimensions resolveDimensions(std::string_view primary, const Query& query) {
  aggregator::DimensionInfo first = aggregator::DimensionParam(primary);
  aggregator::DimensionInfo second = aggregator::DimensionParam(query.Secondary);
  return Dimensions{first.Func,
                    second.Func,
                    std::string(first.Name),
                    std::string(second.Name),
                    first.Func == aggregator::KeyPage,
                    second.Func == aggregator::KeyPage};
}

Result<void> addRowOrFail(table::Table& table, int64_t index, std::string_view v,
                          std::string_view w, std::vector<table::Cell> cells) {
  auto added = table.AddRow(index, std::string(v), std::string(w), std::move(cells));
  if (!added) return Fail(added.error().Wrap("Error adding row in prepareTable()"));
  return {};
}

std::vector<std::string> moveToFront(const std::vector<std::string>& base, std::string_view front) {
  std::vector<std::string> out{std::string(front)};
  // Skipping `front` here prevents a duplicate: {a, b, c} with b gives {b, a, c}. An id absent
  // from `base` still comes first.
  for (const std::string& id : base) {
    if (id != front) out.push_back(id);
  }
  return out;
}

}  // namespace hitloom::reports
