/*
 * Converts between Time instants and proleptic Gregorian calendar fields, writes instants in
 * several fixed text layouts, and parses a date-time text back. DaysFromCivil and CivilFromDays
 * count days from 1970-01-01 using years that start in March, so any leap day is the last day of a
 * counted year. Time::FromCivil and Time::ToCivil join those day counts to seconds, splitting with
 * floor division. Every formatter reads fields through ToCivil at offset zero. ParseDateTime
 * validates each field and hands the fields and the parsed offset to FromCivil.
 */
#include "base/time.h"

#include <fmt/format.h>

namespace vekplane::base {

int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts January and February as months of the previous year, so a year runs March to February.
  y -= m <= 2;
  // Floor division by 400 for negative years too: y = -1 gives (-400) / 400 = -1, keeping yoe in
  // 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the day count of 400 years (400 * 365 + 97), and the subtraction puts 1970-01-01 at
  // zero. Example, 2000-03-01: era 5, yoe 0, doy 0, so 5 * 146097 - 719468 = 11017.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Removes the leap days counted so far before dividing by 365; the 146096 term keeps an era's
  // last day in year 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && IsLeapYear(y)) return 29;
  return kDays[(m - 1) % 12];
}

Time Time::FromCivil(const Civil& c, int64_t offset_seconds) {
  int64_t days = DaysFromCivil(c.year, c.month, c.day);
  // The fields are wall time at an offset east of UTC, so subtracting yields UTC: the same fields
  // at +7200 are two hours earlier.
  int64_t secs = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second - offset_seconds;
  return FromUnix(secs, c.nanosecond);
}

Civil Time::ToCivil(int64_t offset_seconds) const {
  int64_t s = sec_ + offset_seconds;
  // Floor division, so instants before the epoch fall on the previous day: s = -1 gives days -1
  // and rem 86399, that is 23:59:59.
  int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  int64_t rem = s - days * 86400;
  Civil c;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  return c;
}

int Weekday(Time t) {
  int64_t s = t.Unix();
  int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  int64_t w = (days + 4) % 7;  // 1970-01-01 was a Thursday
  // C++ % keeps the dividend's sign: days -5 gives -1, which is shifted to 6.
  return static_cast<int>(w < 0 ? w + 7 : w);
}

std::string FormatStorage(Time t) {
  Civil c = t.ToCivil();
  // The hand path writes exactly two digits each for century and year-in-century, so only 0..9999
  // may take it.
  if (c.year < 0 || c.year > 9999) {
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                       c.minute, c.second);
  }
  // Every time bound to SQLite goes through here (a guide import formats
  // two per programme): digits by hand, a tenth of fmt's cost.
  char out[19];
  // Right only for 0 <= v <= 99, which the year check and ToCivil's field ranges give.
  auto two = [&out](int at, int v) {
    out[at] = static_cast<char>('0' + v / 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  const int year = static_cast<int>(c.year);
  two(0, year / 100);
  two(2, year % 100);
  out[4] = '-';
  two(5, c.month);
  out[7] = '-';
  two(8, c.day);
  out[10] = ' ';
  two(11, c.hour);
  out[13] = ':';
  two(14, c.minute);
  out[16] = ':';
  two(17, c.second);
  return std::string(out, sizeof out);
}

std::string FormatMicroZ(Time t) {
  Civil c = t.ToCivil();
  // Integer division cuts the nanoseconds to microseconds: 999999999 gives 999999.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, c.nanosecond / 1000);
}

std::string FormatISO8601(Time t) {
  Civil c = t.ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}+00:00", c.year, c.month, c.day,
                     c.hour, c.minute, c.second);
}

std::string FormatRFC3339Nano(Time t) {
  Civil c = t.ToCivil();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month,
                                c.day, c.hour, c.minute, c.second);
  if (c.nanosecond != 0) {
    // Nine digits, then trailing zeros dropped: 120000000 becomes 12; zero nanoseconds skip the
    // dot as well.
    std::string frac = fmt::format("{:09d}", c.nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string FormatHTTPDate(Time t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Civil c = t.ToCivil();
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[Weekday(t)], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::optional<Time> ParseDateTime(std::string_view s) {
  Civil c;
  int year = 0;
  if (!Digits(s, 0, 4, &year) || s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  c.year = year;
  if (!Digits(s, 5, 2, &c.month) || !Digits(s, 8, 2, &c.day)) return std::nullopt;
  // Checked against that year's February: 1900-02-29 is refused, 2000-02-29 accepted.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > DaysInMonth(c.year, c.month)) {
    return std::nullopt;
  }
  size_t i = 10;
  int64_t offset = 0;
  if (i < s.size()) {
    if (s[i] != ' ' && s[i] != 'T') return std::nullopt;
    ++i;
    // Needs a byte after HH so that s[i + 2] can be read; the seconds are optional, so 03:04
    // parses with second 0.
    if (!Digits(s, i, 2, &c.hour) || i + 2 >= s.size() || s[i + 2] != ':' ||
        !Digits(s, i + 3, 2, &c.minute)) {
      return std::nullopt;
    }
    i += 5;
    if (i < s.size() && s[i] == ':') {
      if (!Digits(s, i + 1, 2, &c.second)) return std::nullopt;
      i += 3;
    }
    if (c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
      ++i;
      size_t start = i;
      int64_t ns = 0;
      int digits = 0;
      // Every digit is consumed, but only the first nine count, so a longer fraction is cut, not
      // rounded.
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (digits < 9) {
          ns = ns * 10 + (s[i] - '0');
          ++digits;
        }
        ++i;
      }
      if (i == start) return std::nullopt;
      // Scales a short fraction to nanoseconds: .5 reads 5, then is multiplied by 10 eight times.
      for (; digits < 9; ++digits) ns *= 10;
      c.nanosecond = static_cast<int32_t>(ns);
    }
    if (i < s.size()) {
      if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
      } else if (s[i] == '+' || s[i] == '-') {
        int sign = s[i] == '-' ? -1 : 1;
        int oh = 0, om = 0;
        if (!Digits(s, i + 1, 2, &oh)) return std::nullopt;
        i += 3;
        const bool colon = i < s.size() && s[i] == ':';
        if (colon) ++i;
        // Takes +HH, +HHMM and +HH:MM; after a colon the minutes are required, so +05: is refused.
        if (colon || i < s.size()) {
          if (!Digits(s, i, 2, &om)) return std::nullopt;
          i += 2;
        }
        if (oh > 23 || om > 59) return std::nullopt;
        // East is positive, as FromCivil expects: -0530 gives -19800, so 03:04:05 reads as
        // 08:34:05 UTC.
        offset = sign * (oh * 3600 + om * 60);
      }
    }
    // Any byte left over, such as a space or a second Z, refuses the whole text.
    if (i != s.size()) return std::nullopt;
  }
  return Time::FromCivil(c, offset);
}

}  // namespace vekplane::base
