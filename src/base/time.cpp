/*
 * Turns instants into text and stored text back into instants, doing the calendar arithmetic in
 * UTC with the chrono types. The three formatters share dateTimeText and differ in the suffix they
 * add; the local one also shifts the instant by the zone's offset before printing it. Reading goes
 * the other way in two stages: a quick reader that looks at fixed places, then a cursor that
 * accepts the looser forms. Both stages end in civilTime, which keeps the result within the range
 * a nanosecond count can hold.
 */
#include "base/time.h"

#include <ctime>

#include <fmt/format.h>

namespace hitloom {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// ".5", ".123456789" or "" for a whole second.
std::string fractionText(nanoseconds fraction) {
  // A whole second returns here, so the digits below hold at least one that is not '0' and the
  // search for it succeeds.
  if (fraction.count() == 0) return "";
  // Padding to nine places keeps the leading zeros that give a digit its weight: 5000000 ns
  // becomes "005000000", trimmed to "005", so ".005" and not ".5".
  std::string digits = fmt::format("{:09d}", fraction.count());
  digits.erase(digits.find_last_not_of('0') + 1);
  return "." + digits;
}

std::string dateTimeText(TimePoint t) {
  // Rounding down, not toward zero, keeps t - day from being negative before 1970: half a second
  // before the epoch is day -1 at 23:59:59.5.
  auto day = floor<days>(t);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss<nanoseconds> hms(t - day);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{}", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(),
                     fractionText(hms.subseconds()));
}

// A cursor over the text being parsed; every reader consumes exactly what it accepts.
struct Cursor {
  std::string_view s;
  size_t pos = 0;

  bool done() const { return pos == s.size(); }
  // Moves on only when the next byte is `c`; at the end of the text it returns false.
  bool take(char c) {
    if (pos < s.size() && s[pos] == c) return ++pos, true;
    return false;
  }
  // Reads exactly `n` digits. On failure the position stays where it was, but `out` may already
  // hold a partial number, so callers use it only after true.
  bool digits(size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
  }
};

}  // namespace

std::string FormatStoredTime(TimePoint t) { return dateTimeText(t) + "+00:00"; }

namespace {

// The time of `secondOfDay` (which may lie outside the day) and `fraction` on `day`, or nullopt
// outside the years TimePoint holds (about 1678 to 2261), where its nanoseconds would overflow.
std::optional<TimePoint> civilTime(const std::chrono::year_month_day& day, int64_t secondOfDay,
                                   nanoseconds fraction) {
  // The casts cut toward zero, and one more second is given up at each end, so that adding a
  // fraction below a second cannot overflow: the last second allowed is 9223372035, while the
  // maximum is about 9223372036.85.
  static constexpr int64_t kFirst =
      std::chrono::duration_cast<seconds>(TimePoint::min().time_since_epoch()).count() + 1;
  static constexpr int64_t kLast =
      std::chrono::duration_cast<seconds>(TimePoint::max().time_since_epoch()).count() - 1;
  // Widened to 64 bits before the multiplication. A negative `secondOfDay` or one of 86400 and
  // more simply lands on a neighbouring day.
  const int64_t at =
      int64_t(std::chrono::sys_days(day).time_since_epoch().count()) * 86400 + secondOfDay;
  if (at < kFirst || at > kLast) return std::nullopt;
  return TimePoint(seconds(at)) + fraction;
}

// The digits of s[at, at + n) as a number, or -1.
int fixedDigits(std::string_view s, size_t at, size_t n) {
  // Does no bounds check: the caller makes sure that s holds at least at + n bytes.
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The form the program writes, "YYYY-MM-DD HH:MM:SS[.fraction][+00:00|Z]", read at fixed places:
// reading back a walk's times, this is what every row holds. nullopt for anything else, which
// the general reader then decides on; what this accepts, that reader reads the same.
std::optional<TimePoint> parseWrittenForm(std::string_view s) {
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  const int y = fixedDigits(s, 0, 4), mo = fixedDigits(s, 5, 2), d = fixedDigits(s, 8, 2),
            h = fixedDigits(s, 11, 2), mi = fixedDigits(s, 14, 2), se = fixedDigits(s, 17, 2);
  // fixedDigits gives -1 for a non-digit, which the lower bounds catch. Second 60 is let through
  // and becomes the first second of the next minute.
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 ||
      se > 60)
    return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    const size_t first = ++i;
    // The first digit weighs 100000000 ns, so ".5" gives 500000000. After nine digits the scale is
    // 0, and further digits are consumed without effect.
    for (int64_t scale = 100000000; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, scale /= 10)
      nanos += (s[i] - '0') * scale;
    if (i == first) return std::nullopt;
  }
  const std::string_view rest = s.substr(i);
  if (!rest.empty() && rest != "+00:00" && rest != "Z") return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(mo)),
                                        std::chrono::day(unsigned(d))};
  // Days up to 28 exist in every month, so the calendar check is needed only for 29 and above.
  if (d > 28 && !ymd.ok()) return std::nullopt;  // the month is known good
  return civilTime(ymd, h * 3600 + mi * 60 + se, nanoseconds(nanos));
}

}  // namespace

std::optional<TimePoint> ParseStoredTime(std::string_view text) {
  if (auto t = parseWrittenForm(text)) return t;
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  Cursor c{text};
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!c.digits(4, year) || !c.take('-') || !c.digits(2, month) || !c.take('-') ||
      !c.digits(2, day))
    return std::nullopt;
  nanoseconds fraction{0};
  int offsetMinutes = 0;
  if (!c.done()) {
    if (!c.take(' ') && !c.take('T')) return std::nullopt;
    if (!c.digits(2, hour) || !c.take(':') || !c.digits(2, minute)) return std::nullopt;
    if (c.take(':')) {
      if (!c.digits(2, second)) return std::nullopt;
      if (c.take('.')) {
        int64_t value = 0, digitCount = 0;
        while (!c.done() && c.s[c.pos] >= '0' && c.s[c.pos] <= '9') {
          // Digits past the ninth are consumed but not counted, which keeps `value` below one
          // second in nanoseconds.
          if (digitCount < 9) value = value * 10 + (c.s[c.pos] - '0'), ++digitCount;
          ++c.pos;
        }
        if (digitCount == 0) return std::nullopt;
        // Scales a short fraction up to nanoseconds: ".25" has value 25 and two digits, and seven
        // more factors of ten make it 250000000.
        for (; digitCount < 9; ++digitCount) value *= 10;
        fraction = nanoseconds(value);
      }
      if (!c.done()) {
        // The sign is looked at before take() steps over it.
        bool negative = c.s[c.pos] == '-';
        int oh, om;
        if (!(c.take('+') || c.take('-')) || !c.digits(2, oh) || !c.take(':') || !c.digits(2, om))
          return std::nullopt;
        offsetMinutes = (negative ? -1 : 1) * (oh * 60 + om);
      }
    }
    if (!c.done()) return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)),
                                  std::chrono::day(unsigned(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // A local time is ahead of UTC by its offset, so the offset is subtracted: 00:30:00+02:00 gives
  // minute 30 - 120 = -90, that is second -5400, or 22:30 on the day before.
  return civilTime(ymd, int64_t(hour) * 3600 + int64_t(minute - offsetMinutes) * 60 + second,
                   fraction);
}

std::string FormatTimeUTC(TimePoint t) { return dateTimeText(t) + " +0000 UTC"; }

std::string FormatTimeLocal(TimePoint t) {
  time_t secs = std::chrono::system_clock::to_time_t(floor<seconds>(t));
  struct tm local {};
  localtime_r(&secs, &local);
  // Seconds east of UTC. Adding them to the instant and printing the sum as if it were UTC gives
  // the local clock reading.
  long offset = local.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  // The sign is already kept, so the divisions work on a positive number: -12600 prints as
  // "-0330", from 3 hours and 30 minutes.
  if (offset < 0) offset = -offset;
  return fmt::format("{} {}{:02d}{:02d} {}", dateTimeText(t + seconds(local.tm_gmtoff)), sign,
                     offset / 3600, offset / 60 % 60, local.tm_zone ? local.tm_zone : "");
}

}  // namespace hitloom
