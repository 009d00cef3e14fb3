#ifndef VEKPLANE_MODULES_STATS_GET_STATS_HISTORY_H_
#define VEKPLANE_MODULES_STATS_GET_STATS_HISTORY_H_

// GetStatsHistoryQuery folds the samples of the last hours (the global ones,
// or one channel's) into a fixed number of equal time buckets for the
// history charts. The answer, keys in this order:
//
//   {"from": ISO 8601, "to": ISO 8601, "bucket_seconds": L,
//    "points": [{"at", "samples", "viewers", "viewers_max", "ingress_kbps",
//                "egress_kbps", "ingress_bytes", "egress_bytes",
//                "channels_online", "cpu_percent"}, ...]}
//
// with exactly Buckets points, oldest first. Means are rounded to whole
// numbers, halves away from zero; "cpu_percent" is the sum of the CPU
// figures present divided by the number of all samples of the bucket, one
// decimal, and null for an empty bucket. Since Buckets x L may fall short
// of the window, the samples of its last seconds land in the last bucket.
//
// Holds only a pointer to its Module; any thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "base/value.h"
#include "httpx/validated.h"
#include "models/stats_sample.h"

namespace vekplane::modules::stats {

class Module;

struct StatsHistoryData {
  int64_t Hours = 24;                 // 1 to 168
  std::optional<int64_t> ChannelID;   // absent or 0: the global samples
  int64_t Buckets = 48;               // 6 to 120
};

// "hours" (default 24) held to 1..168; "buckets" (default 60 for one hour,
// else 48) held to 6..120; "channel_id" when present and not null, through
// the loose integer conversion (a text that is no number reads as 0, which
// means the global samples).
StatsHistoryData StatsHistoryDataFromAdmin(const httpx::Validated& v);

// The history object of `samples` (oldest first) over the `hours` before
// `now` in `buckets` buckets, both held to their ranges. Pure.
Object historyObject(const std::vector<models::StatsSample>& samples, Time now, int64_t hours,
                     int64_t buckets);

class GetStatsHistoryQuery {
 public:
  explicit GetStatsHistoryQuery(Module* m) : m_(m) {}

  // Hours and Buckets outside their ranges are held to them here too. A
  // database error is returned.
  Result<Object> Execute(const StatsHistoryData& data) const;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::stats

#endif  // VEKPLANE_MODULES_STATS_GET_STATS_HISTORY_H_
