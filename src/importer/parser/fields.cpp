#include "importer/parser/fields.h"

#include <limits>

namespace hitloom::importer::parser {
namespace {

struct Reader {
  std::string_view s;
  size_t pos = 0;

  bool digit(size_t at) const { return at < s.size() && s[at] >= '0' && s[at] <= '9'; }
  bool take(char c) {
    if (pos < s.size() && s[pos] == c) return ++pos, true;
    return false;
  }
  // Exactly `count` digits.
  bool fixed(size_t count, int& out) {
    out = 0;
    for (size_t i = 0; i < count; ++i) {
      if (!digit(pos + i)) return false;
      out = out * 10 + (s[pos + i] - '0');
    }
    pos += count;
    return true;
  }
  // One or two digits.
  bool upToTwo(int& out) {
    if (!digit(pos)) return false;
    out = s[pos++] - '0';
    if (digit(pos)) out = out * 10 + (s[pos++] - '0');
    return true;
  }
};

int monthNumber(std::string_view abbreviation) {
  static constexpr std::string_view names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  if (abbreviation.size() != 3) return 0;
  char lower[3];
  for (int i = 0; i < 3; ++i) {
    char c = abbreviation[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  for (int m = 0; m < 12; ++m) {
    if (std::string_view(lower, 3) == names[m]) return m + 1;
  }
  return 0;
}

}  // namespace

std::optional<LogTime> ParseLogTime(std::string_view text) {
  using namespace std::chrono;
  Reader r{text};
  int day, yearNumber, hour, minute, second, offsetHours, offsetMinutes;
  if (!r.fixed(2, day) || !r.take('/')) return std::nullopt;
  if (r.pos + 3 > text.size()) return std::nullopt;
  int monthValue = monthNumber(text.substr(r.pos, 3));
  if (monthValue == 0) return std::nullopt;
  r.pos += 3;
  if (!r.take('/') || !r.fixed(4, yearNumber) || !r.take(':')) return std::nullopt;
  if (!r.upToTwo(hour) || !r.take(':') || !r.fixed(2, minute) || !r.take(':')) return std::nullopt;
  if (!r.fixed(2, second)) return std::nullopt;
  int64_t nanos = 0;
  if (r.pos + 1 < text.size() && (text[r.pos] == '.' || text[r.pos] == ',') && r.digit(r.pos + 1)) {
    ++r.pos;
    int64_t scale = 100'000'000;
    while (r.digit(r.pos)) {
      nanos += (text[r.pos++] - '0') * scale;  // digits past nanoseconds fall away
      scale /= 10;
    }
  }
  if (r.pos < text.size() && text[r.pos] != ' ') return std::nullopt;
  while (r.take(' ')) {
  }
  if (r.pos >= text.size()) return std::nullopt;
  char sign = text[r.pos++];
  if (sign != '+' && sign != '-') return std::nullopt;
  if (!r.fixed(2, offsetHours) || !r.fixed(2, offsetMinutes)) return std::nullopt;
  if (r.pos != text.size()) return std::nullopt;

  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  if (offsetHours > 24 || offsetMinutes > 60) return std::nullopt;
  year_month_day date{year{yearNumber}, month{unsigned(monthValue)},
                      std::chrono::day{unsigned(day)}};
  if (day < 1 || !date.ok()) return std::nullopt;

  seconds offset = hours(offsetHours) + minutes(offsetMinutes);
  if (sign == '-') offset = -offset;
  seconds local =
      sys_days(date).time_since_epoch() + hours(hour) + minutes(minute) + seconds(second);
  seconds utc = local - offset;
  // TimePoint counts nanoseconds in 64 bits: about 292 years either side of 1970.
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (utc.count() > limit || utc.count() < -limit) return std::nullopt;
  return LogTime{TimePoint(duration_cast<nanoseconds>(utc) + nanoseconds(nanos)), offset};
}

std::optional<int64_t> ParseDecimal(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulate negatively so that the most negative value fits.
  int64_t value = 0;
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value < (min + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == min) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace hitloom::importer::parser
