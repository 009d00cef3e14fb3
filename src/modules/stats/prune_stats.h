#ifndef VEKPLANE_MODULES_STATS_PRUNE_STATS_H_
#define VEKPLANE_MODULES_STATS_PRUNE_STATS_H_

// PruneStatsAction deletes the samples older than STREAM_STATS_KEEP_DAYS
// days (channel and global rows alike), then the events older than
// STREAM_EVENTS_KEEP_DAYS days; the stats:prune command runs it at
// midnight. Each statement runs on the pool on its own. Holds only a
// pointer to its Module; any thread.

#include "base/error.h"

namespace vekplane::modules::stats {

class Module;

class PruneStatsAction {
 public:
  explicit PruneStatsAction(Module* m) : m_(m) {}

  // A failing sample deletion is returned and the events are left for the
  // next run; then the event deletion's error.
  Error Execute() const;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::stats

#endif  // VEKPLANE_MODULES_STATS_PRUNE_STATS_H_
