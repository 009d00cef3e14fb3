/*
 * Folds stored stats samples into fixed-length time buckets and builds the history JSON for the
 * charts. StatsHistoryDataFromAdmin turns request input into the parameters. Execute clamps the
 * hours, reads the samples from now minus the window, and hands them to historyObject.
 * historyObject places each sample in a bucket by its offset from the window start, then asks each
 * bucket for its point. Buckets keep raw sums and maxima, which become rounded means only when the
 * point is built.
 */
#include "modules/stats/get_stats_history.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "clock/clock.h"
#include "httpx/input.h"
#include "httpx/json.h"
#include "models/stats_sample.h"
#include "modules/stats/module.h"

namespace vekplane::modules::stats {
namespace {

constexpr int64_t kMinHours = 1, kMaxHours = 168;
constexpr int64_t kMinBuckets = 6, kMaxBuckets = 120;
constexpr int64_t kMinBucketSeconds = 15;

// Adds with saturation. When a + b overflows, the sign of b tells the direction, so INT64_MAX plus
// 1 stays INT64_MAX and byte totals cap rather than wrap.
int64_t addSat(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

// Halves away from zero, held within the 64-bit range.
int64_t roundMean(double sum, int64_t n) {
  // n must be positive; every caller checks n > 0 first. A non-finite quotient gives 0. The bounds
  // are compared as doubles because casting a double at or beyond 2^63 to int64_t is undefined.
  double r = std::round(sum / static_cast<double>(n));
  if (!std::isfinite(r)) return 0;
  if (r >= 9223372036854775807.0) return INT64_MAX;
  if (r <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(r);
}

struct bucket {
  int64_t n = 0;
  double viewers = 0;  // sums kept as doubles: only their means are shown
  int64_t viewersMax = 0;
  double ingressKbps = 0;
  double egressKbps = 0;
  int64_t online = 0;
  int64_t ingressBytes = 0;
  int64_t egressBytes = 0;
  double cpu = 0;

  void Add(const models::StatsSample& s) {
    // While n is still 0, the first sample sets both maxima outright, so a bucket's maximum comes
    // only from its own samples and not from the field's initial 0.
    viewersMax = n == 0 ? s.Viewers : std::max(viewersMax, s.Viewers);
    online = n == 0 ? s.ChannelsOnline : std::max(online, s.ChannelsOnline);
    ++n;
    viewers += static_cast<double>(s.Viewers);
    ingressKbps += static_cast<double>(s.IngressKbps);
    egressKbps += static_cast<double>(s.EgressKbps);
    ingressBytes = addSat(ingressBytes, s.IngressBytes);
    egressBytes = addSat(egressBytes, s.EgressBytes);
    // A sample without a CPU figure adds nothing here but still raises n. So one sample at 10.0
    // and one without a figure give a mean of 5.0.
    if (s.CpuPercent) cpu += *s.CpuPercent;
  }

  Object Point(Time at) const {
    Value cpuPercent;  // null for an empty bucket
    // Rounds to one decimal by scaling. A sum of 12.5 over 2 samples is 6.25; times 10 is 62.5,
    // which rounds to 63, and divided back gives 6.3.
    if (n > 0) cpuPercent = std::round(cpu / static_cast<double>(n) * 10) / 10;
    return Obj({"at", httpx::ISO8601(at), "samples", n, "viewers", n > 0 ? roundMean(viewers, n) : 0,
                "viewers_max", viewersMax, "ingress_kbps", n > 0 ? roundMean(ingressKbps, n) : 0,
                "egress_kbps", n > 0 ? roundMean(egressKbps, n) : 0, "ingress_bytes", ingressBytes,
                "egress_bytes", egressBytes, "channels_online", online, "cpu_percent",
                std::move(cpuPercent)});
  }
};

}  // namespace

StatsHistoryData StatsHistoryDataFromAdmin(const httpx::Validated& v) {
  StatsHistoryData d;
  d.Hours = std::clamp<int64_t>(v.IntOr("hours", 24), kMinHours, kMaxHours);
  d.Buckets = std::clamp<int64_t>(v.IntOr("buckets", d.Hours == 1 ? 60 : 48), kMinBuckets, kMaxBuckets);
  if (v.IsSet("channel_id")) d.ChannelID = v.Int("channel_id");
  return d;
}

Object historyObject(const std::vector<models::StatsSample>& samples, Time now, int64_t hours,
                     int64_t buckets) {
  hours = std::clamp<int64_t>(hours, kMinHours, kMaxHours);
  buckets = std::clamp<int64_t>(buckets, kMinBuckets, kMaxBuckets);
  const Time from = now.AddSeconds(-hours * 3600);
  // Whole seconds per bucket, floored: 24 h in 48 buckets is 1800 s, and 1 h in 120 buckets is 30
  // s. With 1 h in 7 buckets the length is 514 s, so 7 x 514 = 3598 and the last 2 seconds of the
  // window fall past the last bucket's end.
  const int64_t length = std::max<int64_t>(kMinBucketSeconds, hours * 3600 / buckets);
  std::vector<bucket> acc(static_cast<size_t>(buckets));
  for (const models::StatsSample& s : samples) {
    int64_t offset = s.SampledAt.Unix() - from.Unix();
    // Samples before from go to bucket 0, and offsets past the last bucket (the floored remainder,
    // or a sample at now) go to the last one. With 1800 s buckets, offset 1799 is bucket 0, 1800
    // is bucket 1, and 86400 is bucket 47.
    int64_t index = offset < 0 ? 0 : std::min(offset / length, buckets - 1);
    acc[static_cast<size_t>(index)].Add(s);
  }
  List points;
  points.reserve(acc.size());
  for (size_t i = 0; i < acc.size(); ++i) {
    // Each point is labelled with its bucket's start, from plus i x length, so point 0 is at from
    // even when it also holds earlier samples.
    points.emplace_back(acc[i].Point(from.AddSeconds(length * static_cast<int64_t>(i))));
  }
  return Obj({"from", httpx::ISO8601(from), "to", httpx::ISO8601(now), "bucket_seconds", length, "points",
              std::move(points)});
}

Result<Object> GetStatsHistoryQuery::Execute(const StatsHistoryData& data) const {
  const Time now = clock::Now();
  // Clamped here as well so that the database lower bound is the same instant historyObject
  // derives as from for this now.
  const int64_t hours = std::clamp<int64_t>(data.Hours, kMinHours, kMaxHours);
  VEK_TRY(std::vector<models::StatsSample> samples,
          models::StatsSamplesSince(m_->App->Q, data.ChannelID, now.AddSeconds(-hours * 3600)));
  return historyObject(samples, now, hours, data.Buckets);
}

}  // namespace vekplane::modules::stats
