/*
 * Implements the transcode-profile use cases against the App's query handle Q and its Catalogue,
 * and against the stream module's SyncChannelPaths. Writes go through Catalogue.AfterWrite. Update
 * and delete then walk the profile's channels and re-sync each one, stopping at the first failure
 * without reporting it. Update reads the channels after its write; delete reads them before its
 * transaction, because that transaction detaches the links.
 */
#include "modules/transcodeprofile/actions.h"

#include <span>
#include <vector>

#include "httpx/errors.h"
#include "models/channel.h"
#include "modules/stream/module.h"
#include "modules/transcodeprofile/module.h"

namespace vekplane::modules::transcodeprofile {

Result<std::optional<models::TranscodeProfile>> CreateTranscodeProfileAction::Execute(
    const CreateTranscodeProfileData& data) const {
  models::Attrs attrs = data.ToAttrs();
  return m_->App->Catalogue.AfterWrite(models::CreateTranscodeProfile(m_->App->Q, attrs));
}

Result<std::optional<models::TranscodeProfile>> UpdateTranscodeProfileAction::Execute(
    const models::TranscodeProfile& profile, const UpdateTranscodeProfileData& data) const {
  const models::Q& q = m_->App->Q;
  models::Attrs attrs = data.ToFillable();
  VEK_RETURN_IF_ERROR(m_->App->Catalogue.AfterWrite(models::UpdateTranscodeProfile(q, profile.ID, attrs)));

  // Even with nothing written the channels are re-synced: that is how an
  // operator repairs paths a failed earlier sync left behind.
  if (Result<std::vector<models::Channel>> channels = models::ChannelsOfProfile(q, profile.ID);
      channels.ok() && !models::LoadTranscodeProfiles(q, std::span(*channels))) {
    // Channels are synced only when both the channel list and their profiles load; if either fails
    // to load, the re-sync is skipped and the profile is still returned.
    for (const models::Channel& c : *channels) {
      if (!m_->Stream->SyncChannelPaths.Execute(c).ok()) break;
    }
  }
  return models::FindTranscodeProfilePlain(q, profile.ID);
}

Error DeleteTranscodeProfileAction::Execute(const models::TranscodeProfile& profile) const {
  const models::Q& q = m_->App->Q;
  VEK_TRY(std::vector<models::Channel> channels, models::ChannelsOfProfile(q, profile.ID));
  // Detaching the links and deleting the row share one transaction, so a failure in either leaves
  // both in place.
  VEK_RETURN_IF_ERROR(m_->App->Catalogue.AfterWrite(q.Transaction([&](models::Q tx) -> Error {
    VEK_RETURN_IF_ERROR(models::DetachTranscodeProfileChannels(tx, profile.ID));
    return models::ForceDeleteTranscodeProfile(tx, profile.ID);
  })));
  for (const models::Channel& c : channels) {
    // Each channel is read again after the commit, so the sync sees it without the deleted
    // profile; a channel that is gone or unreadable ends the loop.
    Result<std::optional<models::Channel>> fresh = models::FreshChannel(q, c.ID);
    if (!fresh.ok() || !fresh->has_value()) break;
    if (!m_->Stream->SyncChannelPaths.Execute(**fresh).ok()) break;
  }
  return Error();
}

Result<models::TranscodeProfile> FindTranscodeProfileByIdQuery::Execute(int64_t id) const {
  VEK_TRY(std::optional<models::TranscodeProfile> p, models::FindTranscodeProfile(m_->App->Q, id));
  if (!p) return httpx::Abort(404, "Transcode profile not found");
  return *p;
}

Result<models::Page<models::TranscodeProfile>> ListTranscodeProfilesQuery::Execute(
    const TranscodeProfileListData& data) const {
  return models::ListTranscodeProfiles(m_->App->Q, data.Search, data.Page, data.PerPage);
}

}  // namespace vekplane::modules::transcodeprofile
