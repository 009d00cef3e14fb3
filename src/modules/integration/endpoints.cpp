/*
 * Turns the admin API's validated input into webhook endpoint records, then carries out create,
 * update, delete, secret rotation, find-by-id and list through the models layer on `m_->App->Q`.
 * Each builder fills a Data struct. Each action maps that struct to `models::Attrs` and calls one
 * models function. Create and rotate both draw a fresh value from `NewWebhookSecret` and put the
 * clear value on the returned record in `PlainSecret`, which records read back from the database
 * do not carry. Listing reuses the integration-key list input and filter types.
 */
#include "modules/integration/endpoints.h"

#include <utility>

#include "httpx/errors.h"
#include "models/attrs.h"
#include "modules/integration/module.h"
#include "support/random.h"

namespace vekplane::modules::integration {

std::string NewWebhookSecret() {
  // Create and rotation both call this, so every secret has the same shape: 6 prefix characters
  // plus 40 random ones.
  return std::string(kSecretPrefix) + support::Random(kSecretRandomLength);
}

CreateWebhookEndpointData CreateWebhookEndpointDataFromAdmin(const httpx::Validated& v,
                                                             const models::User& user) {
  CreateWebhookEndpointData d;
  d.Name = v.Trimmed("name");
  d.URL = v.Trimmed("url");
  d.Events = v.UniqueStrings("events");
  d.CreatedBy = user.ID;
  return d;
}

UpdateWebhookEndpointData UpdateWebhookEndpointDataFromAdmin(const httpx::Validated& v) {
  UpdateWebhookEndpointData d;
  // `Has` decides presence, so an omitted key leaves the optional empty and the update action
  // skips that column. A key that is present is written even when it trims to an empty string.
  if (v.Has("name")) d.Name = v.Trimmed("name");
  if (v.Has("url")) d.URL = v.Trimmed("url");
  if (v.Has("events")) d.Events = v.UniqueStrings("events");
  if (v.Has("is_active")) d.IsActive = v.Bool("is_active");
  return d;
}

Result<std::optional<models::WebhookEndpoint>> CreateWebhookEndpointAction::Execute(
    const CreateWebhookEndpointData& data) const {
  // The secret is generated once, so the value handed to the insert and the value returned to the
  // caller are the same string.
  const std::string secret = NewWebhookSecret();
  models::Attrs a;
  a.Set("name", data.Name)
      .Set("url", data.URL)
      .Set("secret", secret)
      .Set("events", models::EncodeJSONStrings(data.Events))
      .Set("is_active", true)
      .Set("created_by", data.CreatedBy);
  // An insert error returns here. A successful insert can still yield an empty optional, which is
  // passed on unchanged.
  VEK_TRY(std::optional<models::WebhookEndpoint> e, models::CreateWebhookEndpoint(m_->App->Q, a));
  // Only this returned copy holds the clear secret. Later finds do not fill `PlainSecret`, so the
  // caller must show it now.
  if (e) e->PlainSecret = secret;
  return e;
}

Result<std::optional<models::WebhookEndpoint>> UpdateWebhookEndpointAction::Execute(
    const models::WebhookEndpoint& endpoint, const UpdateWebhookEndpointData& data) const {
  models::Attrs a;
  if (data.Name) a.Set("name", *data.Name);
  if (data.URL) a.Set("url", *data.URL);
  if (data.Events) a.Set("events", models::EncodeJSONStrings(*data.Events));
  if (data.IsActive) a.Set("is_active", *data.IsActive);
  // Skipping the write when no field is set avoids an UPDATE with no columns. The row is re-read
  // either way, so the caller always gets the stored state.
  if (a.Len() > 0) VEK_RETURN_IF_ERROR(models::UpdateWebhookEndpoint(m_->App->Q, endpoint.ID, a));
  return models::FindWebhookEndpoint(m_->App->Q, endpoint.ID);
}

Error DeleteWebhookEndpointAction::Execute(const models::WebhookEndpoint& endpoint) const {
  return models::SoftDeleteWebhookEndpoint(m_->App->Q, endpoint.ID);
}

Result<models::WebhookEndpoint> RotateWebhookSecretAction::Execute(
    const models::WebhookEndpoint& endpoint) const {
  const std::string secret = NewWebhookSecret();
  models::Attrs a;
  a.Set("secret", secret);
  VEK_RETURN_IF_ERROR(models::UpdateWebhookEndpoint(m_->App->Q, endpoint.ID, a));
  // The result is built from the caller's copy rather than re-read. Changes other writers made
  // since that copy was read are therefore not reflected; only the secret fields are replaced.
  models::WebhookEndpoint out = endpoint;
  out.Secret = secret;
  out.PlainSecret = secret;
  // The secret was generated just now, so the record's secret is known and readable regardless of
  // what flag it carried before.
  out.SecretUndecryptable = false;
  return out;
}

Result<models::WebhookEndpoint> FindWebhookEndpointByIdQuery::Execute(int64_t id) const {
  VEK_TRY(std::optional<models::WebhookEndpoint> e, models::FindWebhookEndpoint(m_->App->Q, id));
  // A missing or deleted row becomes an HTTP 404 error instead of an empty optional.
  if (!e) return httpx::NewHTTPError(404, "Webhook endpoint not found");
  return std::move(*e);
}

Error ListWebhookEndpointsQuery::Execute(const IntegrationKeyListData& data, bool withCreators,
                                         models::Page<models::WebhookEndpoint>* out) const {
  models::IntegrationKeyFilters f{data.Search, data.IsActive};
  // A list error returns before any creator loading. On success, `*out` holds the page.
  VEK_TRY(*out, models::ListWebhookEndpoints(m_->App->Q, f, data.Page, data.PerPage));
  if (!withCreators) return Error();
  // Creators are loaded in place into the items already in `out`.
  return models::LoadWebhookCreators(m_->App->Q, out->Items);
}

}  // namespace vekplane::modules::integration
