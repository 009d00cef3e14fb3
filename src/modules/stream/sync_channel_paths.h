#ifndef VEKPLANE_MODULES_STREAM_SYNC_CHANNEL_PATHS_H_
#define VEKPLANE_MODULES_STREAM_SYNC_CHANNEL_PATHS_H_

// SyncChannelPathsAction makes MediaMTX hold exactly the paths one channel
// needs: each desired path is added when missing, replaced when it differs
// and left alone when it matches; the channel's paths it no longer needs
// (under its current slug) are deleted. A disabled channel needs none.
//
//   VEK_TRY(SyncResult r, module->SyncChannelPaths.Execute(channel));
//
// Thread-safe: every reconciliation of the module runs under the module's
// sync lock, so two callers never race on the same paths. Call it outside
// any database transaction (it reads the catalogue while holding the lock).

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/value.h"
#include "models/channel.h"
#include "modules/stream/sync_result.h"

namespace vekplane::modules::stream {

class Module;

// MediaMTX's path configurations by path name, as one listing read them.
using PathConfigs = std::map<std::string, Map, std::less<>>;

// Whether `name` is a path of the channel whose ingest path is `ingest` and
// whose probe path is `probe`: the ingest path itself, the ingest path
// followed by "_" and a suffix, or the probe path. Slugs never hold "_", so
// "live/newsroom" is not a path of "live/news".
bool channelOwns(std::string_view name, std::string_view ingest, std::string_view probe);

class SyncChannelPathsAction {
 public:
  explicit SyncChannelPathsAction(Module* m) : m_(m) {}

  // With `preloaded` (every configuration MediaMTX holds, from one listing)
  // nothing is read from MediaMTX; without it, each desired path is read
  // and the stale ones found through a listing. The channel's transcode
  // profiles are loaded first when they are not. The result lists the
  // desired paths in the builder's order, then the deleted ones. The first
  // failure ends the call; what MediaMTX was already given stays.
  Result<SyncResult> Execute(const models::Channel& channel,
                             const PathConfigs* preloaded = nullptr) const;

 private:
  friend class SyncAllChannelsAction;

  // Execute without the sync lock (the full sync holds it already).
  Result<SyncResult> reconcile(const models::Channel& channel, const PathConfigs* preloaded) const;
  // The channel's paths that are not desired, by byte order with
  // `preloaded`, else in listing order.
  Result<std::vector<std::string>> stalePathNames(const models::Channel& channel,
                                                  const std::set<std::string, std::less<>>& desired,
                                                  const PathConfigs* preloaded) const;

  Module* m_;
};

}  // namespace vekplane::modules::stream

#endif  // VEKPLANE_MODULES_STREAM_SYNC_CHANNEL_PATHS_H_
