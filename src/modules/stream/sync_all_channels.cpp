#include "modules/stream/sync_all_channels.h"

#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "modules/stream/loose.h"
#include "modules/stream/module.h"

namespace vekplane::modules::stream {

Result<SyncResult> SyncAllChannelsAction::Execute() const {
  std::lock_guard<std::mutex> lock(m_->sync_mu_);

  VEK_TRY(std::vector<Map> listed, m_->MediaMtx->ListPathConfigs());
  PathConfigs byName;
  std::vector<std::string> names;  // distinct, first-listed order
  for (Map& item : listed) {
    std::string name = str(field(item, "name"));
    auto [it, fresh] = byName.insert_or_assign(name, std::move(item));
    if (fresh) names.push_back(std::move(name));
  }

  VEK_TRY(std::vector<models::Channel> channels, models::AllChannels(m_->App->Q));
  VEK_RETURN_IF_ERROR(models::LoadTranscodeProfiles(m_->App->Q, channels));

  SyncResult total;
  std::set<std::string, std::less<>> claimed;
  Error first;
  for (const models::Channel& channel : channels) {
    Result<SyncResult> one = m_->SyncChannelPaths.reconcile(channel, &byName);
    if (!one.ok()) {
      if (!first) first = one.error();
      // Whatever the refused channel has on MediaMTX stays as it is.
      const std::string ingest = channel.PathName();
      const std::string probe = channel.ProbePathName();
      for (const std::string& name : names) {
        if (channelOwns(name, ingest, probe)) claimed.insert(name);
      }
      continue;
    }
    total.Merge(*one);
    for (std::string& name : one->Names()) claimed.insert(std::move(name));
  }

  const std::shared_ptr<const config::Config> cfg = config::Get();
  const std::string live = cfg->Stream.MediaMtx.PathPrefix + "/";
  const std::string probe = cfg->Stream.MediaMtx.ProbePrefix + "/";
  for (const std::string& name : names) {
    if (claimed.contains(name)) continue;
    if (!name.starts_with(live) && !name.starts_with(probe)) continue;
    if (Error err = m_->MediaMtx->DeletePath(name)) {
      if (!first) first = err;
      continue;
    }
    total.Set(name, kSyncDelete);
  }
  if (first) return first;
  return total;
}

}  // namespace vekplane::modules::stream
