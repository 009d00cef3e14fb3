/*
 * Checks ParseDate against tables of input texts. Each accepted form must come back as the
 * expected UTC instant, and each refused text and every non-text value must give nothing. Read
 * turns either outcome into one string, so each case is a plain pair of texts.
 */
#include "httpx/date.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vekplane::httpx {
namespace {

// The expected texts below show the formatter's output: UTC with a Z, and a fraction only when it
// is nonzero, without trailing zeros (".25", ".123456789"). "refused" can never look like a
// formatted instant, so a wrongly accepted text shows up as a mismatch.
std::string Read(const Value& v) {
  std::optional<Time> t = ParseDate(v);
  return t ? base::FormatRFC3339Nano(*t) : "refused";
}

TEST(ParseDateTest, AcceptedForms) {
  struct Case {
    std::string in, want;
  };
  // Worked offsets: "05:06:07.5+02:00" is two hours ahead of UTC, so two hours come off, giving
  // 03:06:07.5Z. "23:30:00-01:30" gains 1:30 and rolls into the next day at 01:00. "-00:30" moves
  // 05:06:07.5 forward to 05:36:07.5.
  const std::vector<Case> cases = {
      // RFC 3339: zone "Z" or an offset, optional fraction, one- or two-digit hour.
      {"2026-03-04T05:06:07Z", "2026-03-04T05:06:07Z"},
      {"2026-03-04T05:06:07.5+02:00", "2026-03-04T03:06:07.5Z"},
      {"2026-03-04T23:30:00-01:30", "2026-03-05T01:00:00Z"},
      {"2026-03-04T5:06:07Z", "2026-03-04T05:06:07Z"},
      {"2026-03-04T05:06:07,25Z", "2026-03-04T05:06:07.25Z"},
      // The millisecond form with a literal Z.
      {"2026-03-04T05:06:07.123Z", "2026-03-04T05:06:07.123Z"},
      // "T" without a zone, with and without seconds.
      {"2026-03-04T05:06:07", "2026-03-04T05:06:07Z"},
      {"2026-03-04T05:06:07.000000001", "2026-03-04T05:06:07.000000001Z"},
      {"2026-03-04T05:06", "2026-03-04T05:06:00Z"},
      // A space without a zone, with and without seconds.
      {"2026-03-04 05:06:07", "2026-03-04T05:06:07Z"},
      {"2026-03-04 05:06:07.1234567891", "2026-03-04T05:06:07.123456789Z"},
      {"2026-03-04 05:06", "2026-03-04T05:06:00Z"},
      {"2026-03-04 5:06", "2026-03-04T05:06:00Z"},
      // The date alone.
      {"2026-03-04", "2026-03-04T00:00:00Z"},
      {"2024-02-29", "2024-02-29T00:00:00Z"},
      // A space with a zone.
      {"2026-03-04 05:06:07Z", "2026-03-04T05:06:07Z"},
      {"2026-03-04 05:06:07.5-00:30", "2026-03-04T05:36:07.5Z"},
      // Trimmed first.
      {"  2026-03-04 05:06\n", "2026-03-04T05:06:00Z"},
      {"2026-12-31T23:59:59Z", "2026-12-31T23:59:59Z"},
  };
  // Each failure is tagged with its input, so the failing case is named in the output.
  for (const Case& c : cases) EXPECT_EQ(Read(c.in), c.want) << c.in;
}

TEST(ParseDateTest, Refusals) {
  // Each text breaks one rule: unpadded or missing digits, another field order, or an impossible
  // day (30 February, 29 February 2025, 31 April). Others have hour 24, minute or second 60, a
  // three-digit hour, or an offset without a colon or out of range. The rest have a lowercase z or
  // t, a zone on a form without seconds, a fraction on minutes or one with no digits, or stray
  // text or spaces.
  const std::vector<std::string> cases = {
      "", "   ", "2026-3-4", "04.03.2026", "2026-02-30", "2025-02-29", "2026-04-31",
      "2026-13-01", "2026-00-10", "2026-01-00", "26-03-04", "20260304",
      "2026-03-04T24:00:00Z", "2026-03-04 24:00", "2026-03-04 05:60", "2026-03-04T05:06:60Z",
      "2026-03-04T105:06:07Z", "2026-03-04T05:6:07Z", "2026-03-04T05:06:7Z",
      "2026-03-04T05:06:07+0200", "2026-03-04T05:06:07+02", "2026-03-04T05:06:07+24:00",
      "2026-03-04T05:06:07z", "2026-03-04t05:06:07Z", "2026-03-04T05:06Z",
      "2026-03-04 05:06+01:00", "2026-03-04T05:06.5", "2026-03-04T05:06:07.",
      "2026-03-04T05:06:07.Z", "2026-03-04T", "2026-03-04T 05:06",
      "2026-03-04x", "2026-03-04T05:06:07 Z",
  };
  for (const std::string& c : cases) EXPECT_EQ(Read(c), "refused") << c;
}

// Only a text value is read: a Number of date-like digits, an integer, null and a list holding a
// valid date are all refused.
TEST(ParseDateTest, OnlyTextCounts) {
  EXPECT_EQ(Read(Number{"2026"}), "refused");
  EXPECT_EQ(Read(20260304), "refused");
  EXPECT_EQ(Read(nullptr), "refused");
  EXPECT_EQ(Read(List{"2026-03-04"}), "refused");
}

}  // namespace
}  // namespace vekplane::httpx
