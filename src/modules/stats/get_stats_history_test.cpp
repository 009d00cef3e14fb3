/*
 * Tests the stats module's history and traffic-totals readers. Parameter parsing and the pure
 * historyObject are checked against hand-built inputs with traced bucket arithmetic. The
 * StatsQueryTest fixture runs once per database dialect: it inserts sample rows and reads them
 * back through the module's use cases. That includes the dashboard summary, which reaches the
 * totals through the stream module.
 */
#include "modules/stats/get_stats_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpx/json.h"
#include "models/stats_sample.h"
#include "modules/stats/testenv.h"
#include "modules/stream/get_dashboard_summary.h"
#include "testing/ok.h"

namespace vekplane::modules::stats {
namespace {

// Reaches into the answer without checks; the shape itself is asserted in BucketLengthsAndShape.
const Object& Point(const Object& history, size_t i) {
  return *history.Get("points")->if_list()->at(i).if_object();
}

int64_t IntAt(const Object& o, std::string_view key) { return *o.Get(key)->if_int(); }

// Each case pairs a raw input map with the expected parsed fields. Numeric strings convert like
// integers. The bucket default follows the already clamped hours, so hours 0 and "-5" both become
// 1 hour with 60 buckets.
TEST(StatsHistoryDataTest, ParametersAreCorrected) {
  struct Case {
    Map input;
    int64_t hours, buckets;
    std::optional<int64_t> channel;
  };
  const std::vector<Case> cases = {
      {{}, 24, 48, std::nullopt},
      {{{"hours", Value("1")}}, 1, 60, std::nullopt},
      {{{"hours", Value(0)}}, 1, 60, std::nullopt},
      {{{"hours", Value("-5")}}, 1, 60, std::nullopt},
      {{{"hours", Value(500)}}, 168, 48, std::nullopt},
      {{{"hours", Value()}}, 24, 48, std::nullopt},  // null is absent
      {{{"buckets", Value(2)}}, 24, 6, std::nullopt},
      {{{"buckets", Value("1000")}}, 24, 120, std::nullopt},
      {{{"channel_id", Value("7")}}, 24, 48, 7},
      {{{"channel_id", Value("abc")}}, 24, 48, 0},  // reads as 0: the global samples
      {{{"channel_id", Value()}}, 24, 48, std::nullopt},
  };
  for (const Case& c : cases) {
    httpx::Validated v;
    // Loads each key as a validated request would carry it; a null Value is set too, and must read
    // as absent.
    for (const auto& [k, val] : c.input) v.Set(k, val);
    StatsHistoryData d = StatsHistoryDataFromAdmin(v);
    // The input, encoded as JSON, labels any failing case.
    std::string label = httpx::Encode(Value(c.input), httpx::PlainEscaping);
    EXPECT_EQ(d.Hours, c.hours) << label;
    EXPECT_EQ(d.Buckets, c.buckets) << label;
    EXPECT_EQ(d.ChannelID, c.channel) << label;
  }
}

models::StatsSample Sample(Time at, int64_t viewers, std::optional<double> cpu = std::nullopt) {
  models::StatsSample s;
  s.SampledAt = at;
  s.Viewers = viewers;
  s.CpuPercent = cpu;
  return s;
}

TEST(HistoryObjectTest, BucketLengthsAndShape) {
  struct Case {
    int64_t hours, buckets, length;
  };
  // Each expected length is clamped hours x 3600 / clamped buckets. 168 h in 120 buckets is 604800
  // / 120 = 5040 s; 0/0 clamps to 1 h in 6 buckets, which is 600 s; 500/1000 clamps to the 168/120
  // case.
  for (const Case& c : std::vector<Case>{{24, 48, 1800}, {1, 60, 60}, {168, 120, 5040}, {1, 120, 30},
                                         {168, 48, 12600}, {0, 0, 600}, {500, 1000, 5040}}) {
    const Time now = testenv::T0();
    Object h = historyObject({}, now, c.hours, c.buckets);
    EXPECT_EQ(h.Keys(), (std::vector<std::string>{"from", "to", "bucket_seconds", "points"}));
    EXPECT_EQ(IntAt(h, "bucket_seconds"), c.length) << c.hours << "/" << c.buckets;
    const int64_t hours = std::clamp<int64_t>(c.hours, 1, 168);
    const size_t buckets = static_cast<size_t>(std::clamp<int64_t>(c.buckets, 6, 120));
    EXPECT_EQ(h.Get("points")->if_list()->size(), buckets);
    EXPECT_EQ(*h.Get("from")->if_string(), httpx::ISO8601(now.AddSeconds(-hours * 3600)));
    // The to field is now itself, with no rounding or shift.
    EXPECT_EQ(*h.Get("to")->if_string(), "2026-03-01T12:00:00+00:00");
    // With no samples every point is empty; point 1 also checks that at equals from plus one
    // length.
    const Object& empty = Point(h, 1);
    EXPECT_EQ(empty.Keys(),
              (std::vector<std::string>{"at", "samples", "viewers", "viewers_max", "ingress_kbps", "egress_kbps",
                                        "ingress_bytes", "egress_bytes", "channels_online", "cpu_percent"}));
    EXPECT_EQ(*empty.Get("at")->if_string(), httpx::ISO8601(now.AddSeconds(-hours * 3600 + c.length)));
    EXPECT_EQ(IntAt(empty, "samples"), 0);
    EXPECT_EQ(IntAt(empty, "viewers"), 0);
    EXPECT_TRUE(empty.Get("cpu_percent")->is_null());
  }
}

TEST(HistoryObjectTest, FoldsSamplesIntoBuckets) {
  // now is shifted by 250 ms, and every sample time is derived from from, so each offset stays a
  // whole number of seconds.
  const Time now = testenv::T0().Add(std::chrono::milliseconds(250));
  const Time from = now.AddSeconds(-24 * 3600);
  models::StatsSample a = Sample(from, 1, 10.0);
  a.IngressKbps = 100;
  a.EgressKbps = 3;
  a.IngressBytes = 1000;
  a.ChannelsOnline = 2;
  models::StatsSample b = Sample(from.AddSeconds(1799), 2, 10.05);
  b.IngressKbps = 201;
  b.EgressKbps = 4;
  b.IngressBytes = 500;
  b.EgressBytes = 7;
  b.ChannelsOnline = 1;
  // Bucket 0 gets a, b (offset 1799) and the sample 30 s before from. The samples at offsets 1800
  // and 1801 go to bucket 1. The sample at now has offset 86400, past the end of the 48 x 1800 s
  // buckets, so it goes to bucket 47.
  std::vector<models::StatsSample> samples = {
      a, b,
      Sample(from.AddSeconds(1800), 9, 20.0),  // second bucket: one CPU figure, one none
      Sample(from.AddSeconds(1801), 4),
      Sample(now, 6),                     // the last bucket
      Sample(from.AddSeconds(-30), 5),    // before the window: the first bucket
  };
  Object h = historyObject(samples, now, 24, 48);

  const Object& first = Point(h, 0);
  EXPECT_EQ(*first.Get("at")->if_string(), httpx::ISO8601(from));
  // The three samples of bucket 0 hold viewers 1, 2 and 5: the sum is 8 and the maximum 5.
  EXPECT_EQ(IntAt(first, "samples"), 3);
  EXPECT_EQ(IntAt(first, "viewers"), 3);  // 8 / 3 = 2.67
  EXPECT_EQ(IntAt(first, "viewers_max"), 5);
  EXPECT_EQ(IntAt(first, "ingress_kbps"), 100);  // 301 / 3 = 100.3
  EXPECT_EQ(IntAt(first, "egress_kbps"), 2);     // 7 / 3 = 2.3
  // Bytes are summed rather than averaged: 1000 + 500 ingress, and only b has egress bytes.
  EXPECT_EQ(IntAt(first, "ingress_bytes"), 1500);
  EXPECT_EQ(IntAt(first, "egress_bytes"), 7);
  // channels_online is the bucket's maximum (2, 1 and 0 give 2), not a sum.
  EXPECT_EQ(IntAt(first, "channels_online"), 2);
  EXPECT_DOUBLE_EQ(*first.Get("cpu_percent")->if_double(), 6.7);  // 20.05 / 3

  const Object& second = Point(h, 1);
  EXPECT_EQ(IntAt(second, "samples"), 2);
  EXPECT_EQ(IntAt(second, "viewers"), 7);  // 6.5, halves away from zero
  EXPECT_DOUBLE_EQ(*second.Get("cpu_percent")->if_double(), 10.0);  // 20 / 2: the null counts

  const Object& last = Point(h, 47);
  EXPECT_EQ(IntAt(last, "samples"), 1);
  EXPECT_EQ(IntAt(last, "viewers"), 6);
  EXPECT_DOUBLE_EQ(*last.Get("cpu_percent")->if_double(), 0.0);  // samples without CPU: 0.0, not null

  // 10.0 and 10.05 average 10.025, which is 10.0 at one decimal.
  Object two = historyObject({Sample(from, 1, 10.0), Sample(from.AddSeconds(5), 1, 10.05)}, now, 24, 48);
  EXPECT_DOUBLE_EQ(*Point(two, 0).Get("cpu_percent")->if_double(), 10.0);
  // The encoded form keeps the decimal, so JSON shows 10.0 rather than 10.
  EXPECT_EQ(httpx::Encode(*Point(two, 0).Get("cpu_percent"), httpx::PlainEscaping), "10.0");
}

class StatsQueryTest : public testenv::StatsTest {
 protected:
  // ASSERT_OK inside a helper returns only from the helper, so the test itself goes on after a
  // failed insert.
  void Insert(std::vector<models::StatsSampleRow> rows) {
    Error err = models::InsertStatsSamples(app_->Q, rows);
    ASSERT_OK(err) << err.Message();
  }
  // Every row carries 3 viewers; a std::nullopt channel makes it a global row.
  static models::StatsSampleRow Row(std::optional<int64_t> channel, Time at, int64_t ingress, int64_t egress,
                                    std::optional<double> cpu = std::nullopt) {
    models::StatsSampleRow r;
    r.ChannelID = channel;
    r.SampledAt = at;
    r.Viewers = 3;
    r.IngressBytes = ingress;
    r.EgressBytes = egress;
    r.CpuPercent = cpu;
    return r;
  }
};
// Runs each test of the fixture once for every database dialect the test setup provides.
INSTANTIATE_TEST_SUITE_P(Dialects, StatsQueryTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

TEST_P(StatsQueryTest, HistoryReadsGlobalOrChannelSamples) {
  const Time now = testenv::T0();
  const Time from = now.AddSeconds(-3600);
  models::Channel news = NewChannel("news");
  // Global rows sit at from - 1 s (outside the window), at from and from + 30 s (both in bucket 0
  // of 60-second buckets), and at now (bucket 59). The channel row at from + 90 s appears only in
  // the channel query, in bucket 1.
  Insert({Row(std::nullopt, from.AddSeconds(-1), 1, 1, 50.0),  // before the window
          Row(std::nullopt, from, 10, 20, 12.5), Row(std::nullopt, from.AddSeconds(30), 5, 5),
          Row(std::nullopt, now, 7, 8, 30.0), Row(news.ID, from.AddSeconds(90), 0, 0)});

  StatsHistoryData global;
  global.Hours = 1;
  global.Buckets = 60;
  Result<Object> h = stats_->GetStatsHistory.Execute(global);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(IntAt(*h, "bucket_seconds"), 60);
  EXPECT_EQ(IntAt(Point(*h, 0), "samples"), 2);  // at from, and 30 s in
  EXPECT_EQ(IntAt(Point(*h, 0), "ingress_bytes"), 15);
  EXPECT_DOUBLE_EQ(*Point(*h, 0).Get("cpu_percent")->if_double(), 6.3);  // 12.5 / 2 = 6.25
  EXPECT_EQ(IntAt(Point(*h, 1), "samples"), 0);
  EXPECT_EQ(IntAt(Point(*h, 59), "samples"), 1);  // at now
  EXPECT_EQ(IntAt(Point(*h, 59), "egress_bytes"), 8);

  global.ChannelID = 0;  // the same as none
  Result<Object> zero = stats_->GetStatsHistory.Execute(global);
  ASSERT_TRUE(zero.ok());
  // Comparing the encoded JSON checks every field of every point in one assertion.
  EXPECT_EQ(httpx::Encode(Value(*zero), httpx::PlainEscaping), httpx::Encode(Value(*h), httpx::PlainEscaping));

  StatsHistoryData channel = global;
  channel.ChannelID = news.ID;
  Result<Object> c = stats_->GetStatsHistory.Execute(channel);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(IntAt(Point(*c, 0), "samples"), 0);
  EXPECT_EQ(IntAt(Point(*c, 1), "samples"), 1);
  EXPECT_EQ(IntAt(Point(*c, 1), "viewers"), 3);
  // The channel row has no CPU figure, so its one-sample mean is 0.0 and not null.
  EXPECT_DOUBLE_EQ(*Point(*c, 1).Get("cpu_percent")->if_double(), 0.0);
}

// today starts at midnight, ten minutes back, so it holds the rows at now - 600 s and now: 10000 +
// 100000. last_24h adds the row at now - 3600 s. last_7d also takes the row at 24 h + 1 s and the
// one exactly 7 days back, so window starts are inclusive. The channel row never counts.
TEST_P(StatsQueryTest, TrafficTotalsAroundMidnight) {
  // Ten minutes after midnight UTC.
  const Time now = Time::FromCivil(base::Civil{2026, 3, 2, 0, 10, 0, 0});
  // Fixes the clock so that clock::Now inside the query returns this instant.
  time_.Set(now);
  models::Channel news = NewChannel("news");
  Insert({Row(std::nullopt, now.AddSeconds(-8 * 86400), 1, 2),       // outside every window
          Row(std::nullopt, now.AddSeconds(-7 * 86400), 10, 20),     // exactly 7 days ago
          Row(std::nullopt, now.AddSeconds(-24 * 3600 - 1), 100, 200),
          Row(std::nullopt, now.AddSeconds(-3600), 1000, 2000),      // yesterday evening
          Row(std::nullopt, now.AddSeconds(-600), 10000, 20000),     // exactly midnight
          Row(std::nullopt, now, 100000, 200000), Row(news.ID, now, 5, 5)});

  Result<Object> t = stats_->GetTrafficTotals.Execute();
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(httpx::Encode(Value(*t), httpx::PlainEscaping),
            "{\"today\":{\"ingress_bytes\":110000,\"egress_bytes\":220000},"
            "\"last_24h\":{\"ingress_bytes\":111000,\"egress_bytes\":222000},"
            "\"last_7d\":{\"ingress_bytes\":111110,\"egress_bytes\":222220}}");

  // The dashboard shows the same object through the stream module.
  Result<stream::DashboardSummaryData> d = stream::GetDashboardSummaryQuery(stack_->stream.get()).Execute();
  ASSERT_TRUE(d.ok()) << d.error().Message();
  // The stream module calls the same provider, so the dashboard's object must equal the direct
  // result.
  EXPECT_EQ(d->Traffic, *t);
}

// With no rows, each window still appears, with zero totals.
TEST_P(StatsQueryTest, TrafficTotalsOfAnEmptyTable) {
  Result<Object> t = stats_->GetTrafficTotals.Execute();
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(httpx::Encode(Value(*t), httpx::PlainEscaping),
            "{\"today\":{\"ingress_bytes\":0,\"egress_bytes\":0},"
            "\"last_24h\":{\"ingress_bytes\":0,\"egress_bytes\":0},"
            "\"last_7d\":{\"ingress_bytes\":0,\"egress_bytes\":0}}");
}

}  // namespace
}  // namespace vekplane::modules::stats
