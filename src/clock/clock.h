#ifndef VEKPLANE_CLOCK_CLOCK_H_
#define VEKPLANE_CLOCK_CLOCK_H_

// The single source of "now" for the system's own code: every stored
// timestamp, expiry and session time reads Now or Unix. The clock keeps no
// state; tests set the time through ScopedFakeTime, which every thread sees.

#include <chrono>
#include <cstdint>

#include "base/time.h"

namespace vekplane::clock {

// The current time in UTC (wall clock only).
Time Now();
// Now as whole seconds since 1970-01-01 00:00:00 UTC.
int64_t Unix();
// Whole Unix seconds of a given time (Unix() of that instant).
inline int64_t UnixOf(Time t) { return t.Unix(); }

// While alive, Now() returns the fake time, for every thread. Not nestable.
class ScopedFakeTime {
 public:
  explicit ScopedFakeTime(Time t);
  ~ScopedFakeTime();
  ScopedFakeTime(const ScopedFakeTime&) = delete;
  ScopedFakeTime& operator=(const ScopedFakeTime&) = delete;

  void Set(Time t);
  void Advance(std::chrono::nanoseconds d);
  Time Get() const;
};

}  // namespace vekplane::clock

#endif  // VEKPLANE_CLOCK_CLOCK_H_
