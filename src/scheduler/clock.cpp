/*
 * Implements both clocks: SystemClock sleeps on the wall clock in bounded slices. FakeClock keeps
 * a settable time under one mutex, wakes every sleeper on each change, and records the time each
 * sleeper saw so a test can wait for it to settle.
 */
#include "scheduler/clock.h"

#include <algorithm>

namespace vekplane::scheduler {

void SystemClock::Sleep(TimePoint seen, TimePoint until, std::stop_token stop) {
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(until - seen);
  // A tick already past sleeps 1 ms rather than spinning; one an hour away wakes after 1 s.
  d = std::clamp<std::chrono::nanoseconds>(d, std::chrono::milliseconds(1), std::chrono::seconds(1));
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate never holds, so only the timeout or a stop request ends the wait.
  cv_.wait_for(lock, stop, d, [] { return false; });
}

Clock* RealClock() {
  static SystemClock clock;
  return &clock;
}

TimePoint FakeClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void FakeClock::Sleep(TimePoint seen, TimePoint until, std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mu_);
  // A multiset, since several threads may sleep having seen the same time; each erases only its
  // own entry.
  auto mine = sleeping_.insert(seen);
  slept_.notify_all();
  cv_.wait(lock, stop, [&] { return now_ != seen || now_ >= until; });
  sleeping_.erase(mine);
}

bool FakeClock::WaitForSleeper(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return slept_.wait_for(lock, timeout, [&] { return sleeping_.contains(now_); });
}

void FakeClock::Set(TimePoint t) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = t;
  }
  cv_.notify_all();
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }
  cv_.notify_all();
}

}  // namespace vekplane::scheduler
