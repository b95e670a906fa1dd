#include "reports/query.h"

#include <fmt/format.h>
#include <locale.h>

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <limits>

#include "base/url.h"

namespace hitloom::reports {
namespace {

constexpr std::string_view kNames[] = {"q",  "s",  "q2", "s2", "rc", "rs", "c1",
                                       "c2", "d1", "d2", "sc", "sa", "cmp"};

std::string text(const QueryValue& value) {
  if (auto* s = std::get_if<std::string>(&value)) return *s;
  if (auto* i = std::get_if<int64_t>(&value)) return fmt::format("{}", *i);
  return std::get<bool>(value) ? "true" : "false";
}

bool parseBool(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// A decimal with an optional sign that fits 32 bits, or nullopt.
std::optional<int64_t> parseInt32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > int64_t(std::numeric_limits<int32_t>::max()) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min()) {
    return std::nullopt;
  }
  return value;
}

// Unicode lower case of UTF-8 text; bytes that are not UTF-8 become U+FFFD, as on both sides of
// a comparison alike.
std::string toLower(std::string_view s) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    char32_t cp = 0xFFFD;
    size_t len = 1;
    auto cont = [&](size_t k) { return i + k < s.size() && (s[i + k] & 0xC0) == 0x80; };
    if ((c & 0xE0) == 0xC0 && c >= 0xC2 && cont(1)) {
      cp = (c & 0x1F) << 6 | (s[i + 1] & 0x3F);
      len = 2;
    } else if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
      cp = (c & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
      len = 3;
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD, len = 1;
    } else if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
      cp = (c & 0x07) << 18 | (s[i + 1] & 0x3F) << 12 | (s[i + 2] & 0x3F) << 6 | (s[i + 3] & 0x3F);
      len = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD, len = 1;
    }
    i += len;
    if (utf8) cp = char32_t(towlower_l(wint_t(cp), utf8));
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | cp >> 6);
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | cp >> 12);
      out += char(0x80 | (cp >> 6 & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | cp >> 18);
      out += char(0x80 | (cp >> 12 & 0x3F));
      out += char(0x80 | (cp >> 6 & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

bool passes(std::string_view value, std::string_view filter, bool strict) {
  if (filter.empty()) return true;
  if (strict) return value == filter;
  return toLower(value).find(toLower(filter)) != std::string::npos;
}

}  // namespace

Query LoadQuery(const QueryMap& values) {
  auto get = [&](std::string_view name) -> std::string {
    auto it = values.find(name);
    return it == values.end() ? std::string() : text(it->second);
  };
  auto trimmed = [&](std::string_view name) { return std::string(TrimSpace(get(name))); };
  Query q;
  q.Query = trimmed("q");
  q.Strict = parseBool(get("s"));
  q.Query2 = trimmed("q2");
  q.Strict2 = parseBool(get("s2"));
  q.RowCount = std::clamp<int64_t>(parseInt32(get("rc")).value_or(10), 10, 1000);
  q.RowStart = std::max<int64_t>(parseInt32(get("rs")).value_or(0), 0);
  q.Chart1 = trimmed("c1");
  q.Chart2 = trimmed("c2");
  q.Primary = trimmed("d1");
  q.Secondary = trimmed("d2");
  q.SortingColumn = trimmed("sc");
  q.SortingAsc = parseBool(get("sa"));
  if (const std::string cmp = trimmed("cmp"); cmp == kComparePrevious || cmp == kCompareYear)
    q.Compare = cmp;
  if (!q.Primary.empty() && q.Primary == q.Secondary) {
    q.Secondary.clear();
    q.Query2.clear();
    q.Strict2 = false;
  }
  return q;
}

Query ParseQuery(std::string_view rawQuery) {
  FormValues form = ParseForm(rawQuery);
  QueryMap values;
  for (std::string_view name : kNames) {
    auto it = form.find(name);
    values.emplace(std::string(name),
                   it == form.end() || it->second.empty() ? std::string() : it->second.front());
  }
  return LoadQuery(values);
}

QueryMap Query::Save() const {
  return QueryMap{
      {"q", Query},     {"s", Strict},     {"q2", Query2},        {"s2", Strict2},
      {"rc", RowCount}, {"rs", RowStart},  {"c1", Chart1},        {"c2", Chart2},
      {"d1", Primary},  {"d2", Secondary}, {"sc", SortingColumn}, {"sa", SortingAsc},
      {"cmp", Compare},
  };
}

reports::Query Query::Alter(std::string_view param, std::optional<QueryValue> value) const {
  QueryMap values = Save();
  if (value) {
    values.insert_or_assign(std::string(param), std::move(*value));
  } else if (auto it = values.find(param); it != values.end()) {
    values.erase(it);
  }
  return LoadQuery(values);
}

reports::Query Query::MakeStrict(bool primary, std::string_view query, bool strict) const {
  reports::Query copy = *this;
  std::string text(TrimSpace(query));
  bool flag = !text.empty() && strict;
  if (primary) {
    copy.Query = std::move(text);
    copy.Strict = flag;
  } else {
    copy.Query2 = std::move(text);
    copy.Strict2 = flag;
  }
  return copy;
}

bool Query::IsActive() const { return !Query.empty(); }

bool Query::IsMatching(std::string_view primary, std::string_view secondary) const {
  return PassesPrimary(primary) && PassesSecondary(secondary);
}

bool Query::PassesPrimary(std::string_view primary) const { return passes(primary, Query, Strict); }

bool Query::PassesSecondary(std::string_view secondary) const {
  return passes(secondary, Query2, Strict2);
}

std::string Query::Format() const {
  // Built in byte order of the names so that the encoding needs no sort.
  std::vector<std::pair<std::string_view, std::string>> params;
  auto add = [&](std::string_view name, std::string value) {
    params.emplace_back(name, std::move(value));
  };
  if (!Chart1.empty()) add("c1", Chart1);
  if (!Chart2.empty()) add("c2", Chart2);
  if (!Compare.empty()) add("cmp", Compare);
  if (!Primary.empty()) add("d1", Primary);
  if (!Secondary.empty()) add("d2", Secondary);
  if (!Query.empty()) add("q", Query);
  if (!Query2.empty()) add("q2", Query2);
  if (RowCount > 0) add("rc", fmt::format("{}", RowCount));
  if (RowStart > 0) add("rs", fmt::format("{}", RowStart));
  if (!Query.empty() && Strict) add("s", "1");
  if (!Query2.empty() && Strict2) add("s2", "1");
  if (!SortingColumn.empty() && SortingAsc) add("sa", "1");
  if (!SortingColumn.empty()) add("sc", SortingColumn);
  std::string out;
  for (const auto& [name, value] : params) {
    out += out.empty() ? '?' : '&';
    out += FormEscape(name);
    out += '=';
    out += FormEscape(value);
  }
  return out;
}

}  // namespace hitloom::reports
