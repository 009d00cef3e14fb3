#ifndef VEKPLANE_MODELS_STATS_SAMPLE_H_
#define VEKPLANE_MODELS_STATS_SAMPLE_H_

// StatsSample is one row of `stats_samples`: what the sampling job measured
// at one tick, either for the whole server (a global sample, no channel) or
// for one channel. StatsSampleRow is the input of the inserts. Below them:
// the row reader and every query of the table.
//
//   Error err = q.Transaction([&](models::Q tx) -> Error {
//     VEK_RETURN_IF_ERROR(models::InsertStatsSamples(tx, channelRows));
//     return models::CreateStatsSample(tx, globalRow).error();
//   });  // a tick's samples are stored together or not at all
//
// Times are stored and compared in the storage form (UTC, whole seconds).
// Records are plain values; the queries keep no state and take no lock, and
// run through the Q they are given.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "dbx/row.h"
#include "models/models.h"

namespace vekplane::models {

struct StatsSample {
  int64_t ID = 0;
  std::optional<int64_t> ChannelID;  // absent for a global sample
  Time SampledAt;  // the zero time when the column cannot be read
  int64_t ChannelsOnline = 0;
  int64_t Viewers = 0;
  int64_t IngressKbps = 0;
  int64_t EgressKbps = 0;
  int64_t IngressBytes = 0;  // counted for this tick
  int64_t EgressBytes = 0;
  // Stored with one decimal place; absent when not measured (never 0).
  std::optional<double> CpuPercent;
  std::optional<double> MemoryPercent;
};

struct StatsSampleRow {
  std::optional<int64_t> ChannelID;  // absent for a global sample
  Time SampledAt;
  int64_t ChannelsOnline = 0;
  int64_t Viewers = 0;
  int64_t IngressKbps = 0;
  int64_t EgressKbps = 0;
  int64_t IngressBytes = 0;
  int64_t EgressBytes = 0;
  std::optional<double> CpuPercent;
  std::optional<double> MemoryPercent;
};

// Bytes moved, summed over global samples.
struct TrafficBytes {
  int64_t Ingress = 0;
  int64_t Egress = 0;
};

StatsSample statsSampleFromRow(const dbx::Row& row);
// One insert per row, in order, without row timestamps; stops at the first
// failure (earlier rows stay unless the caller's transaction rolls back). An
// empty list runs nothing.
Error InsertStatsSamples(const Q& q, std::span<const StatsSampleRow> rows);
// The same insert for one row, then the row read back (none when it cannot
// be found).
Result<std::optional<StatsSample>> CreateStatsSample(const Q& q, const StatsSampleRow& row);
// The samples taken at or after `since`, oldest first: the channel's when a
// channel id other than 0 is given, else the global ones.
Result<std::vector<StatsSample>> StatsSamplesSince(const Q& q, std::optional<int64_t> channelID,
                                                   Time since);
// The bytes of the global samples taken at or after `since` (0 and 0 when
// there are none); channel samples never count.
Result<TrafficBytes> GlobalTrafficSince(const Q& q, Time since);
// Removes every sample, global or not, taken strictly before `before`.
Error DeleteStatsSamplesBefore(const Q& q, Time before);
Result<int64_t> CountGlobalStatsSamples(const Q& q);
Result<int64_t> CountChannelStatsSamples(const Q& q, int64_t channelID);
// Every global sample, in insertion order.
Result<std::vector<StatsSample>> GlobalStatsSamples(const Q& q);

}  // namespace vekplane::models

#endif  // VEKPLANE_MODELS_STATS_SAMPLE_H_
