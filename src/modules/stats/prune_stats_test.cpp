/*
 * Tests the pruning action against each database dialect. Rows are inserted at chosen ages, and
 * the keep horizons are changed through the global config. After each run the remaining sample
 * times and the event count are read back.
 */
#include "modules/stats/prune_stats.h"

#include <gtest/gtest.h>

#include <vector>

#include "config/config.h"
#include "models/event.h"
#include "models/stats_sample.h"
#include "modules/stats/testenv.h"
#include "testing/ok.h"

namespace vekplane::modules::stats {
namespace {

class PruneTest : public testenv::StatsTest {
 protected:
  void Keep(int64_t samples, int64_t events) {
    // Copies the current config, changes both horizons and installs it, so every later Execute
    // reads the new day counts.
    config::Config c = *config::Get();
    c.Stream.Stats.KeepDays = samples;
    c.Stream.Stats.KeepEventsDays = events;
    config::Set(std::move(c));
  }
  void SampleAt(Time t, std::optional<int64_t> channel = std::nullopt) {
    models::StatsSampleRow r;
    r.ChannelID = channel;
    r.SampledAt = t;
    Error err = models::InsertStatsSamples(app_->Q, std::vector<models::StatsSampleRow>{r});
    ASSERT_OK(err) << err.Message();
  }
  void EventAt(Time t) {
    models::Attrs a;
    a.Set("level", 1).Set("type", "test.event").Set("message", "m").Set("created_at", t);
    Result<std::optional<models::Event>> e = models::CreateEvent(app_->Q, a);
    ASSERT_TRUE(e.ok()) << e.error().Message();
  }
  std::vector<Time> SampleTimes() {
    Result<std::vector<dbx::Row>> rows =
        app_->Q.Rows("SELECT * FROM stats_samples ORDER BY sampled_at ASC");
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    std::vector<Time> out;
    if (rows.ok()) {
      // Only the timestamps are compared, so each raw row is mapped and reduced to SampledAt.
      for (const dbx::Row& r : *rows) out.push_back(models::statsSampleFromRow(r).SampledAt);
    }
    return out;
  }
  int64_t Events() {
    Result<int64_t> n = models::CountEvents(app_->Q);
    EXPECT_TRUE(n.ok());
    // A failed count yields -1, so it cannot match any expected count.
    return n.value_or(-1);
  }
};
INSTANTIATE_TEST_SUITE_P(Dialects, PruneTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

TEST_P(PruneTest, DeletesByTheTwoHorizons) {
  const Time now = testenv::T0();
  constexpr int64_t day = 86400;
  models::Channel news = NewChannel("news");
  SampleAt(now.AddSeconds(-8 * day));
  SampleAt(now.AddSeconds(-7 * day - 1), news.ID);  // channel rows age out alike
  SampleAt(now.AddSeconds(-7 * day));                // exactly at the horizon: kept
  SampleAt(now.AddSeconds(-1));
  SampleAt(now);
  EventAt(now.AddSeconds(-31 * day));
  EventAt(now.AddSeconds(-30 * day));
  EventAt(now.AddSeconds(-29 * day));

  // The defaults: 7 days of samples, 30 of events.
  ASSERT_OK(stats_->PruneStats.Execute());
  // With 7 days, the rows at -8 days and at -7 days - 1 s go and the one exactly at the horizon
  // stays. With 30 days of events, only the event at -31 days goes; the one at exactly -30 days
  // stays.
  EXPECT_EQ(SampleTimes(), (std::vector<Time>{now.AddSeconds(-7 * day), now.AddSeconds(-1), now}));
  EXPECT_EQ(Events(), 2);

  // KEEP_DAYS 0 keeps only what was sampled at this very second.
  Keep(0, 30);
  ASSERT_OK(stats_->PruneStats.Execute());
  EXPECT_EQ(SampleTimes(), std::vector<Time>{now});
  EXPECT_EQ(Events(), 2);

  Keep(7, 0);
  ASSERT_OK(stats_->PruneStats.Execute());
  // With 0 days of events the horizon is now, and both remaining events are older, so none is
  // left.
  EXPECT_EQ(Events(), 0);
}

TEST_P(PruneTest, FailedSamplePruningLeavesTheEvents) {
  EventAt(testenv::T0().AddSeconds(-40 * 86400));
  // Dropping the table makes the sample deletion fail. Execute then returns a set Error, which
  // tests as true, and the event older than 30 days remains because the event deletion never ran.
  ASSERT_TRUE(app_->Q.Exec("DROP TABLE stats_samples").ok());
  EXPECT_TRUE(stats_->PruneStats.Execute());
  EXPECT_EQ(Events(), 1);
}

}  // namespace
}  // namespace vekplane::modules::stats
