#include "modules/stream/sync_channel_paths.h"

#include <algorithm>
#include <optional>
#include <span>

#include "modules/stream/compare.h"
#include "modules/stream/loose.h"
#include "modules/stream/module.h"

namespace vekplane::modules::stream {

bool channelOwns(std::string_view name, std::string_view ingest, std::string_view probe) {
  if (name == ingest || name == probe) return true;
  return name.size() > ingest.size() && name.starts_with(ingest) && name[ingest.size()] == '_';
}

Result<SyncResult> SyncChannelPathsAction::Execute(const models::Channel& channel,
                                                   const PathConfigs* preloaded) const {
  std::lock_guard<std::mutex> lock(m_->sync_mu_);
  return reconcile(channel, preloaded);
}

Result<SyncResult> SyncChannelPathsAction::reconcile(const models::Channel& given,
                                                     const PathConfigs* preloaded) const {
  std::optional<models::Channel> loaded;
  if (!given.ProfilesLoaded) {
    loaded = given;
    VEK_RETURN_IF_ERROR(models::LoadTranscodeProfiles(m_->App->Q, std::span(&*loaded, 1)));
  }
  const models::Channel& channel = loaded ? *loaded : given;

  std::vector<support::NamedPathConfig> desired;
  if (channel.IsEnabled) desired = m_->Paths.Build(channel);

  SyncResult result;
  std::set<std::string, std::less<>> desiredNames;
  for (const support::NamedPathConfig& want : desired) {
    desiredNames.insert(want.Name);
    std::optional<Map> existing;
    if (preloaded != nullptr) {
      auto it = preloaded->find(want.Name);
      if (it != preloaded->end()) existing = it->second;
    } else {
      VEK_TRY(existing, m_->MediaMtx->GetPathConfig(want.Name));
    }
    if (!existing) {
      VEK_RETURN_IF_ERROR(m_->MediaMtx->AddPath(want.Name, Value(want.Config)));
      result.Set(want.Name, kSyncAdd);
    } else if (differs(*existing, want.Config)) {
      VEK_RETURN_IF_ERROR(m_->MediaMtx->ReplacePath(want.Name, Value(want.Config)));
      result.Set(want.Name, kSyncReplace);
    } else {
      result.Set(want.Name, kSyncUnchanged);
    }
  }

  VEK_TRY(std::vector<std::string> stale, stalePathNames(channel, desiredNames, preloaded));
  for (const std::string& name : stale) {
    VEK_RETURN_IF_ERROR(m_->MediaMtx->DeletePath(name));
    result.Set(name, kSyncDelete);
  }
  return result;
}

Result<std::vector<std::string>> SyncChannelPathsAction::stalePathNames(
    const models::Channel& channel, const std::set<std::string, std::less<>>& desired,
    const PathConfigs* preloaded) const {
  const std::string ingest = channel.PathName();
  const std::string probe = channel.ProbePathName();
  std::vector<std::string> stale;
  auto consider = [&](const std::string& name) {
    if (!desired.contains(name) && channelOwns(name, ingest, probe)) stale.push_back(name);
  };
  if (preloaded != nullptr) {
    // The ingest path and its suffixed paths sort together from the ingest
    // path on, so only that run of names and the probe path are looked at
    // (the full sync calls this once per channel over the whole listing).
    for (auto it = preloaded->lower_bound(ingest);
         it != preloaded->end() && std::string_view(it->first).starts_with(ingest); ++it) {
      consider(it->first);
    }
    if (preloaded->contains(probe)) consider(probe);
    std::sort(stale.begin(), stale.end());
    stale.erase(std::unique(stale.begin(), stale.end()), stale.end());
    return stale;
  }
  VEK_TRY(std::vector<Map> listed, m_->MediaMtx->ListPathConfigs());
  for (const Map& item : listed) consider(str(field(item, "name")));
  return stale;
}

}  // namespace vekplane::modules::stream
