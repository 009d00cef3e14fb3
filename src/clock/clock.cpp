/*
 * Supplies the current time from the system wall clock, or, while a ScopedFakeTime is alive, from
 * a process-wide atomic nanosecond count that the fake's Set and Advance change and that every
 * thread reads.
 */
#include "clock/clock.h"

#include <atomic>

namespace vekplane::clock {

namespace {
// The test seam: when g_fake_active, Now() reads g_fake_ns.
std::atomic<bool> g_fake_active{false};
std::atomic<int64_t> g_fake_ns{0};
}  // namespace

Time Now() {
  if (g_fake_active.load(std::memory_order_acquire)) {
    return Time::FromUnixNano(g_fake_ns.load(std::memory_order_acquire));
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return Time::FromUnixNano(ns);
}

int64_t Unix() { return Now().Unix(); }

ScopedFakeTime::ScopedFakeTime(Time t) {
  Set(t);
  // Set stores the count before the flag is raised, so a thread that sees the flag through its
  // acquire load also sees the new count.
  g_fake_active.store(true, std::memory_order_release);
}

ScopedFakeTime::~ScopedFakeTime() { g_fake_active.store(false, std::memory_order_release); }

void ScopedFakeTime::Set(Time t) { g_fake_ns.store(t.UnixNano(), std::memory_order_release); }

void ScopedFakeTime::Advance(std::chrono::nanoseconds d) {
  g_fake_ns.fetch_add(d.count(), std::memory_order_acq_rel);
}

Time ScopedFakeTime::Get() const { return Time::FromUnixNano(g_fake_ns.load()); }

}  // namespace vekplane::clock
