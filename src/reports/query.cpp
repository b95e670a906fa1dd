#include "reports/query.h"

#include <fmt/format.h>
#include <locale.h>

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <limits>
#include <type_traits>

#include "base/url.h"

namespace hitloom::reports {
namespace {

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
  Query q;
  ForEachField(q, [&](std::string_view name, auto& member, FieldScope, const auto&...) {
    auto it = values.find(name);
    const std::string value = it == values.end() ? std::string() : text(it->second);
    using T = std::decay_t<decltype(member)>;
    if constexpr (std::is_same_v<T, std::string>) {
      member = std::string(TrimSpace(value));
    } else if constexpr (std::is_same_v<T, bool>) {
      member = parseBool(value);
    } else {
      member = parseInt32(value).value_or(member);  // a field's default when it is no number
    }
  });
  q.RowCount = std::clamp<int64_t>(q.RowCount, 10, 1000);
  q.RowStart = std::max<int64_t>(q.RowStart, 0);
  if (q.Compare != kComparePrevious && q.Compare != kCompareYear) q.Compare.clear();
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
  const Query names;
  ForEachField(names, [&](std::string_view name, const auto&...) {
    auto it = form.find(name);
    values.emplace(std::string(name),
                   it == form.end() || it->second.empty() ? std::string() : it->second.front());
  });
  return LoadQuery(values);
}

QueryMap Query::Save() const {
  QueryMap out;
  ForEachField(*this, [&](std::string_view name, const auto& member, FieldScope, const auto&...) {
    out.emplace(std::string(name), member);
  });
  return out;
}

std::string FieldsKey(const Query& q, std::initializer_list<FieldScope> scopes) {
  std::string key;
  ForEachField(q, [&](std::string_view, const auto& member, FieldScope scope, const auto&...) {
    if (std::find(scopes.begin(), scopes.end(), scope) == scopes.end()) return;
    if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::string>) {
      fmt::format_to(std::back_inserter(key), "|{}:{}", member.size(), member);
    } else {
      fmt::format_to(std::back_inserter(key), "|{}", int64_t(member));
    }
  });
  return key;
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
  std::string out;
  auto add = [&](std::string_view name, std::string_view value) {
    out += out.empty() ? '?' : '&';
    out += FormEscape(name);
    out += '=';
    out += FormEscape(value);
  };
  // The fields come in byte order of their names, so the encoding needs no sort.
  ForEachField(
      *this, [&](std::string_view name, const auto& member, FieldScope, const auto&... qualified) {
        using T = std::decay_t<decltype(member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!member.empty()) add(name, member);
        } else if constexpr (std::is_same_v<T, bool>) {
          if (member && !(qualified.empty() && ...)) add(name, "1");
        } else {
          if (member > 0) add(name, fmt::format("{}", member));
        }
      });
  return out;
}

}  // namespace hitloom::reports
