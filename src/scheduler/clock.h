#ifndef VEKPLANE_SCHEDULER_CLOCK_H_
#define VEKPLANE_SCHEDULER_CLOCK_H_

// The clock the scheduler reads its ticks from, and sleeps on. The system
// one sleeps at most a second at a time, so that a step of the wall clock
// (either way) is noticed within a second. FakeClock is set by tests; every
// change wakes a sleeper, which then reads the new time, and a test can wait
// until a sleeper has gone back to sleep on the time it set (the sleeper has
// done all it had to do at that time).
//
// Thread-safety: both may be read and slept on from any thread; FakeClock
// may be set from any thread.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>

namespace vekplane::scheduler {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Blocks until the clock may have reached `until`, the clock has changed
  // since it read `seen`, or a stop is requested. It may return early; the
  // caller reads Now again.
  virtual void Sleep(TimePoint seen, TimePoint until, std::stop_token stop) = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  void Sleep(TimePoint seen, TimePoint until, std::stop_token stop) override;

 private:
  std::mutex mu_;  // for the condition variable only
  std::condition_variable_any cv_;
};

// The process's system clock.
Clock* RealClock();

class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start) : now_(start) {}
  TimePoint Now() override;
  void Sleep(TimePoint seen, TimePoint until, std::stop_token stop) override;
  void Set(TimePoint t);
  void Advance(std::chrono::nanoseconds d);
  // Blocks until a thread sleeps in Sleep having seen the current time, or
  // `timeout` passes; true when one does.
  bool WaitForSleeper(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;  // guards now_ and sleeping_
  std::condition_variable_any cv_;  // the time changed
  std::condition_variable_any slept_;  // a thread went to sleep
  TimePoint now_;
  std::multiset<TimePoint> sleeping_;  // the time each sleeper saw
};

}  // namespace vekplane::scheduler

#endif  // VEKPLANE_SCHEDULER_CLOCK_H_
