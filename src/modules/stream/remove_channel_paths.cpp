/*
 * Deletes a channel's MediaMTX paths under the module's sync lock. It lists every configured path
 * and deletes each one that channelOwns matches against the channel's ingest and probe names.
 */
#include "modules/stream/remove_channel_paths.h"

#include <string>
#include <vector>

#include "modules/stream/loose.h"
#include "modules/stream/module.h"
#include "modules/stream/sync_channel_paths.h"

namespace vekplane::modules::stream {

Error RemoveChannelPathsAction::Execute(const models::Channel& channel) const {
  // The lock is held across the listing and every deletion, so a concurrent sync cannot re-add a
  // path between them.
  std::lock_guard<std::mutex> lock(m_->sync_mu_);
  const std::string ingest = channel.PathName();
  const std::string probe = channel.ProbePathName();
  VEK_TRY(std::vector<Map> listed, m_->MediaMtx->ListPathConfigs());
  for (const Map& item : listed) {
    const std::string name = str(field(item, "name"));
    if (channelOwns(name, ingest, probe)) VEK_RETURN_IF_ERROR(m_->MediaMtx->DeletePath(name));
  }
  return Error();
}

}  // namespace vekplane::modules::stream
