/*
 * Checks UnixOf at the epoch's first second, and that a fake time is seen by Now, moved by Advance
 * and dropped once its scope ends.
 */
#include "clock/clock.h"

#include <gtest/gtest.h>

namespace vekplane::clock {
namespace {

TEST(ClockTest, UnixOfFirstSecond) {
  EXPECT_EQ(UnixOf(Time::FromCivil({1970, 1, 1, 0, 0, 1, 0})), 1);
}

TEST(ClockTest, FakeTimeSeenAndAdvanced) {
  Time t0 = Time::FromUnix(1700000000, 5);
  {
    ScopedFakeTime fake(t0);
    EXPECT_EQ(Now(), t0);
    fake.Advance(std::chrono::seconds(10));
    EXPECT_EQ(Unix(), 1700000010);
  }
  EXPECT_GT(Unix(), 1700000010);
}

}  // namespace
}  // namespace vekplane::clock
