/*
 * Turns the text of timestamps and integers into values, or into nullopt when the text departs
 * from the expected shape. The calendar parsers move a Reader over their text from left to right,
 * check the fields against clock and calendar, and subtract the zone offset to get a UTC instant.
 * ParseEpoch and ParseDecimal walk the digits themselves in integer arithmetic, so no precision is
 * lost to floating point. A parser must use up its whole text, and no state is kept between calls.
 */
#include "importer/parser/fields.h"

#include <limits>

#include "base/text.h"

namespace hitloom::importer::parser {
namespace {

// A cursor over text it does not own. The methods that return false leave pos where it was, so a
// caller can try another reading from the same place.
struct Reader {
  std::string_view s;
  size_t pos = 0;

  // The bounds check comes first, so callers may ask about positions past the end.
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
    // Moves only after all the digits are seen; on failure out may hold a partial number.
    pos += count;
    return true;
  }
  // One or two digits.
  bool upToTwo(int& out) {
    if (!digit(pos)) return false;
    out = s[pos++] - '0';
    // Greedy: "7:" gives 7, "13:" gives 13, and a third digit is left for the caller's next check
    // to refuse.
    if (digit(pos)) out = out * 10 + (s[pos++] - '0');
    return true;
  }
};

// Zones of the world lie within 14 hours of UTC; ISO 8601 and the C library allow 18.
bool offsetInRange(int hours, int minutes) {
  // Minutes need their own limit: 17 hours 60 minutes would otherwise pass as exactly 18 hours.
  // 18:00 is accepted, 18:01 is not.
  return minutes <= 59 && hours * 60 + minutes <= 18 * 60;
}

// Returns 1 to 12, or 0 for anything that is not a month abbreviation.
int monthNumber(std::string_view abbreviation) {
  static constexpr std::string_view names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  if (abbreviation.size() != 3) return 0;
  char lower[3];
  for (int i = 0; i < 3; ++i) lower[i] = AsciiLower(abbreviation[i]);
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
  // A separator counts only with a digit behind it. Otherwise it stays unread, and the check for a
  // blank below refuses the text.
  if (r.pos + 1 < text.size() && (text[r.pos] == '.' || text[r.pos] == ',') && r.digit(r.pos + 1)) {
    ++r.pos;
    // The first digit is worth 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000. After nine
    // digits scale is 0, and further digits are read but add nothing.
    int64_t scale = 100'000'000;
    while (r.digit(r.pos)) {
      nanos += (text[r.pos++] - '0') * scale;  // digits past nanoseconds fall away
      scale /= 10;
    }
  }
  // At least one blank must separate the time from its offset, so "36-0700" fails here.
  if (r.pos < text.size() && text[r.pos] != ' ') return std::nullopt;
  while (r.take(' ')) {
  }
  if (r.pos >= text.size()) return std::nullopt;
  char sign = text[r.pos++];
  if (sign != '+' && sign != '-') return std::nullopt;
  if (!r.fixed(2, offsetHours) || !r.fixed(2, offsetMinutes)) return std::nullopt;
  if (r.pos != text.size()) return std::nullopt;

  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  if (!offsetInRange(offsetHours, offsetMinutes)) return std::nullopt;
  year_month_day date{year{yearNumber}, month{unsigned(monthValue)},
                      std::chrono::day{unsigned(day)}};
  // ok() knows month lengths and leap years, so 31 April is refused here. It must precede
  // sys_days, which needs a valid date.
  if (day < 1 || !date.ok()) return std::nullopt;

  seconds offset = hours(offsetHours) + minutes(offsetMinutes);
  if (sign == '-') offset = -offset;
  seconds local =
      sys_days(date).time_since_epoch() + hours(hour) + minutes(minute) + seconds(second);
  // The offset is east of UTC, so it is subtracted: 13:55:36 at -0700 becomes 20:55:36 UTC.
  seconds utc = local - offset;
  // TimePoint counts nanoseconds in 64 bits: about 292 years either side of 1970.
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  // The limit is one second short of the largest whole second, which leaves room for the fraction
  // added below.
  if (utc.count() > limit || utc.count() < -limit) return std::nullopt;
  return LogTime{TimePoint(duration_cast<nanoseconds>(utc) + nanoseconds(nanos)), offset};
}

namespace {

// The instant of a UTC calendar time, or nullopt when a field is out of range.
std::optional<TimePoint> civil(int yearNumber, int monthNumber, int dayNumber, int hour, int minute,
                               int second, int64_t nanos, std::chrono::seconds offset) {
  using namespace std::chrono;
  // Checked as signed numbers before the conversions to unsigned below.
  if (monthNumber < 1 || monthNumber > 12 || dayNumber < 1) return std::nullopt;
  // Second 60 is let through for leap seconds and rolls over: 23:59:60 becomes 00:00:00 of the
  // next day. ParseLogTime refuses it.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  year_month_day date{year{yearNumber}, month{unsigned(monthNumber)}, day{unsigned(dayNumber)}};
  if (!date.ok()) return std::nullopt;
  seconds utc =
      sys_days(date).time_since_epoch() + hours(hour) + minutes(minute) + seconds(second) - offset;
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (utc.count() > limit || utc.count() < -limit) return std::nullopt;
  return TimePoint(duration_cast<nanoseconds>(utc) + nanoseconds(nanos));
}

// Digits after a "." or ",", as nanoseconds; digits past nanoseconds fall away.
int64_t fraction(Reader& r) {
  int64_t nanos = 0;
  if (r.pos + 1 < r.s.size() && (r.s[r.pos] == '.' || r.s[r.pos] == ',') && r.digit(r.pos + 1)) {
    ++r.pos;
    int64_t scale = 100'000'000;
    while (r.digit(r.pos)) {
      nanos += (r.s[r.pos++] - '0') * scale;
      scale /= 10;
    }
  }
  return nanos;
}

// "2006-01-02"
bool readDate(Reader& r, int& y, int& m, int& d) {
  return r.fixed(4, y) && r.take('-') && r.fixed(2, m) && r.take('-') && r.fixed(2, d);
}

// "15:04:05"
bool readClock(Reader& r, int& h, int& m, int& s) {
  return r.fixed(2, h) && r.take(':') && r.fixed(2, m) && r.take(':') && r.fixed(2, s);
}

}  // namespace

std::optional<LogTime> ParseIsoTime(std::string_view text) {
  Reader r{text};
  int y, mo, d, h, mi, s;
  if (!readDate(r, y, mo, d)) return std::nullopt;
  if (!r.take('T') && !r.take(' ')) return std::nullopt;
  if (!readClock(r, h, mi, s)) return std::nullopt;
  int64_t nanos = fraction(r);
  // Stays zero when no zone follows, which makes the time UTC.
  std::chrono::seconds offset(0);
  if (r.take('Z') || r.take('z')) {
  } else if (r.pos < text.size() && (text[r.pos] == '+' || text[r.pos] == '-')) {
    bool negative = text[r.pos++] == '-';
    int oh, om;
    if (!r.fixed(2, oh)) return std::nullopt;
    // The colon is optional, so the result of take is ignored.
    r.take(':');
    if (!r.fixed(2, om) || !offsetInRange(oh, om)) return std::nullopt;
    offset = std::chrono::hours(oh) + std::chrono::minutes(om);
    if (negative) offset = -offset;
  }
  if (r.pos != text.size()) return std::nullopt;
  auto instant = civil(y, mo, d, h, mi, s, nanos, offset);
  if (!instant) return std::nullopt;
  return LogTime{*instant, offset};
}

std::optional<LogTime> ParseDateAndTime(std::string_view date, std::string_view time) {
  Reader rd{date}, rt{time};
  int y, mo, d, h, mi, s;
  if (!readDate(rd, y, mo, d) || rd.pos != date.size()) return std::nullopt;
  if (!readClock(rt, h, mi, s)) return std::nullopt;
  int64_t nanos = fraction(rt);
  if (rt.pos != time.size()) return std::nullopt;
  auto instant = civil(y, mo, d, h, mi, s, nanos, std::chrono::seconds(0));
  if (!instant) return std::nullopt;
  return LogTime{*instant, std::chrono::seconds(0)};
}

std::optional<LogTime> ParseEpoch(std::string_view text, int64_t unit) {
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  // 18 digits always fit in 64 bits, so the loop below needs no overflow check.
  if (whole.empty() || whole.size() > 18) return std::nullopt;
  int64_t count = 0;
  for (char c : whole) {
    // A sign is refused too, so instants before 1970 cannot be read.
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + (c - '0');
  }
  int64_t unitNanos = 1'000'000'000 / unit;
  int64_t nanos = 0;
  if (dot != std::string_view::npos) {
    std::string_view digits = text.substr(dot + 1);
    if (digits.empty()) return std::nullopt;
    // A tenth of the unit: for seconds ".5241024" gives 524,102,400 ns, while for microseconds
    // ".5" gives 500 ns.
    int64_t scale = unitNanos / 10;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      nanos += (c - '0') * scale;
      scale /= 10;
    }
  }
  // 292 years of nanoseconds fit in 64 bits.
  if (count / unit > 9'000'000'000) return std::nullopt;
  // Whole seconds and the remainder are scaled apart: 1646861401524 in milliseconds is 1646861401
  // s plus 524 × 1,000,000 ns.
  auto since =
      std::chrono::nanoseconds(count / unit * 1'000'000'000 + count % unit * unitNanos + nanos);
  return LogTime{TimePoint(since), std::chrono::seconds(0)};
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
    // Tests that value * 10 - digit stays at or above min before computing it. With value at
    // -922337203685477580, a next digit of 8 reaches min exactly and passes, while 9 is refused.
    if (value < (min + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // min has no positive counterpart, so "9223372036854775808" without a minus sign is an
    // overflow.
    if (value == min) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace hitloom::importer::parser
