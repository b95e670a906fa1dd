/*
 * Converts a page's view state between URL text, typed values and memo keys, and tests row values
 * against its filters. ForEachField drives the conversions, and the member's type picks the branch
 * at compile time. ParseQuery and Alter both end in LoadQuery, which turns values into text,
 * parses them and then enforces the limits across fields. MakeStrict bypasses it, so the fields it
 * does not set stay exactly as the source held them.
 */
#include "reports/query.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <type_traits>

#include "base/text.h"
#include "base/url.h"

namespace hitloom::reports {
namespace {

// Everything becomes text first, so a template's integer or boolean is parsed by the same rules as
// a URL parameter: true turns into "true", which parseBool accepts, and the integer 1 sets a flag
// too.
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
    // Stopping here keeps long digit runs from overflowing value. The bound is one above the
    // maximum so that 2147483648 survives until the sign is applied: with a minus it is the
    // smallest 32-bit number, without one the check below rejects it.
    if (value > int64_t(std::numeric_limits<int32_t>::max()) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min()) {
    return std::nullopt;
  }
  return value;
}

bool passes(std::string_view value, std::string_view filter, bool strict) {
  // Tested before strict, so a strict flag without text does not reject every non-empty value.
  if (filter.empty()) return true;
  if (strict) return value == filter;
  return ToUnicodeLower(value).find(ToUnicodeLower(filter)) != std::string::npos;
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
  // The second filter goes with its column, since PassesSecondary would otherwise still test its
  // text.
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
  // Only supplies the field names; an absent parameter is passed on as empty text, which LoadQuery
  // treats like a missing one.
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
    // The key follows ForEachField's order, not that of scopes. With kFilter alone, q "ab", no q2,
    // s set and s2 unset give "|2:ab|0:|1|0".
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
    // Erasing makes LoadQuery fall back to the field's default, so removing rc gives 10.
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
          // Each flag comes with one text. A fold over no texts is true, so a flag listed without
          // one would never be written.
          if (member && !(qualified.empty() && ...)) add(name, "1");
        } else {
          // Zero can be left out because loading a missing rs yields 0 again.
          if (member > 0) add(name, fmt::format("{}", member));
        }
      });
  return out;
}

}  // namespace hitloom::reports
