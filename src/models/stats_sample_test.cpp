// Statistics samples over the real schema on SQLite and PostgreSQL.

#include "models/stats_sample.h"

#include <gtest/gtest.h>

#include "models/testrecords.h"
#include "testing/ok.h"

namespace vekplane::models {
namespace {

using testrecords::At;

// Every time falls within the same hour, so T(0, 59) comes before T(1).
Time T(int minute, int second = 0) { return At(2026, 10, 15, 8, minute, second); }

// All other figures stay 0 and both percentages stay absent, so a test sets only what it checks.
StatsSampleRow Sample(std::optional<int64_t> channel, Time at, int64_t ingressBytes = 0,
                      int64_t egressBytes = 0) {
  StatsSampleRow r;
  r.ChannelID = channel;
  r.SampledAt = at;
  r.IngressBytes = ingressBytes;
  r.EgressBytes = egressBytes;
  return r;
}

// Pulls out the sample times in result order, so one comparison checks both the filtering and the
// sorting.
std::vector<Time> Times(const std::vector<StatsSample>& list) {
  std::vector<Time> out;
  for (const StatsSample& s : list) out.push_back(s.SampledAt);
  return out;
}

class StatsSampleDBTest : public testrecords::RecordsTest {
 protected:
  // ASSERT_OK inside this helper returns only from Store, not from the calling test.
  void Store(const std::vector<StatsSampleRow>& rows) {
    ASSERT_OK(InsertStatsSamples(q_, rows));
  }
};

TEST_P(StatsSampleDBTest, SampleReadsBackWithAbsentFiguresKeptAbsent) {
  int64_t ch = NewChannel("news");
  StatsSampleRow full = Sample(ch, T(0), 5000000000LL, 7000000000LL);
  full.ChannelsOnline = 3;
  full.Viewers = 42;
  full.IngressKbps = 2500;
  full.EgressKbps = 9000;
  full.CpuPercent = 12.5;
  // A measured 0.0 is stored here to check that it comes back as a value, not as absent.
  full.MemoryPercent = 0.0;
  auto stored = CreateStatsSample(q_, full);
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  ASSERT_TRUE(stored->has_value());
  const StatsSample& s = **stored;
  EXPECT_GT(s.ID, 0);
  EXPECT_EQ(s.ChannelID, ch);
  EXPECT_EQ(s.SampledAt, T(0));
  EXPECT_EQ(s.ChannelsOnline, 3);
  EXPECT_EQ(s.Viewers, 42);
  EXPECT_EQ(s.IngressKbps, 2500);
  EXPECT_EQ(s.EgressKbps, 9000);
  EXPECT_EQ(s.IngressBytes, 5000000000LL);
  EXPECT_EQ(s.EgressBytes, 7000000000LL);
  EXPECT_EQ(s.CpuPercent, 12.5);
  EXPECT_EQ(s.MemoryPercent, 0.0);  // a measured zero stays a zero

  auto bare = CreateStatsSample(q_, Sample(std::nullopt, T(1)));
  ASSERT_TRUE(bare.ok() && bare->has_value()) << bare.error().Message();
  EXPECT_FALSE((*bare)->ChannelID.has_value());
  EXPECT_FALSE((*bare)->CpuPercent.has_value());
  EXPECT_FALSE((*bare)->MemoryPercent.has_value());
  // Counts at the SQL level to show that absent percentages are stored as NULL, not just read back
  // as absent.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stats_samples WHERE cpu_percent IS NULL AND "
                  "memory_percent IS NULL"),
            1);
  auto global = GlobalStatsSamples(q_);
  ASSERT_TRUE(global.ok());
  ASSERT_EQ(global->size(), 1u);
  EXPECT_FALSE((*global)[0].CpuPercent.has_value());
}

TEST_P(StatsSampleDBTest, SinceIsInclusiveAndPruningExclusive) {
  int64_t ch = NewChannel("news");
  int64_t other = NewChannel("sport");
  // Global samples are stored out of time order (T(2), T(0), T(1)), and the channel has one sample
  // just before T(1), at T(0, 59).
  Store({
      Sample(std::nullopt, T(2)),
      Sample(std::nullopt, T(0)),
      Sample(std::nullopt, T(1)),
      Sample(ch, T(1)),
      Sample(ch, T(0, 59)),
      Sample(ch, T(3)),
      Sample(other, T(2)),
  });
  struct Case {
    std::string name;
    std::optional<int64_t> channel;
    std::vector<Time> want;
  };
  // With since = T(1): for global, T(0) drops out and T(1), T(2) come back sorted. For ch, T(0,
  // 59) drops out, leaving T(1), T(3). The other channel's T(2) never appears in either list.
  const std::vector<Case> cases = {
      {"global", std::nullopt, {T(1), T(2)}},
      {"channel 0 is global", 0, {T(1), T(2)}},
      {"channel", ch, {T(1), T(3)}},
  };
  for (const Case& c : cases) {
    auto got = StatsSamplesSince(q_, c.channel, T(1));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(Times(*got), c.want) << c.name;
  }

  // Removes the global T(0) sample and ch's T(0, 59) sample. That leaves 2 global, 2 for ch and 1
  // for the other channel.
  ASSERT_OK(DeleteStatsSamplesBefore(q_, T(1)));
  EXPECT_EQ(*CountGlobalStatsSamples(q_), 2);  // the one taken exactly at T(1) stays
  EXPECT_EQ(*CountChannelStatsSamples(q_, ch), 2);
  EXPECT_EQ(*CountChannelStatsSamples(q_, other), 1);
  auto global = GlobalStatsSamples(q_);
  ASSERT_TRUE(global.ok());
  // The T(2) sample was inserted before the T(1) sample, and the list follows id order.
  EXPECT_EQ(Times(*global), (std::vector<Time>{T(2), T(1)}));  // insertion order
}

TEST_P(StatsSampleDBTest, TrafficCountsGlobalSamplesOnly) {
  int64_t ch = NewChannel("news");
  auto empty = GlobalTrafficSince(q_, T(0));
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_EQ(empty->Ingress, 0);
  EXPECT_EQ(empty->Egress, 0);

  // A channel sample alone still gives 0 and 0, because only global rows are summed.
  Store({Sample(ch, T(1), 100, 200)});
  auto channelOnly = GlobalTrafficSince(q_, T(0));
  ASSERT_TRUE(channelOnly.ok()) << channelOnly.error().Message();
  EXPECT_EQ(channelOnly->Ingress, 0);
  EXPECT_EQ(channelOnly->Egress, 0);

  // Since T(1), the T(0) sample is left out: ingress is 4000000000 + 5000000000 = 9000000000,
  // which is beyond the 32-bit range, and egress is 20 + 30 = 50.
  Store({Sample(std::nullopt, T(0), 1, 2), Sample(std::nullopt, T(1), 4000000000LL, 20),
         Sample(std::nullopt, T(2), 5000000000LL, 30)});
  auto sum = GlobalTrafficSince(q_, T(1));
  ASSERT_TRUE(sum.ok()) << sum.error().Message();
  EXPECT_EQ(sum->Ingress, 9000000000LL);
  EXPECT_EQ(sum->Egress, 50);
}

TEST_P(StatsSampleDBTest, InsertStopsAtTheFirstFailureAndEmptyRunsNothing) {
  testrecords::CountingExecutor ex = Counter();
  // The counting executor sees no statement at all for an empty list.
  ASSERT_OK(InsertStatsSamples(Through(ex), {}));
  EXPECT_EQ(ex.statements, 0);

  int64_t ch = NewChannel("news");
  // The second row refers to a channel that does not exist, so its insert fails. The third row is
  // never tried, which leaves only the first row for ch.
  const std::vector<StatsSampleRow> rows = {Sample(ch, T(0)), Sample(ch + 1000, T(1)),
                                            Sample(ch, T(2))};  // the second: no such channel
  Error err = InsertStatsSamples(q_, rows);
  EXPECT_TRUE(err);
  EXPECT_EQ(*CountChannelStatsSamples(q_, ch), 1);

  // Inside the tick's transaction nothing of a failed tick stays.
  err = q_.Transaction([&](Q tx) -> Error {
    VEK_RETURN_IF_ERROR(InsertStatsSamples(tx, std::vector{Sample(ch, T(3))}));
    // The first insert succeeds, then this one fails. The transaction returns the error and ch's
    // count stays at 1, so the T(3) row was not kept.
    return CreateStatsSample(tx, Sample(ch + 1000, T(3))).error();
  });
  EXPECT_TRUE(err);
  EXPECT_EQ(*CountChannelStatsSamples(q_, ch), 1);
}

TEST_P(StatsSampleDBTest, DeletingAChannelTakesItsSamplesOnly) {
  int64_t ch = NewChannel("news");
  Store({Sample(ch, T(0)), Sample(std::nullopt, T(0))});
  // The channel row is deleted directly. Afterwards its samples count 0 and the global sample
  // remains.
  ASSERT_TRUE(q_.Exec("DELETE FROM channels WHERE id = ?", {ch}).ok());
  EXPECT_EQ(*CountChannelStatsSamples(q_, ch), 0);
  EXPECT_EQ(*CountGlobalStatsSamples(q_), 1);
}

// Runs each test once per database dialect, named after the dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, StatsSampleDBTest, dbx::testdb::Dialects(),
                         dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::models
