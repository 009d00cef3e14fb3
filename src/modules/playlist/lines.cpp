/*
 * Text and number helpers for the playlist writers. They scrub line breaks and quotes for M3U
 * attributes, escape queries in RFC 3986 form, and round doubles to int64 with saturation. They
 * also parse and format recording start timestamps strictly, walking a position through digits and
 * expect, which advance it only on success.
 */
#include "modules/playlist/lines.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace vekplane::modules::playlist {
namespace {

int64_t saturate(double d) {
  // NaN maps to 0. Anything at or above 2^63 clamps to INT64_MAX and anything below -2^63 to
  // INT64_MIN, while -2^63 itself converts exactly.
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; every double below it converts.
  constexpr double kLimit = 9223372036854775808.0;
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  if (d < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Reads exactly `n` digits at `pos`; false when they are not all digits.
bool digits(std::string_view s, size_t& pos, size_t n, int64_t* out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  *out = v;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

int daysIn(int64_t year, int64_t month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 are leap years, 1900 is not. month must be 1 to 12, which the
  // caller checks first.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string attribute(std::string_view name, std::string_view value) {
  std::string out(name);
  out += "=\"";
  for (char c : value) {
    // Quotes are dropped rather than escaped, so a value of a"b gives NAME="ab".
    if (c == '"') continue;
    out += (c == '\r' || c == '\n') ? ' ' : c;
  }
  out += '"';
  return out;
}

std::string rfc3986(std::string_view s) {
  std::string escaped = base::QueryEscape(s);
  std::string out;
  out.reserve(escaped.size());
  for (char c : escaped) {
    // Each '+' in QueryEscape's output becomes %20, so a space written form-style as '+' goes out
    // in RFC 3986 form.
    if (c == '+') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

// std::round goes half away from zero: 2.5 gives 3 and -2.5 gives -3.
int64_t roundSaturated(double d) { return saturate(std::round(d)); }
int64_t ceilSaturated(double d) { return saturate(std::ceil(d)); }

std::string RecordingStart::Param() const {
  // Example: Offset -19800 gives "-05:30" (19800 / 3600 = 5, 19800 / 60 % 60 = 30), and 0 gives
  // "+00:00".
  int off = Offset < 0 ? -Offset : Offset;
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{:02d}:{:02d}", Year, Month, Day, Hour, Minute,
                     Second, Offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

std::string RecordingStart::Title() const {
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", Year, Month, Day, Hour, Minute);
}

RecordingStart parseRecordingStart(std::string_view s) {
  RecordingStart r;
  size_t pos = 0;
  int64_t y, mo, d, h, mi, se;
  if (!digits(s, pos, 4, &y) || !expect(s, pos, '-') || !digits(s, pos, 2, &mo) || !expect(s, pos, '-') ||
      !digits(s, pos, 2, &d) || !expect(s, pos, 'T') || !digits(s, pos, 2, &h) || !expect(s, pos, ':') ||
      !digits(s, pos, 2, &mi) || !expect(s, pos, ':') || !digits(s, pos, 2, &se)) {
    return RecordingStart{};
  }
  // Short-circuiting keeps daysIn from seeing a month outside 1 to 12. digits never yields a
  // negative, so only upper bounds are checked for the time fields.
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || se > 59) return RecordingStart{};
  // Fractional seconds are skipped and discarded, but a '.' must be followed by at least one
  // digit.
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return RecordingStart{};
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    bool negative = s[pos++] == '-';
    int64_t oh, om;
    if (!digits(s, pos, 2, &oh) || !expect(s, pos, ':') || !digits(s, pos, 2, &om) || oh > 23 || om > 59) {
      return RecordingStart{};
    }
    // Example: "+02:00" gives 7200 and "-05:30" gives -19800 seconds.
    offset = static_cast<int>((oh * 60 + om) * 60) * (negative ? -1 : 1);
  } else {
    return RecordingStart{};
  }
  // Any text left after the offset rejects the whole string, as every other failure does,
  // returning the default RecordingStart.
  if (pos != s.size()) return RecordingStart{};
  r.Year = y;
  r.Month = static_cast<int>(mo);
  r.Day = static_cast<int>(d);
  r.Hour = static_cast<int>(h);
  r.Minute = static_cast<int>(mi);
  r.Second = static_cast<int>(se);
  r.Offset = offset;
  return r;
}

}  // namespace vekplane::modules::playlist
