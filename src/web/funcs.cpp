/*
 * Formats numbers and durations for the report pages and builds the template values and altered
 * queries they use. The percent functions reduce their input to one double and leave rounding and
 * sign to twoDecimals. makeMap and makeArray copy their arguments into a new value, while
 * putValue, appendValue and reserveValues change an existing one and do nothing when it is of
 * another kind. No state is kept between calls.
 */
#include "web/funcs.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

namespace hitloom::web {

std::string twoDecimals(double v) {
  // Rounding happens once, in whole hundredths, so a carry reaches the integer part: 1.999 becomes
  // 200 and prints as "2.00". The sign comes from v, because a is already absolute.
  auto a = static_cast<int64_t>(100.0 * std::fabs(v) + 0.5);
  return fmt::format("{}{}.{:02d}", v < 0 ? "-" : "", a / 100, a % 100);
}

std::string shortDuration(Duration d) {
  int64_t ns = d.count();
  if (ns < 1000) return fmt::format("{} ns", ns);
  // Integer division cuts off the remainder instead of rounding: 1999 ns shows as 1 µs.
  if (ns / 1000 < 1000) return fmt::format("{} \u00b5s", ns / 1000);
  return fmt::format("{} ms", ns / 1000000);
}

std::string duration(Duration d) {
  constexpr int64_t kSecond = 1000000000;
  int64_t ns = d.count();
  // Integer division truncates toward zero, so half a second is added with the sign of ns first:
  // 59.5 s becomes 60 and prints as "00:01:00".
  int64_t secs = ns >= 0 ? (ns + kSecond / 2) / kSecond : (ns - kSecond / 2) / kSecond;
  return fmt::format("{:02d}:{:02d}:{:02d}", secs / 3600, secs % 3600 / 60, secs % 60);
}

int64_t addInt(int64_t a, int64_t b) { return a + b; }
int64_t subInt(int64_t a, int64_t b) { return a - b; }

int64_t minInt(std::span<const int64_t> values) {
  // For an empty range min_element returns the end iterator, which must not be dereferenced.
  if (values.empty()) return 0;
  return *std::min_element(values.begin(), values.end());
}
int64_t minInt(std::initializer_list<int64_t> values) {
  return minInt(std::span<const int64_t>(values.begin(), values.size()));
}

std::string percentValueInt(int64_t value, int64_t total) {
  if (total < 1) total = 1;
  return twoDecimals(double(value) * 100.0 / double(total));
}

std::string percentValueTime(Duration value, Duration total) {
  if (total < std::chrono::milliseconds(1)) return "0.00";
  double v = std::chrono::duration<double>(value).count();
  double t = std::chrono::duration<double>(total).count();
  // Subtracting 100 turns the share into a difference: 30 s against 60 s is 50 - 100, shown as
  // "-50.00".
  return twoDecimals(v * 100.0 / t - 100.0);
}

std::string percentValuePercent(double value, double total) {
  // Besides a zero total this catches NaN and a quotient that overflows, which twoDecimals could
  // not convert to an integer.
  if (total == 0.0 || !std::isfinite(value * 100.0 / total)) return "0.00";
  return twoDecimals(value * 100.0 / total - 100.0);
}

void putValue(TemplateValue& object, const std::string& key, TemplateValue&& value) {
  if (object.is_object()) object[key] = std::move(value);
}

void appendValue(TemplateValue& list, TemplateValue&& item) {
  // The list is the value's own, created mutable; the library only lends it out as const.
  if (list.is_list())
    const_cast<kainjow::mustache::list&>(list.list_value()).push_back(std::move(item));
}

void reserveValues(TemplateValue& list, size_t count) {
  if (list.is_list()) const_cast<kainjow::mustache::list&>(list.list_value()).reserve(count);
}

TemplateValue makeMap(std::initializer_list<TemplateValue> args) {
  TemplateValue object{TemplateValue::type::object};
  std::vector<const TemplateValue*> items;
  // Pointers avoid copying whole lists and objects; the arguments outlive the call.
  for (const auto& a : args) items.push_back(&a);
  if (items.size() % 2 != 0) {
    std::string shown;
    for (const auto* a : items) {
      if (!shown.empty()) shown += ' ';
      shown += a->is_string() ? a->string_value() : "?";
    }
    spdlog::error("Error calling makeMap() with odd number of parameters: \"[{}]\"", shown);
    items.pop_back();
  }
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    std::string key = items[i]->is_string() ? items[i]->string_value() : "";
    object.set(key, *items[i + 1]);
  }
  return object;
}

TemplateValue makeArray(std::initializer_list<TemplateValue> args) {
  TemplateValue list{TemplateValue::type::list};
  for (const auto& a : args) list.push_back(a);
  return list;
}

reports::Query alterQuery(const reports::Query& q,
                          std::initializer_list<reports::QueryValue> pairs) {
  reports::Query result = q;
  // The name waiting for its value, or null when a name comes next. With {"a", 1, "b"} the loop
  // applies a = 1, then ends with "b" pending and unused.
  const reports::QueryValue* name = nullptr;
  for (const auto& value : pairs) {
    if (name == nullptr) {
      name = &value;
      continue;
    }
    std::string param;
    if (const auto* text = std::get_if<std::string>(name)) {
      param = *text;
    } else if (const auto* number = std::get_if<int64_t>(name)) {
      param = std::to_string(*number);
    } else {
      param = std::get<bool>(*name) ? "true" : "false";
    }
    // Each Alter starts from the previous result, so later pairs build on earlier ones.
    result = result.Alter(param, value);
    name = nullptr;
  }
  return result;
}

std::string formatQuery(const reports::Query& q) { return q.Format(); }

}  // namespace hitloom::web
