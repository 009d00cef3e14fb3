/*
 * Turns validated admin input into create and update data, and runs the source use cases against
 * App->Q through the models functions. A lookup that yields no row becomes an HTTP 404 error.
 */
#include "modules/epg/sources.h"

#include "httpx/errors.h"
#include "modules/epg/module.h"

namespace vekplane::modules::epg {

namespace {

// Create, update and find share this, so a missing row gives the same 404 and the same message in
// each.
Error Vanished() { return httpx::NewHTTPError(404, "EPG source not found"); }

}  // namespace

CreateEpgSourceData CreateEpgSourceDataFromAdmin(const httpx::Validated& v) {
  CreateEpgSourceData d;
  d.Name = v.String("name");
  d.URL = v.Trimmed("url");
  // When the key is absent, BoolOr leaves the source enabled.
  d.IsEnabled = v.BoolOr("is_enabled", true);
  return d;
}

UpdateEpgSourceData UpdateEpgSourceDataFromArray(const httpx::Validated& v) {
  UpdateEpgSourceData d;
  // Each field is set only when its key is present, so an absent key leaves the optional empty and
  // Update does not touch that column. For example, {"url": " x "} yields only URL.
  if (v.Has("name")) d.Name = v.String("name");
  if (v.Has("url")) d.URL = v.Trimmed("url");
  if (v.Has("is_enabled")) d.IsEnabled = v.Bool("is_enabled");
  return d;
}

Result<models::EpgSource> CreateEpgSourceAction::Execute(const CreateEpgSourceData& data) const {
  models::Attrs a;
  a.Set("name", data.Name).Set("url", data.URL).Set("is_enabled", data.IsEnabled);
  // If create reads back no row, the caller gets a 404 rather than an empty success.
  VEK_TRY(std::optional<models::EpgSource> s, models::CreateEpgSource(m_->App->Q, a));
  if (!s) return Vanished();
  return std::move(*s);
}

Result<models::EpgSource> UpdateEpgSourceAction::Execute(const models::EpgSource& source,
                                                         const UpdateEpgSourceData& data) const {
  models::Attrs a;
  if (data.Name) a.Set("name", *data.Name);
  if (data.URL) a.Set("url", *data.URL);
  if (data.IsEnabled) a.Set("is_enabled", *data.IsEnabled);
  VEK_RETURN_IF_ERROR(models::UpdateEpgSource(m_->App->Q, source.ID, a));
  // The row is read again after the write, so the caller gets the stored values. If the row is
  // gone by then, the result is a 404.
  VEK_TRY(std::optional<models::EpgSource> s, models::FindEpgSource(m_->App->Q, source.ID));
  if (!s) return Vanished();
  return std::move(*s);
}

Error DeleteEpgSourceAction::Execute(const models::EpgSource& source) const {
  // Any error from the delete is passed up unchanged.
  return models::DeleteEpgSource(m_->App->Q, source.ID);
}

Result<models::EpgSource> FindEpgSourceByIdQuery::Execute(int64_t id) const {
  VEK_TRY(std::optional<models::EpgSource> s, models::FindEpgSource(m_->App->Q, id));
  if (!s) return Vanished();
  return std::move(*s);
}

Result<std::vector<models::EpgSource>> ListEpgSourcesQuery::Execute() const {
  return models::ListEpgSources(m_->App->Q);
}

}  // namespace vekplane::modules::epg
