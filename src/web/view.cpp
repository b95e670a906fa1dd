#include "web/view.h"

#include <fmt/format.h>

namespace hitloom::web {

std::string ScriptSafeJson(const nlohmann::ordered_json& value) {
  std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + raw.size() / 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

TemplateValue menuView(const std::vector<reports::ReportInfo>& registry, std::string_view currentId,
                       const propertyAndTimeRange& range) {
  TemplateValue items{TemplateValue::type::list};
  std::string group;
  bool first = true;
  for (const auto& info : registry) {
    if (first || info.Group != group) {
      TemplateValue heading;
      heading.set("IsGroup", true);
      heading.set("Group", info.Group);
      items.push_back(heading);
      group = info.Group;
      first = false;
    }
    TemplateValue item;
    item.set("IsGroup", false);
    item.set("URL", formatReportPath(range, info.Id));
    item.set("Name", info.Name);
    item.set("Group", info.Group);
    item.set("Current", info.Id == currentId);
    items.push_back(item);
  }
  return items;
}

TemplateValue optionsView(const std::vector<SelectOption>& options) {
  TemplateValue list{TemplateValue::type::list};
  for (const auto& option : options)
    list.push_back(makeMap({"name", option.name, "url", option.url, "current",
                            TemplateValue(option.current ? TemplateValue::type::bool_true
                                                         : TemplateValue::type::bool_false)}));
  return list;
}

std::string cellText(const table::Cell& cell) {
  if (const auto* n = std::get_if<int64_t>(&cell)) return std::to_string(*n);
  if (const auto* d = std::get_if<double>(&cell)) return round2(*d);
  if (const auto* t = std::get_if<Duration>(&cell)) return duration(*t);
  return "";
}

namespace {

int64_t asInt(const table::Cell& c) {
  if (const auto* n = std::get_if<int64_t>(&c)) return *n;
  return 0;
}
double asReal(const table::Cell& c) {
  if (const auto* d = std::get_if<double>(&c)) return *d;
  if (const auto* n = std::get_if<int64_t>(&c)) return double(*n);
  return 0;
}
Duration asDuration(const table::Cell& c) {
  if (const auto* t = std::get_if<Duration>(&c)) return *t;
  return Duration(0);
}

TemplateValue cellView(std::string value, std::string span) {
  TemplateValue cell;
  putValue(cell, "value", TemplateValue(value));
  putValue(cell, "hasSpan", TemplateValue(!span.empty()));
  putValue(cell, "span", TemplateValue(span));
  return cell;
}

// A data-row cell: `reference` is the column's filtered total.
TemplateValue dataCell(std::string_view type, const table::Cell& value,
                       const table::Cell& reference) {
  if (type == "int")
    return cellView(cellText(value),
                    fmt::format("({}%)", percentValueInt(asInt(value), asInt(reference))));
  if (type == "time") return cellView(duration(asDuration(value)), "");
  if (type == "percent") return cellView(round2(asReal(value)) + "%", "");
  if (type == "rate") return cellView(round2(asReal(value)), "");
  return cellView(cellText(value), "");
}

// A total-row cell: the filtered total compared with the full one.
TemplateValue totalCell(std::string_view type, const table::Cell& value,
                        const table::Cell& reference) {
  if (type == "int")
    return cellView(cellText(value), fmt::format("% of Total: {}% ({})",
                                                 percentValueInt(asInt(value), asInt(reference)),
                                                 cellText(reference)));
  if (type == "time")
    return cellView(duration(asDuration(value)),
                    fmt::format("Avg for View: {} ({}%)", duration(asDuration(reference)),
                                percentValueTime(asDuration(value), asDuration(reference))));
  if (type == "percent")
    return cellView(round2(asReal(value)) + "%",
                    fmt::format("Avg for View: {}% ({}%)", round2(asReal(reference)),
                                percentValuePercent(asReal(value), asReal(reference))));
  if (type == "rate")
    return cellView(round2(asReal(value)),
                    fmt::format("Avg for View: {} ({}%)", round2(asReal(reference)),
                                percentValuePercent(asReal(value), asReal(reference))));
  return cellView("", "");
}

TemplateValue titleView(const table::Title& title) {
  TemplateValue view;
  putValue(view, "markup", TemplateValue(title.Markup));
  putValue(view, "text", TemplateValue(title.Text));
  return view;
}

TemplateValue flag(bool b) {
  return TemplateValue(b ? TemplateValue::type::bool_true : TemplateValue::type::bool_false);
}

}  // namespace

TemplateValue tableView(const table::SerializedTable& table, const reports::Query& query) {
  TemplateValue view;
  view.set("column1", table.Column1);
  view.set("column2", table.Column2);
  view.set("hasColumn2", !table.Column2.empty());

  TemplateValue headers{TemplateValue::type::list};
  for (size_t i = 0; i < table.Columns.size(); ++i) {
    const auto& column = table.Columns[i];
    bool sorted = column.Name == query.SortingColumn || (query.SortingColumn.empty() && i == 0);
    bool ascending = sorted && !query.SortingAsc;
    TemplateValue header;
    header.set("name", column.Name);
    header.set("url", formatQuery(alterQuery(query, {"sc", column.Name, "sa", ascending})));
    header.set("sorted", sorted);
    header.set("arrow", sorted ? (query.SortingAsc ? "\u2191" : "\u2193") : "");
    headers.push_back(header);
  }
  view.set("headers", headers);

  TemplateValue totals{TemplateValue::type::list};
  reserveValues(totals, table.Columns.size());
  for (const auto& column : table.Columns)
    appendValue(totals, totalCell(column.Type, column.Filtered, column.Full));
  putValue(view, "totals", std::move(totals));

  TemplateValue rows{TemplateValue::type::list};
  reserveValues(rows, table.Rows.size());
  for (size_t r = 0; r < table.Rows.size(); ++r) {
    TemplateValue row;
    putValue(row, "index",
             TemplateValue(r < table.Indices.size() ? std::to_string(table.Indices[r]) + "." : ""));
    putValue(row, "title1", r < table.Titles1.size() ? titleView(table.Titles1[r]) : titleView({}));
    putValue(row, "title2", r < table.Titles2.size() ? titleView(table.Titles2[r]) : titleView({}));
    TemplateValue cells{TemplateValue::type::list};
    reserveValues(cells, table.Columns.size());
    for (size_t c = 0; c < table.Columns.size(); ++c) {
      const table::Cell empty;
      const table::Cell& value = c < table.Rows[r].size() ? table.Rows[r][c] : empty;
      appendValue(cells, dataCell(table.Columns[c].Type, value, table.Columns[c].Filtered));
    }
    putValue(row, "cells", std::move(cells));
    appendValue(rows, std::move(row));
  }
  putValue(view, "rows", std::move(rows));
  view.set("noRows", table.Rows.empty());
  return view;
}

TemplateValue filterBarView(const reports::Query& query, std::string_view baseUrl,
                            const std::vector<reports::Dimension>& primary,
                            const std::vector<reports::Dimension>& secondary, bool hasColumn2,
                            int64_t totalRows) {
  const std::string base(baseUrl);
  TemplateValue view;

  TemplateValue primaryList{TemplateValue::type::list};
  for (const auto& d : primary)
    primaryList.push_back(
        makeMap({"name", d.Name, "url",
                 base + formatQuery(alterQuery(query, {"d1", d.Id, "q", "", "s", ""})), "selected",
                 flag(d.Id == query.Primary)}));
  view.set("primary", primaryList);
  view.set("primaryDisabled", primary.size() <= 1);

  TemplateValue secondaryList{TemplateValue::type::list};
  for (const auto& d : secondary)
    secondaryList.push_back(
        makeMap({"name", d.Name, "url",
                 base + formatQuery(alterQuery(query, {"d2", d.Id, "q2", "", "s2", ""})),
                 "selected", flag(!query.Secondary.empty() && d.Id == query.Secondary)}));
  view.set("secondary", secondaryList);
  view.set("secondaryEmptyUrl",
           base + formatQuery(alterQuery(query, {"d2", "", "q2", "", "s2", ""})));
  view.set("secondaryEmptySelected", query.Secondary.empty());
  view.set("secondaryDisabled", secondary.empty());

  auto filter = [&](bool strict, const std::string& text, const char* s, const char* q) {
    TemplateValue f;
    f.set("strict", strict);
    f.set("text", text);
    f.set("url", base + formatQuery(alterQuery(query, {s, "", q, ""})));
    return f;
  };
  view.set("filter1", filter(query.Strict, query.Query, "s", "q"));
  view.set("hasColumn2", hasColumn2);
  view.set("filter2", filter(query.Strict2, query.Query2, "s2", "q2"));

  TemplateValue rowCounts{TemplateValue::type::list};
  for (int64_t n : {10, 25, 50, 100})
    rowCounts.push_back(makeMap({"value", std::to_string(n), "url",
                                 base + formatQuery(alterQuery(query, {"rc", n})), "selected",
                                 flag(n == query.RowCount)}));
  view.set("rowCounts", rowCounts);
  view.set("goTo", std::to_string(query.RowStart + 1));
  view.set("goToUrl", base + formatQuery(alterQuery(query, {"rs", ""})));
  int64_t last = minInt({totalRows, query.RowStart + query.RowCount});
  view.set("rangeLabel", fmt::format("{} - {} of {}", query.RowStart + 1, last, totalRows));
  view.set("leftUrl",
           base + formatQuery(alterQuery(query, {"rs", subInt(query.RowStart, query.RowCount)})));
  view.set("rightUrl",
           base + formatQuery(alterQuery(query, {"rs", addInt(query.RowStart, query.RowCount)})));
  view.set("arrowsEnabled", !query.Strict);
  return view;
}

std::string chartConfigJson(const reports::ChartData& chart, const reports::Query& query,
                            std::string_view baseUrl) {
  nlohmann::ordered_json config = reports::ChartJson(chart);
  config["chart1"] = query.Chart1.empty() ? chart.SelectedValue : query.Chart1;
  config["chart2"] = query.Chart2;
  config["baseUrl"] = std::string(baseUrl) + formatQuery(alterQuery(query, {"c1", "", "c2", ""}));
  return ScriptSafeJson(config);
}

TemplateValue summaryView(const reports::SummaryTotals& t, const reports::Query& query,
                          std::string_view baseUrl) {
  const std::pair<const char*, std::string> blocks[] = {
      {"Users", std::to_string(t.TotalUsers)},
      {"New Users", std::to_string(t.NewUsers)},
      {"% New Users", round2(t.NewUsersRate) + "%"},
      {"Returning Users", std::to_string(t.ReturningUsers)},
      {"% Returning Users", round2(t.ReturningUsersRate) + "%"},
      {"Sessions", std::to_string(t.Sessions)},
      {"Sessions / User", round2(t.SessionsPerUser)},
      {"Pageviews", std::to_string(t.Pageviews)},
      {"Pages / Session", round2(t.PagesPerSession)},
      {"Avg. Session Duration", duration(t.AvgSessionDuration)},
      {"Bounce Rate", round2(t.BounceRate) + "%"},
  };
  TemplateValue list{TemplateValue::type::list};
  for (const auto& [name, value] : blocks)
    list.push_back(makeMap({"name", name, "value", value, "url",
                            std::string(baseUrl) + formatQuery(alterQuery(query, {"c1", name}))}));
  TemplateValue view;
  view.set("blocks", list);

  nlohmann::ordered_json pie = {
      {"type", "pie"},
      {"data",
       {{"labels", {"New Users", "Returning Users"}},
        {"datasets",
         {{{"label", "Users"},
           {"data", {t.NewUsers, t.ReturningUsers}},
           {"backgroundColor", {"#418BC3", "#6DB242"}}}}}}},
      {"options",
       {{"responsive", false},
        {"animation", false},
        {"plugins",
         {{"legend", {{"position", "top"}, {"labels", {{"boxWidth", 14}, {"boxHeight", 14}}}}}}}}},
  };
  view.set("pieConfig", ScriptSafeJson(pie));
  return view;
}

}  // namespace hitloom::web
