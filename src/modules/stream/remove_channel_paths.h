#ifndef VEKPLANE_MODULES_STREAM_REMOVE_CHANNEL_PATHS_H_
#define VEKPLANE_MODULES_STREAM_REMOVE_CHANNEL_PATHS_H_

// RemoveChannelPathsAction deletes every MediaMTX path of one channel (its
// ingest path, the ingest path's suffixed paths and its probe path),
// whatever the channel's state. The caller passes the channel as stored
// before a slug change or a deletion, so the paths of the old slug go.
//
// Thread-safe: runs under the module's sync lock.

#include "base/error.h"
#include "models/channel.h"

namespace vekplane::modules::stream {

class Module;

class RemoveChannelPathsAction {
 public:
  explicit RemoveChannelPathsAction(Module* m) : m_(m) {}

  // The first failing listing or deletion is returned at once.
  Error Execute(const models::Channel& channel) const;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::stream

#endif  // VEKPLANE_MODULES_STREAM_REMOVE_CHANNEL_PATHS_H_
