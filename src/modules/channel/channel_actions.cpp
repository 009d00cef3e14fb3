/*
 * Runs the channel writes against the app's query handle and passes each write's error through
 * Catalogue.AfterWrite. Once a write has committed, the channel is read again. Its MediaMTX paths
 * are then reconciled through the stream module, and an event is recorded through the events
 * module. The results of reconciliation and of recording are dropped, so only the write itself can
 * fail a call.
 */
#include "modules/channel/channel_actions.h"

#include <string>
#include <utility>

#include "base/value.h"
#include "enums/enums.h"
#include "modules/channel/after_write.h"
#include "modules/channel/module.h"
#include "modules/event/module.h"
#include "modules/stream/module.h"
#include "support/random.h"

namespace vekplane::modules::channel {

Result<models::Channel> CreateChannelAction::Execute(const CreateChannelData& data) const {
  models::Channel created;
  VEK_RETURN_IF_ERROR(m_->App->Catalogue.AfterWrite(m_->App->Q.Transaction([&](models::Q tx) -> Error {
    models::Attrs attrs = data.ToAttrs();
    VEK_TRY(std::optional<models::Channel> row, models::CreateChannel(tx, attrs));
    // An insert that reads back no row is still an error, so the transaction rolls back.
    if (!row) return Error("channel missing after its insert");
    // created is filled inside the lambda so that the inserted row survives as the fallback
    // result.
    created = std::move(*row);
    return models::SyncChannelProfiles(tx, created.ID, data.TranscodeProfileIDs);
  })));

  models::Channel channel = std::move(created);
  // When the re-read fails or is empty, the row stays as inserted and reconciliation is skipped;
  // the create still succeeds.
  if (Result<std::optional<models::Channel>> fresh = models::FreshChannel(m_->App->Q, channel.ID);
      fresh.ok() && fresh->has_value()) {
    channel = std::move(**fresh);
    syncPathsQuietly(*m_, channel);
  }
  (void)m_->Events->RecordEvent.Execute(enums::EventLevel::kInfo, "channel.created",
                                        "Channel " + channel.Name + " created", channel);
  return channel;
}

Result<models::Channel> UpdateChannelAction::Execute(const models::Channel& channel,
                                                     UpdateChannelData data) const {
  // This copy is taken before the write, so the old slug is still known after the update.
  const models::Channel before = channel.Replicate();
  // attrs refers into data, which is held by value, so the written columns stay available for the
  // event after the transaction.
  models::Attrs& attrs = data.ToFillable();
  VEK_RETURN_IF_ERROR(m_->App->Catalogue.AfterWrite(m_->App->Q.Transaction([&](models::Q tx) -> Error {
    // With no columns there is no UPDATE at all, so updated_at keeps its value.
    if (attrs.Len() > 0) VEK_RETURN_IF_ERROR(models::UpdateChannel(tx, before.ID, attrs));
    if (data.ProfilesSent) {
      VEK_RETURN_IF_ERROR(models::SyncChannelProfiles(tx, before.ID, data.TranscodeProfileIDs));
    }
    return Error();
  })));

  VEK_TRY(models::Channel fresh, freshOrNotFound(*m_, before.ID));
  // An unchanged slug, as with a change of name only, reconciles the paths in place.
  if (fresh.Slug == before.Slug) {
    syncPathsQuietly(*m_, fresh);
  } else if (!m_->Stream->RemoveChannelPaths.Execute(before)) {
    // The new slug's paths are added only once the old ones are gone;
    // otherwise both would run the same source.
    syncPathsQuietly(*m_, fresh);
  }

  // changes holds each column name from attrs, in attrs' order.
  List changes;
  for (const std::string& column : attrs.cols()) changes.emplace_back(column);
  (void)m_->Events->RecordEvent.Execute(enums::EventLevel::kInfo, "channel.updated",
                                        "Channel " + fresh.Name + " updated", fresh,
                                        Obj({"changes", Value(std::move(changes))}));
  return fresh;
}

Error DeleteChannelAction::Execute(const models::Channel& channel) const {
  VEK_RETURN_IF_ERROR(
      m_->App->Catalogue.AfterWrite(m_->App->Q.Exec("DELETE FROM channels WHERE id = ?", {channel.ID}).error()));
  (void)m_->Stream->RemoveChannelPaths.Execute(channel);
  // The row is gone, so the event names the channel in its data only.
  (void)m_->Events->RecordEvent.Execute(
      enums::EventLevel::kInfo, "channel.deleted", "Channel " + channel.Name + " deleted",
      std::nullopt,
      Obj({"channel", Obj({"id", channel.ID, "name", channel.Name, "slug", channel.Slug})}));
  return Error();
}

Result<std::optional<models::Channel>> RegenerateStreamKeyAction::Execute(
    const models::Channel& channel) const {
  models::Attrs attrs;
  // A single-column update runs without a transaction.
  attrs.Set("stream_key", support::Random(kStreamKeyLength));
  VEK_RETURN_IF_ERROR(m_->App->Catalogue.AfterWrite(models::UpdateChannel(m_->App->Q, channel.ID, attrs)));
  // Read again on the pool; this gives none if the channel was deleted between the update and the
  // read.
  return models::FreshChannel(m_->App->Q, channel.ID);
}

}  // namespace vekplane::modules::channel
