#ifndef VEKPLANE_BASE_TIME_H_
#define VEKPLANE_BASE_TIME_H_

// Time is an instant on the UTC time line with nanosecond precision and a
// range of years 1 to 9999 and beyond (seconds since the Unix epoch as 64
// bits). It carries no zone: every time the system stores or compares is UTC;
// zones appear only as offsets when parsing or formatting. Civil converts to
// and from calendar fields by hand (proleptic Gregorian calendar), since
// g++ 12 has neither <format> for chrono nor chrono::parse.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vekplane::base {

struct Civil {
  int64_t year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0, minute = 0, second = 0;
  int32_t nanosecond = 0;
};

class Time {
 public:
  constexpr Time() = default;  // the Unix epoch
  static constexpr Time FromUnix(int64_t sec, int64_t nsec = 0) {
    sec += nsec / 1000000000;
    nsec %= 1000000000;
    if (nsec < 0) {
      nsec += 1000000000;
      --sec;
    }
    Time t;
    t.sec_ = sec;
    t.nsec_ = static_cast<int32_t>(nsec);
    return t;
  }
  static Time FromUnixNano(int64_t ns) { return FromUnix(0, ns); }
  // The instant of the calendar fields read at the given offset east of UTC.
  static Time FromCivil(const Civil& c, int64_t offset_seconds = 0);

  constexpr int64_t Unix() const { return sec_; }
  constexpr int32_t Nanosecond() const { return nsec_; }
  int64_t UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }
  int64_t UnixMicro() const { return sec_ * 1000000 + nsec_ / 1000; }
  int64_t UnixNano() const { return sec_ * 1000000000 + nsec_; }

  // Calendar fields of this instant at the given offset east of UTC.
  Civil ToCivil(int64_t offset_seconds = 0) const;

  Time Add(std::chrono::nanoseconds d) const { return FromUnix(sec_, nsec_ + d.count()); }
  Time AddSeconds(int64_t s) const { return FromUnix(sec_ + s, nsec_); }
  // this - other.
  std::chrono::nanoseconds Sub(Time other) const {
    return std::chrono::nanoseconds((sec_ - other.sec_) * 1000000000 + (nsec_ - other.nsec_));
  }
  double SubSeconds(Time other) const {
    return static_cast<double>(sec_ - other.sec_) + (nsec_ - other.nsec_) / 1e9;
  }
  Time TruncateToSecond() const { return FromUnix(sec_, 0); }

  constexpr auto operator<=>(const Time&) const = default;

 private:
  int64_t sec_ = 0;
  int32_t nsec_ = 0;
};

// Days since 1970-01-01 of a civil date, and back (Howard Hinnant's algorithms).
int64_t DaysFromCivil(int64_t y, int m, int d);
void CivilFromDays(int64_t days, int64_t* y, int* m, int* d);
bool IsLeapYear(int64_t y);
int DaysInMonth(int64_t y, int m);
// 0 = Sunday.
int Weekday(Time t);

// "2006-01-02 15:04:05" in UTC: the storage form of times in the database.
std::string FormatStorage(Time t);
// "2006-01-02T15:04:05.000000Z": six fraction digits, cut, never rounded.
std::string FormatMicroZ(Time t);
// "2006-01-02T15:04:05+00:00": UTC, fraction dropped.
std::string FormatISO8601(Time t);
// RFC 3339 with nanoseconds as Go's time.RFC3339Nano writes a UTC time
// ("2006-01-02T15:04:05.999999999Z", trailing fraction zeros removed).
std::string FormatRFC3339Nano(Time t);
// RFC 1123 with "GMT", as HTTP dates and cookie Expires are written.
std::string FormatHTTPDate(Time t);

// Reads "YYYY-MM-DD[ T]HH:MM:SS[.fraction][Z|±HH:MM|±HHMM|±HH]" or the date
// alone; the offset-less forms are UTC. The fields must be in range.
std::optional<Time> ParseDateTime(std::string_view s);

}  // namespace vekplane::base

// The project's vocabulary, named unqualified in every package.
namespace vekplane {
using base::Time;
}  // namespace vekplane

#endif  // VEKPLANE_BASE_TIME_H_
