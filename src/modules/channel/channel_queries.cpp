/*
 * Runs the channel reads against the application's query handle. A lookup by id turns a missing
 * channel into an HTTP 404 abort. A lookup by slug returns an empty optional for a missing channel
 * and loads the found one's transcode profiles. The paged list copies the list input into model
 * filters and can load profiles for the whole page. Errors from the model calls pass up unchanged.
 */
#include "modules/channel/channel_queries.h"

#include <span>
#include <utility>

#include "httpx/errors.h"
#include "modules/channel/module.h"

namespace vekplane::modules::channel {

Result<models::Channel> FindChannelByIdQuery::Execute(int64_t id) const {
  VEK_TRY(std::optional<models::Channel> c, models::FreshChannel(m_->App->Q, id));
  if (!c) return httpx::Abort(404, "Channel not found");
  return std::move(*c);
}

Result<std::optional<models::Channel>> FindChannelBySlugQuery::Execute(std::string_view slug) const {
  VEK_TRY(std::optional<models::Channel> c, models::FindChannelBySlug(m_->App->Q, slug));
  if (!c) return std::optional<models::Channel>();
  // A one-element span over the found channel lets the batch profile loader fill it in place.
  VEK_RETURN_IF_ERROR(models::LoadTranscodeProfiles(m_->App->Q, std::span(&*c, 1)));
  return c;
}

Result<models::Page<models::Channel>> ListChannelsQuery::Execute(const ChannelListData& data,
                                                                 bool withProfiles) const {
  models::ChannelFilters f;
  f.Enabled = data.IsEnabled;
  f.SourceType = data.SourceType;
  f.Group = data.Group;
  f.Search = data.Search;
  VEK_TRY(models::Page<models::Channel> page,
          models::ListChannels(m_->App->Q, f, data.Page, data.PerPage));
  if (withProfiles) VEK_RETURN_IF_ERROR(models::LoadTranscodeProfiles(m_->App->Q, page.Items));
  return page;
}

}  // namespace vekplane::modules::channel
