#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <stdexcept>
#include <thread>

#include "kernel/kernel.h"

namespace vekplane::scheduler {
namespace {

using namespace std::chrono_literals;

TimePoint Utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// Stand-in commands: each counts its runs and can be held, throw or write.
class FakeCommands {
 public:
  std::atomic<int>& Runs(const std::string& name) { return runs_[name]; }
  std::map<std::string, std::function<void(commands::Writer&)>> body;
  std::atomic<bool> hold{false};

  scheduler::Finder Find() {
    for (const char* n : {"stream:sync", "stream:sample", "stats:prune", "epg:import"}) runs_[n];
    return [this](std::string_view name) -> std::optional<commands::Command> {
      std::string n(name);
      return commands::Command{n, "", [this, n](kernel::Kernel&, const std::vector<std::string>&,
                                                commands::Writer& out, commands::Reader&) {
                                 ++runs_[n];
                                 auto it = body.find(n);
                                 if (it != body.end()) it->second(out);
                                 return 0;
                               }};
    };
  }

 private:
  std::map<std::string, std::atomic<int>> runs_;
};

// How long a test waits for the engine or a run thread: only a broken
// scheduler takes this long.
constexpr auto kDeadline = 30s;

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetZone("UTC"); }
  void TearDown() override {
    if (s_) {
      s_->Stop();
      EXPECT_TRUE(s_->WaitIdle(kDeadline));
    }
  }
  void Start(TimePoint t) {
    clock_ = std::make_unique<FakeClock>(t);
    s_ = std::make_unique<Scheduler>(&k_, &out_, clock_.get(), cmds_.Find());
    s_->Start();
    ASSERT_TRUE(clock_->WaitForSleeper(kDeadline));
  }
  // Sets the clock, waits until the engine has handled that time (started
  // every run then due) and until those runs are over, all but `held` ones.
  void At(TimePoint t, int held = 0) {
    clock_->Set(t);
    ASSERT_TRUE(clock_->WaitForSleeper(kDeadline)) << "the engine did not handle the new time";
    ASSERT_TRUE(s_->WaitRunning(held, kDeadline)) << "runs still going";
  }
  // Waits until `name` has started `n` runs, for a run held in its body.
  bool Started(const std::string& name, int n) {
    for (auto end = std::chrono::steady_clock::now() + kDeadline; std::chrono::steady_clock::now() < end;) {
      if (cmds_.Runs(name) >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  kernel::Kernel k_;
  commands::StringWriter out_;
  FakeCommands cmds_;
  std::unique_ptr<FakeClock> clock_;
  std::unique_ptr<Scheduler> s_;
};

TEST(Prefixed, OneStampedLinePerNonEmptyLine) {
  commands::StringWriter out;
  FakeClock clock(Utc(2026, 3, 1, 9, 5, 7));
  prefixed w(&out, "stream:sync", &clock);
  w.Write("first\n\nsecond\n\n");
  w.Write("\n");
  EXPECT_EQ(out.Text(),
            "2026-03-01 09:05:07 [stream:sync] first\n"
            "2026-03-01 09:05:07 [stream:sync] second\n");
}

TEST(Cron, ParsesAndRefuses) {
  for (const char* ok : {"*/15 * * * * *", "0 0 0 * * *", "0 0 * * * *", "@hourly", "@daily",
                         "@every 15s", "0 30 9 1-5,10 */2 7"}) {
    EXPECT_TRUE(ParseSchedule(ok).ok()) << ok;
  }
  for (const char* bad : {"* * * * *", "60 * * * * *", "*/0 * * * * *", "a * * * * *",
                          "5-1 * * * * *", "@every", "@every 0s", "@sometimes"}) {
    EXPECT_FALSE(ParseSchedule(bad).ok()) << bad;
  }
  Schedule quarter = *ParseSchedule("*/15 * * * * *");
  EXPECT_EQ(quarter.Next(Utc(2026, 1, 1, 0, 0, 0)), Utc(2026, 1, 1, 0, 0, 15));
  EXPECT_EQ(quarter.Next(Utc(2026, 1, 1, 0, 0, 50)), Utc(2026, 1, 1, 0, 1, 0));
  EXPECT_FALSE(ParseSchedule("0 0 0 30 2 *")->Next(Utc(2026, 1, 1, 0, 0, 0)).has_value());
}

TEST(Cron, LocalDayWithoutMidnight) {
  // In Santiago, 2024-09-07 24:00 became 2024-09-08 01:00: that day has no
  // midnight. The search ends, and the next run is the following midnight.
  SetZone("America/Santiago");
  Schedule daily = *ParseSchedule("0 0 0 * * *");
  TimePoint sept7 = Utc(2024, 9, 7, 4, 0, 0);  // 00:00 local (-04)
  std::optional<TimePoint> next = daily.Next(sept7);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, Utc(2024, 9, 9, 3, 0, 0));  // 00:00 local (-03)
  // Quarter-minute ticks go straight across the change.
  Schedule quarter = *ParseSchedule("*/15 * * * * *");
  EXPECT_EQ(quarter.Next(Utc(2024, 9, 8, 3, 59, 59)), Utc(2024, 9, 8, 4, 0, 0));
  SetZone("UTC");
}

TEST_F(SchedulerTest, LongRunSkipsTicksInsideIt) {
  std::atomic<bool> release{false};
  cmds_.body["stream:sync"] = [&](commands::Writer&) {
    while (!release) std::this_thread::sleep_for(5ms);
  };
  Start(Utc(2026, 3, 1, 12, 0, 59));
  At(Utc(2026, 3, 1, 12, 1, 0), 1);
  At(Utc(2026, 3, 1, 12, 1, 15), 1);
  At(Utc(2026, 3, 1, 12, 1, 30), 1);
  ASSERT_TRUE(Started("stream:sync", 1));
  EXPECT_EQ(cmds_.Runs("stream:sync"), 1);
  EXPECT_EQ(cmds_.Runs("stream:sample"), 3);  // its own guard, not the other job's
  release = true;
  ASSERT_TRUE(s_->WaitIdle(kDeadline));
  At(Utc(2026, 3, 1, 12, 1, 45));
  EXPECT_EQ(cmds_.Runs("stream:sync"), 2);
}

TEST_F(SchedulerTest, ThrowingCommandWritesALineAndRunsAgain) {
  cmds_.body["stream:sample"] = [](commands::Writer&) { throw std::runtime_error("boom"); };
  Start(Utc(2026, 3, 1, 12, 0, 10));
  At(Utc(2026, 3, 1, 12, 0, 15));
  EXPECT_NE(out_.Text().find("2026-03-01 12:00:15 [stream:sample] stream:sample failed: boom\n"),
            std::string::npos)
      << out_.Text();
  At(Utc(2026, 3, 1, 12, 0, 30));
  EXPECT_EQ(cmds_.Runs("stream:sample"), 2);
}

TEST_F(SchedulerTest, ClockStepsReplayNothingAndStallNothing) {
  Start(Utc(2026, 3, 1, 12, 0, 10));
  At(Utc(2026, 3, 1, 12, 0, 15));
  EXPECT_EQ(cmds_.Runs("stream:sync"), 1);
  // Forward over an hour boundary: the hour's epg:import and every quarter
  // in between are not replayed.
  At(Utc(2026, 3, 1, 13, 0, 8));
  EXPECT_EQ(cmds_.Runs("stream:sync"), 1);
  EXPECT_EQ(cmds_.Runs("epg:import"), 0);
  At(Utc(2026, 3, 1, 13, 0, 15));
  EXPECT_EQ(cmds_.Runs("stream:sync"), 2);
  // Back by two hours: the next quarter after the new time runs.
  At(Utc(2026, 3, 1, 11, 0, 3));
  EXPECT_EQ(cmds_.Runs("stream:sync"), 2);
  At(Utc(2026, 3, 1, 11, 0, 15));
  EXPECT_EQ(cmds_.Runs("stream:sync"), 3);
  // A tick reached slightly late still runs.
  At(Utc(2026, 3, 1, 11, 0, 31));
  EXPECT_EQ(cmds_.Runs("stream:sync"), 4);
}

TEST_F(SchedulerTest, PruneAtLocalMidnightStampedInUtc) {
  SetZone("America/Santiago");
  cmds_.body["stats:prune"] = [](commands::Writer& out) { out.Write("pruned\n"); };
  Start(Utc(2024, 9, 7, 3, 59, 50));  // 23:59:50 local, 6 September
  At(Utc(2024, 9, 7, 4, 0, 0));
  EXPECT_EQ(cmds_.Runs("stats:prune"), 1);
  EXPECT_NE(out_.Text().find("2024-09-07 04:00:00 [stats:prune] pruned\n"), std::string::npos)
      << out_.Text();
  // Through the day without midnight, an hour at a time: no prune, no hang.
  for (TimePoint t = Utc(2024, 9, 7, 5, 0, 0); t <= Utc(2024, 9, 9, 2, 0, 0); t += 1h) At(t);
  EXPECT_EQ(cmds_.Runs("stats:prune"), 1);
  At(Utc(2024, 9, 9, 3, 0, 0));  // 00:00 local, 9 September
  EXPECT_EQ(cmds_.Runs("stats:prune"), 2);
}

TEST_F(SchedulerTest, StopStartsNoRunButLetsOneFinish) {
  std::atomic<bool> release{false};
  cmds_.body["stream:sync"] = [&](commands::Writer& out) {
    while (!release) std::this_thread::sleep_for(5ms);
    out.Write("finished\n");
  };
  Start(Utc(2026, 3, 1, 12, 0, 10));
  At(Utc(2026, 3, 1, 12, 0, 15), 1);
  s_->Stop();
  // The engine is gone: nothing sleeps on the clock any more.
  clock_->Set(Utc(2026, 3, 1, 12, 0, 30));
  EXPECT_TRUE(s_->WaitRunning(1, kDeadline));
  EXPECT_EQ(cmds_.Runs("stream:sample"), 1);
  release = true;
  ASSERT_TRUE(s_->WaitIdle(kDeadline));
  EXPECT_NE(out_.Text().find("[stream:sync] finished\n"), std::string::npos);
  EXPECT_EQ(cmds_.Runs("stream:sync"), 1);
}

TEST_F(SchedulerTest, LinesOfConcurrentJobsNeverMix) {
  auto chatty = [](commands::Writer& out) {
    for (int i = 0; i < 200; ++i) out.Write("line one\nline two\n");
  };
  cmds_.body["stream:sync"] = chatty;
  cmds_.body["stream:sample"] = chatty;
  Start(Utc(2026, 3, 1, 12, 0, 10));
  At(Utc(2026, 3, 1, 12, 0, 15));
  std::string text = out_.Text();
  size_t lines = 0;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl - start);
    EXPECT_TRUE(line == "2026-03-01 12:00:15 [stream:sync] line one" ||
                line == "2026-03-01 12:00:15 [stream:sync] line two" ||
                line == "2026-03-01 12:00:15 [stream:sample] line one" ||
                line == "2026-03-01 12:00:15 [stream:sample] line two")
        << line;
    ++lines;
    start = nl + 1;
  }
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace vekplane::scheduler
