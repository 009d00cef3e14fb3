#ifndef VEKPLANE_MODULES_STATS_RECORD_STATS_SAMPLE_H_
#define VEKPLANE_MODULES_STATS_RECORD_STATS_SAMPLE_H_

// RecordStatsSampleAction is one sampling tick (the stream:sample command,
// every quarter minute): from the media-server snapshot and the host
// resources it stores one `stats_samples` row per enabled channel and one
// global row, all in one transaction; records "channel.online" and
// "channel.offline" events (with Telegram alerts) for the channels whose
// online state changed since the last reachable tick; and runs the
// failover evaluation. A channel row holds the viewer path's online flag,
// its viewers (tracked sessions and readers of the viewer path, plus the
// tracked sessions of each rendition path), the ingest path's inbound and
// the viewer path's outbound rate. The global row sums the channel rows and
// carries the server's rates, the traffic since the last reachable tick and
// the host's CPU and memory figures.
//
// State between ticks lives in the cache (values kept as JSON):
//   "stream:traffic:last"  {"ingress", "egress"}  the counters of the last
//                          reachable tick, 1 h
//   "stream:online-map"    {"<channel id>": bool} the online flags of the
//                          enabled channels at the last reachable tick, 24 h
//
// Events, alerts, failover switches and the cache entries are written
// before the transaction, so they stay when the rows cannot be stored.
// Holds only a pointer to its Module; runs in the caller's task. Two ticks
// run at once may both record the same transition.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/value.h"
#include "models/channel.h"
#include "models/stats_sample.h"

namespace vekplane::modules::stats {

class Module;

class RecordStatsSampleAction {
 public:
  explicit RecordStatsSampleAction(Module* m) : m_(m) {}

  // The global sample as stored. None, and no error, when MediaMTX is
  // unreachable: then nothing is stored or recorded and the cache entries
  // stay as they were. Errors: the status query's, reading the channels or
  // their profiles (before anything is written), and storing the rows (the
  // transaction is rolled back).
  Result<std::optional<models::StatsSample>> Execute() const;

 private:
  // The bytes moved since the counters of the last reachable tick (the
  // current counter itself where it went backwards: MediaMTX restarted);
  // 0 and 0 without them. Stores the current counters in every case.
  std::pair<int64_t, int64_t> trafficDelta(int64_t ingress, int64_t egress) const;
  // Records the events and alerts of the channels whose flag differs from
  // the stored map, then stores `current`; nothing on the first tick (no
  // stored map, or an empty one).
  void recordTransitions(const std::vector<models::Channel>& channels, const Map& current) const;
  // Sends `text` when alerts_enabled, then the setting `key`, are on and
  // the notifier is configured; the outcome is ignored.
  void alert(std::string_view key, std::string_view text) const;

  Module* m_;
};

}  // namespace vekplane::modules::stats

#endif  // VEKPLANE_MODULES_STATS_RECORD_STATS_SAMPLE_H_
