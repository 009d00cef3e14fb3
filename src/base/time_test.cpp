/*
 * Checks Time's normalising constructors and arithmetic, the day-count conversions over four
 * centuries, civil round trips at offsets, every formatter, and ParseDateTime on accepted and
 * refused texts.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace vekplane::base {
namespace {

TEST(TimeTest, FromUnixNormalises) {
  // -1 % 10^9 stays -1 in C++, so FromUnix borrows a second: 0 s and 999999999 ns.
  Time a = Time::FromUnix(1, -1);
  EXPECT_EQ(a.Unix(), 0);
  EXPECT_EQ(a.Nanosecond(), 999999999);
  // -1500000000 ns first moves -1 s into sec, leaving -500000000 ns, then borrows again: -2 s and
  // 500000000 ns.
  Time b = Time::FromUnix(0, -1500000000);
  EXPECT_EQ(b.Unix(), -2);
  EXPECT_EQ(b.Nanosecond(), 500000000);
  EXPECT_EQ(Time::FromUnixNano(-1).Unix(), -1);
  EXPECT_EQ(Time::FromUnix(5, 2500000000).Unix(), 7);
  // (-2 - 0) * 10^9 + (500000000 - 999999999) = -2499999999.
  EXPECT_EQ(b.Sub(a), std::chrono::nanoseconds(-2499999999));
  EXPECT_EQ(a.Add(std::chrono::nanoseconds(1)), Time::FromUnix(1));
  // The defaulted <=> compares sec_ first, then nsec_.
  EXPECT_LT(b, a);
  EXPECT_EQ(Time::FromUnix(10, 999).TruncateToSecond(), Time::FromUnix(10));
  EXPECT_EQ(Time::FromUnix(1, 500000000).UnixMilli(), 1500);
}

TEST(TimeTest, CivilDays) {
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(DaysFromCivil(2000, 3, 1), 11017);
  EXPECT_EQ(DaysFromCivil(1, 1, 1), -719162);
  EXPECT_EQ(DaysFromCivil(1969, 12, 31), -1);
  // Every day over four centuries (leap rules of 1900, 2000 and 2100 inside)
  // reads back to itself and follows the previous one.
  int64_t prev_y = 0;
  int prev_m = 0, prev_d = 0;
  // Each check is an ASSERT, so the first bad day ends the test rather than repeating the failure
  // over later days.
  for (int64_t day = DaysFromCivil(1899, 12, 31); day <= DaysFromCivil(2300, 1, 1); ++day) {
    int64_t y;
    int m, d;
    CivilFromDays(day, &y, &m, &d);
    ASSERT_EQ(DaysFromCivil(y, m, d), day);
    ASSERT_GE(d, 1);
    ASSERT_LE(d, DaysInMonth(y, m));
    // A prev_m of 0 marks the first day, since real months run 1..12.
    if (prev_m != 0 && d != 1) {
      ASSERT_EQ(d, prev_d + 1);
    }
    if (prev_m != 0 && d == 1) {
      ASSERT_EQ(prev_d, DaysInMonth(prev_y, prev_m));
    }
    prev_y = y, prev_m = m, prev_d = d;
  }
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_TRUE(IsLeapYear(2024));
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(2100, 2), 28);
}

TEST(TimeTest, CivilRoundTripAndOffsets) {
  Civil c{2026, 3, 4, 5, 6, 7, 123456789};
  Time t = Time::FromCivil(c);
  // 2026-03-04 is day 20516, and 20516 * 86400 + 5 * 3600 + 6 * 60 + 7 = 1772600767.
  EXPECT_EQ(t.Unix(), 1772600767);
  Civil back = t.ToCivil();
  EXPECT_EQ(back.year, 2026);
  EXPECT_EQ(back.day, 4);
  EXPECT_EQ(back.second, 7);
  EXPECT_EQ(back.nanosecond, 123456789);
  // The same wall time two hours east of UTC is two hours earlier.
  EXPECT_EQ(Time::FromCivil(c, 7200).Unix(), t.Unix() - 7200);
  // Six hours west of UTC, 05:06:07 on the 4th reads as 23:06:07 on the 3rd.
  Civil east = t.ToCivil(-3600 * 6);
  EXPECT_EQ(east.day, 3);
  EXPECT_EQ(east.hour, 23);
  // Floor split: one second before the epoch is 23:59:59 on 1969-12-31, not day 0 with a negative
  // remainder.
  Civil before = Time::FromUnix(-1).ToCivil();
  EXPECT_EQ(before.year, 1969);
  EXPECT_EQ(before.hour, 23);
  EXPECT_EQ(before.second, 59);
  EXPECT_EQ(Weekday(Time::FromUnix(0)), 4);  // Thursday
  EXPECT_EQ(Weekday(Time::FromUnix(-1)), 3);
  // 2024-02-29 is day 19782, and (19782 + 4) % 7 = 4.
  EXPECT_EQ(Weekday(Time::FromCivil({2024, 2, 29})), 4);
}

TEST(TimeTest, Formats) {
  Time t = Time::FromCivil({2026, 1, 2, 3, 4, 5, 999999999});
  EXPECT_EQ(FormatStorage(t), "2026-01-02 03:04:05");
  EXPECT_EQ(FormatMicroZ(t), "2026-01-02T03:04:05.999999Z");  // cut, not rounded
  EXPECT_EQ(FormatISO8601(t), "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-01-02T03:04:05.999999999Z");
  // The zeros after 12 are dropped from the nine-digit fraction.
  EXPECT_EQ(FormatRFC3339Nano(Time::FromCivil({2026, 1, 2, 3, 4, 5, 120000000})),
            "2026-01-02T03:04:05.12Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromCivil({2026, 1, 2, 3, 4, 5, 0})), "2026-01-02T03:04:05Z");
  EXPECT_EQ(FormatMicroZ(Time::FromUnix(0)), "1970-01-01T00:00:00.000000Z");
  // 784111777 s is day 9075 plus 31777 s, that is 08:49:37, and (9075 + 4) % 7 = 0, Sunday.
  EXPECT_EQ(FormatHTTPDate(Time::FromUnix(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatStorage(Time::FromCivil({1, 1, 1})), "0001-01-01 00:00:00");
  EXPECT_EQ(FormatStorage(Time::FromUnix(-1)), "1969-12-31 23:59:59");
  EXPECT_EQ(FormatStorage(Time::FromCivil({9999, 12, 31, 23, 59, 59})), "9999-12-31 23:59:59");
  // Outside 0..9999 FormatStorage uses fmt, whose width of 4 counts the minus sign, hence "-001".
  EXPECT_EQ(FormatStorage(Time::FromCivil({10000, 1, 1})), "10000-01-01 00:00:00");
  EXPECT_EQ(FormatStorage(Time::FromCivil({-1, 12, 31, 10, 20, 30})), "-001-12-31 10:20:30");
}

TEST(TimeTest, ParseDateTime) {
  auto utc = [](Civil c) { return Time::FromCivil(c); };
  // Offsets move the reading to UTC: +02:00 takes two hours off, -0530 adds five and a half, and
  // +05 alone crosses back into January 1. Fraction digits past the ninth are cut.
  const std::pair<std::string, Time> ok[] = {
      {"2026-01-02 03:04:05", utc({2026, 1, 2, 3, 4, 5})},
      {"2026-01-02T03:04:05Z", utc({2026, 1, 2, 3, 4, 5})},
      {"2026-01-02T03:04:05.5Z", utc({2026, 1, 2, 3, 4, 5, 500000000})},
      {"2026-01-02T03:04:05.1234567891+02:00", utc({2026, 1, 2, 1, 4, 5, 123456789})},
      {"2026-01-02 03:04:05-0530", utc({2026, 1, 2, 8, 34, 5})},
      {"2026-01-02T03:04:05+05", utc({2026, 1, 1, 22, 4, 5})},
      {"2026-01-02", utc({2026, 1, 2})},
      {"2024-02-29 00:00:00", utc({2024, 2, 29})},
      {"2000-02-29", utc({2000, 2, 29})},
  };
  for (const auto& [in, want] : ok) {
    std::optional<Time> got = ParseDateTime(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // Each text fails a different check: length and separators, month and day ranges with leap
  // years, hour, minute and second ranges, an empty fraction, and offsets that are incomplete, one
  // digit long or 24 hours.
  for (std::string in : {"", "2026-1-02", "26-01-02", "2026-13-01", "2026-00-10", "2026-02-30",
                         "2023-02-29", "1900-02-29", "2026-01-02T24:00:00", "2026-01-02T03:60:00",
                         "2026-01-02T03:04:60", "2026-01-02X03:04:05", "2026-01-02T",
                         "2026-01-02T03:04:05.", "2026-01-02T03:04:05+05:", "2026-01-02T03:04:05+5",
                         "2026-01-02T03:04:05+24:00", "2026-01-02T03:04:05 ", "2026-01-02T03:04:05ZZ",
                         "2026-01-02T03:04:05+05:3"}) {
    EXPECT_FALSE(ParseDateTime(in)) << in;
  }
}

}  // namespace
}  // namespace vekplane::base
