#ifndef VEKPLANE_MODULES_STREAM_SYNC_ALL_CHANNELS_H_
#define VEKPLANE_MODULES_STREAM_SYNC_ALL_CHANNELS_H_

// SyncAllChannelsAction reconciles every channel of the catalogue against
// one listing of MediaMTX's path configurations, then deletes the leftover
// paths under the system's two prefixes that no channel claimed. Paths
// outside those prefixes belong to someone else and are never touched. A
// run with nothing to change costs exactly one listing.
//
// A channel that MediaMTX refuses does not hold up the rest: its error is
// kept, the other channels and the leftover clean-up go on (the refused
// channel's listed paths count as claimed, so none of them is removed), and
// the run ends with the first such error. A failure to list MediaMTX's
// paths or to read the catalogue ends the run before anything is changed.
//
// Thread-safe: holds the module's sync lock for the whole run.

#include "base/result.h"
#include "modules/stream/sync_result.h"

namespace vekplane::modules::stream {

class Module;

class SyncAllChannelsAction {
 public:
  explicit SyncAllChannelsAction(Module* m) : m_(m) {}

  Result<SyncResult> Execute() const;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::stream

#endif  // VEKPLANE_MODULES_STREAM_SYNC_ALL_CHANNELS_H_
