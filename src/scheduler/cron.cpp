/*
 * Turns cron specs with a seconds field into a Schedule of bitsets and finds the next matching
 * local second. ParseSchedule rewrites descriptors as field strings, splits on spaces and fills
 * each bitset through ParseField; "@every" sets a fixed interval instead. Next walks time_t values
 * through localtime_r, jumping to the next day, hour or minute when a coarser field fails, so
 * results follow the process's TZ.
 */
#include "scheduler/cron.h"

#include <ctime>
#include <string>
#include <vector>

#include "base/text.h"

namespace vekplane::scheduler {

namespace {

bool ParseInt(std::string_view s, int* out) {
  // At most four digits keeps v at 9999 or below, far from int overflow; an empty string is
  // refused.
  if (s.empty() || s.size() > 4) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// Empty pieces are kept: "1,,2" gives three parts, and the empty one later fails ParseInt.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Sets the bits of `field` (values lo..hi) named by `text`; *any is true for
// "*" or "?" alone.
template <size_t N>
Error ParseField(std::string_view text, int lo, int hi, std::bitset<N>* field, bool* any) {
  *any = text == "*" || text == "?";
  for (std::string_view part : Split(text, ',')) {
    int step = 1;
    std::string_view range = part;
    if (size_t slash = part.find('/'); slash != std::string_view::npos) {
      if (!ParseInt(part.substr(slash + 1), &step) || step == 0) {
        return Error("bad step in " + std::string(part));
      }
      range = part.substr(0, slash);
    }
    int a = lo, b = hi;
    if (range != "*" && range != "?") {
      size_t dash = range.find('-');
      if (dash == std::string_view::npos) {
        if (!ParseInt(range, &a)) return Error("bad value " + std::string(part));
        // A lone start with a step runs to the top of the range: "5/20" in the seconds field sets
        // 5, 25 and 45.
        b = part.find('/') != std::string_view::npos ? hi : a;
      } else if (!ParseInt(range.substr(0, dash), &a) || !ParseInt(range.substr(dash + 1), &b)) {
        return Error("bad range " + std::string(part));
      }
    }
    // Checked after any step is parsed, so "60 * * * * *" fails on the upper bound and "5-1" on a
    // > b.
    if (a < lo || b > hi || a > b) return Error("value out of range in " + std::string(part));
    for (int v = a; v <= b; v += step) field->set(static_cast<size_t>(v));
  }
  return Error();
}

Result<std::chrono::seconds> ParseEvery(std::string_view s) {
  int64_t total = 0;
  size_t i = 0;
  if (s.empty()) return Error("empty interval");
  while (i < s.size()) {
    int64_t n = 0;
    size_t digits = 0;
    // Nine digits at most per number keeps n times 3600 within int64; a tenth digit is then read
    // as a unit, which fails.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 9) {
      n = n * 10 + (s[i++] - '0');
      ++digits;
    }
    // A number with no unit after it, or a unit with no number, is refused: "15" and "s" both
    // fail.
    if (digits == 0 || i >= s.size()) return Error("bad interval " + std::string(s));
    char unit = s[i++];
    if (unit == 'h') n *= 3600;
    else if (unit == 'm') n *= 60;
    else if (unit != 's') return Error("bad interval " + std::string(s));
    // Pieces add up: "1m30s" gives 60 + 30 = 90 seconds.
    total += n;
  }
  // Totals of zero, such as "0s", are refused.
  if (total <= 0) return Error("bad interval " + std::string(s));
  return std::chrono::seconds(total);
}

}  // namespace

Result<Schedule> ParseSchedule(std::string_view spec) {
  std::string_view s = base::TrimSpace(spec);
  if (s.starts_with("@every ")) {
    Schedule sc;
    // substr(7) drops "@every " with its space; a bare "@every" lacks that space after trimming,
    // so it falls through and fails the field count.
    VEK_TRY(sc.every, ParseEvery(base::TrimSpace(s.substr(7))));
    return sc;
  }
  // An unknown descriptor such as "@sometimes" is left as it is and fails the field count below.
  if (s == "@yearly" || s == "@annually") s = "0 0 0 1 1 *";
  else if (s == "@monthly") s = "0 0 0 1 * *";
  else if (s == "@weekly") s = "0 0 0 * * 0";
  else if (s == "@daily" || s == "@midnight") s = "0 0 0 * * *";
  else if (s == "@hourly") s = "0 0 * * * *";
  std::vector<std::string_view> fields;
  for (std::string_view f : Split(s, ' ')) {
    if (!f.empty()) fields.push_back(f);
  }
  if (fields.size() != 6) return Error("expected 6 fields, found " + std::to_string(fields.size()));
  Schedule sc;
  bool any = false;
  // Only the two day fields keep their own any flag; the other fields share a scratch flag that
  // nothing reads.
  if (Error e = ParseField(fields[0], 0, 59, &sc.second, &any)) return e;
  if (Error e = ParseField(fields[1], 0, 59, &sc.minute, &any)) return e;
  if (Error e = ParseField(fields[2], 0, 23, &sc.hour, &any)) return e;
  if (Error e = ParseField(fields[3], 1, 31, &sc.dom, &sc.dom_any)) return e;
  if (Error e = ParseField(fields[4], 1, 12, &sc.month, &any)) return e;
  std::bitset<8> dow;
  if (Error e = ParseField(fields[5], 0, 7, &dow, &sc.dow_any)) return e;
  for (size_t d = 0; d < 7; ++d) sc.dow[d] = dow[d];
  // Bit 7 is folded into Sunday, so "0 0 0 * * 7" matches the same days as "... 0".
  if (dow[7]) sc.dow[0] = true;
  return sc;
}

std::optional<TimePoint> Schedule::Next(TimePoint after) const {
  using std::chrono::seconds;
  // The search starts at the first whole second after `after`: 12:00:00.4 floors to 12:00:00 and
  // becomes 12:00:01.
  std::time_t t = std::chrono::system_clock::to_time_t(
                      std::chrono::floor<seconds>(after)) + 1;
  if (every.count() > 0) {
    // Interval ticks count from `after`'s whole second, not from fixed boundaries: every 15 s from
    // 12:00:07.5 gives 12:00:22.
    return std::chrono::system_clock::from_time_t(
        std::chrono::system_clock::to_time_t(std::chrono::floor<seconds>(after)) + every.count());
  }
  // About five years of seconds; a spec that never matches, such as 30 February, ends here with
  // none.
  const std::time_t limit = t + 5LL * 366 * 86400;
  while (t < limit) {
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
    if (tm.tm_sec > 59) {  // a leap second in a "right/" zone
      ++t;
      continue;
    }
    bool dom_ok = dom[static_cast<size_t>(tm.tm_mday)];
    bool dow_ok = dow[static_cast<size_t>(tm.tm_wday)];
    // If either day field is "*" or "?", its bits are all set and the other field alone decides;
    // with both restricted, matching either suffices.
    bool day_ok = (dom_any || dow_any) ? (dom_ok && dow_ok) : (dom_ok || dow_ok);
    if (!month[static_cast<size_t>(tm.tm_mon + 1)] || !day_ok) {
      // The next local midnight, or the first instant of the next day when a
      // daylight-saving change skips its midnight.
      std::tm next{};
      next.tm_year = tm.tm_year;
      next.tm_mon = tm.tm_mon;
      next.tm_mday = tm.tm_mday + 1;
      next.tm_isdst = -1;
      // Day tm_mday + 1 is normalised into the next month if needed; hour, minute and second are
      // left at 0 to ask for local midnight, and tm_isdst -1 lets mktime pick the offset.
      std::time_t n = std::mktime(&next);
      // If mktime gives nothing later than t, moving one hour on still lets the loop advance.
      t = n > t ? n : t + 3600;
      continue;
    }
    if (!hour[static_cast<size_t>(tm.tm_hour)]) {
      // Jumps to the next hour: at 10:42:15 this adds 3600 - 2520 - 15 = 1065 seconds, reaching
      // 11:00:00.
      t += 3600 - tm.tm_min * 60 - tm.tm_sec;
      continue;
    }
    if (!minute[static_cast<size_t>(tm.tm_min)]) {
      t += 60 - tm.tm_sec;
      continue;
    }
    if (!second[static_cast<size_t>(tm.tm_sec)]) {
      int s = tm.tm_sec + 1;
      while (s < 60 && !second[static_cast<size_t>(s)]) ++s;
      t += s - tm.tm_sec;
      continue;
    }
    return std::chrono::system_clock::from_time_t(t);
  }
  return std::nullopt;
}

}  // namespace vekplane::scheduler
