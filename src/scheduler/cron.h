#ifndef VEKPLANE_SCHEDULER_CRON_H_
#define VEKPLANE_SCHEDULER_CRON_H_

// Cron specifications with a leading seconds field: "second minute hour
// day-of-month month day-of-week", each "*", "?", a number, a range "a-b",
// a step "*/n", "a-b/n" or "a/n", or a comma list of these; day of week 0-6
// from Sunday (7 is Sunday too). When both day fields are restricted a day
// matching either runs. Descriptors: "@yearly", "@annually", "@monthly",
// "@weekly", "@daily", "@midnight", "@hourly" and "@every <duration>"
// ("15s", "1m30s", "2h").
//
// Schedules are read in the process's local time zone (TZ): a local time
// that a daylight-saving change skips never matches, one that it repeats
// matches on each pass.
//
// A value type; Next is safe from any thread.

#include <bitset>
#include <chrono>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "scheduler/clock.h"

namespace vekplane::scheduler {

struct Schedule {
  std::bitset<60> second, minute;
  std::bitset<24> hour;
  std::bitset<32> dom;  // 1-31
  std::bitset<13> month;  // 1-12
  std::bitset<7> dow;
  bool dom_any = true, dow_any = true;
  std::chrono::seconds every{0};  // "@every": a fixed interval instead of the fields

  // The first whole second strictly after `after` that matches; none when
  // nothing matches within about five years (an impossible date such as
  // the 30th of February).
  std::optional<TimePoint> Next(TimePoint after) const;
};

Result<Schedule> ParseSchedule(std::string_view spec);

}  // namespace vekplane::scheduler

#endif  // VEKPLANE_SCHEDULER_CRON_H_
