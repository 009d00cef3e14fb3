// The integration key and webhook endpoint handlers of the admin API, and
// the integration API's "me", which lets any valid key describe itself.

#include <string>

#include "http/controllers/controllers.h"
#include "http/controllers/conventions.h"
#include "http/requests/built.h"
#include "http/requests/system.h"
#include "httpx/errors.h"
#include "httpx/validated.h"
#include "kernel/kernel.h"
#include "models/integration.h"
#include "modules/integration/module.h"

namespace vekplane::http::controllers {

namespace integration = modules::integration;

namespace {

// Returns a pointer into the request state's user, or null when the request carries no user. The
// pointer is only valid while c's state lives, so it must not outlast the request.
const models::User* Actor(const web::Ctx& c) {
  const std::optional<models::User>& u = c.State().User;
  return u ? &*u : nullptr;
}

// {name: {key: label, ...}} from one of the integration tables, in order.
Object TableObject(std::string_view name, const std::vector<models::KeyLabel>& table) {
  // Labels are set in table order; with name "scopes" and one row {Key "a", Label "A"} the result
  // is {"scopes":{"a":"A"}}.
  Object labels;
  for (const models::KeyLabel& row : table) labels.Set(row.Key, std::string(row.Label));
  Object o;
  o.Set(name, std::move(labels));
  return o;
}

// Used when a create or update call succeeds but gives back an empty optional, which is answered
// as the family's 404.
Error KeyNotFound() { return httpx::NewHTTPError(404, "Integration key not found"); }
Error EndpointNotFound() { return httpx::NewHTTPError(404, "Webhook endpoint not found"); }

}  // namespace

// ---- integration keys ----

Error Controllers::IntegrationKeyIndex(web::Ctx& c) const {
  // Keys and webhooks validate their list query with the same IndexIntegration rules.
  VEK_TRY(httpx::Validated v, c.Validate(requests::IndexIntegration()));
  models::Page<models::IntegrationKey> page;
  // The page is filled through the pointer; the call's return carries only the error, which stops
  // the handler before anything is rendered.
  VEK_RETURN_IF_ERROR(K->Integration->ListIntegrationKeys.Execute(
      integration::IntegrationKeyListDataFromAdmin(v, c.Page()), true, &page));
  // me may be null; it is passed unchanged to every rendered key.
  const models::User* me = Actor(c);
  // The table of all known scopes goes to collection together with the page of keys.
  return collection(
      c, page, [this, me](const models::IntegrationKey& k) { return Res.IntegrationKey(k, me); },
      TableObject("scopes", models::IntegrationScopes()));
}

Error Controllers::IntegrationKeyStore(web::Ctx& c) const {
  VEK_TRY(httpx::Validated v, c.Validate(requests::StoreIntegrationKey()));
  const models::User* me = Actor(c);
  // Validation has already run, so a malformed body answers its field errors before a missing user
  // answers 401; the user is needed because the creation data is built from *me.
  if (me == nullptr) return httpx::ErrUnauthenticated();
  VEK_TRY(std::optional<models::IntegrationKey> key,
          K->Integration->CreateIntegrationKey.Execute(
              integration::CreateIntegrationKeyDataFromAdmin(v, *me)));
  if (!key) return KeyNotFound();
  // Unlike the catalogue families, the new key is returned in the body under "key".
  messageWith(c, 201, "Integration key created successfully", Obj({"key", Res.IntegrationKey(*key, me)}));
  return Error();
}

Error Controllers::IntegrationKeyUpdate(web::Ctx& c) const {
  // Finding the key comes first, so an unknown id answers 404 whatever the body holds.
  VEK_TRY(models::IntegrationKey key, K->Integration->FindIntegrationKeyByID.Execute(c.ParamInt64("id")));
  VEK_TRY(httpx::Validated v, c.Validate(requests::UpdateIntegrationKey()));
  VEK_TRY(std::optional<models::IntegrationKey> updated,
          K->Integration->UpdateIntegrationKey.Execute(
              key, integration::UpdateIntegrationKeyDataFromAdmin(v)));
  if (!updated) return KeyNotFound();
  c.Message(200, "Integration key updated successfully");
  return Error();
}

Error Controllers::IntegrationKeyDestroy(web::Ctx& c) const {
  VEK_TRY(models::IntegrationKey key, K->Integration->FindIntegrationKeyByID.Execute(c.ParamInt64("id")));
  VEK_RETURN_IF_ERROR(K->Integration->DeleteIntegrationKey.Execute(key));
  // Deletion is reported as a revocation; the tests show a deleted key then answering 401 on the
  // integration API.
  c.Message(200, "Integration key revoked successfully");
  return Error();
}

// ---- webhook endpoints ----

Error Controllers::WebhookIndex(web::Ctx& c) const {
  VEK_TRY(httpx::Validated v, c.Validate(requests::IndexIntegration()));
  models::Page<models::WebhookEndpoint> page;
  // Webhook lists reuse the integration key list builder over the same validated query.
  VEK_RETURN_IF_ERROR(K->Integration->ListWebhookEndpoints.Execute(
      integration::IntegrationKeyListDataFromAdmin(v, c.Page()), true, &page));
  const models::User* me = Actor(c);
  return collection(
      c, page, [this, me](const models::WebhookEndpoint& w) { return Res.WebhookEndpoint(w, me); },
      TableObject("events", models::WebhookEventTypes()));
}

Error Controllers::WebhookStore(web::Ctx& c) const {
  // As with keys, the body is validated before the user check, so 422 wins over 401.
  VEK_TRY(httpx::Validated v, c.Validate(requests::StoreWebhook()));
  const models::User* me = Actor(c);
  if (me == nullptr) return httpx::ErrUnauthenticated();
  VEK_TRY(std::optional<models::WebhookEndpoint> endpoint,
          K->Integration->CreateWebhookEndpoint.Execute(
              integration::CreateWebhookEndpointDataFromAdmin(v, *me)));
  if (!endpoint) return EndpointNotFound();
  messageWith(c, 201, "Webhook created successfully", Obj({"webhook", Res.WebhookEndpoint(*endpoint, me)}));
  return Error();
}

Error Controllers::WebhookUpdate(web::Ctx& c) const {
  VEK_TRY(models::WebhookEndpoint endpoint,
          K->Integration->FindWebhookEndpointByID.Execute(c.ParamInt64("id")));
  VEK_TRY(httpx::Validated v, c.Validate(requests::UpdateWebhook()));
  VEK_TRY(std::optional<models::WebhookEndpoint> updated,
          K->Integration->UpdateWebhookEndpoint.Execute(
              endpoint, integration::UpdateWebhookEndpointDataFromAdmin(v)));
  if (!updated) return EndpointNotFound();
  c.Message(200, "Webhook updated successfully");
  return Error();
}

Error Controllers::WebhookDestroy(web::Ctx& c) const {
  VEK_TRY(models::WebhookEndpoint endpoint,
          K->Integration->FindWebhookEndpointByID.Execute(c.ParamInt64("id")));
  VEK_RETURN_IF_ERROR(K->Integration->DeleteWebhookEndpoint.Execute(endpoint));
  c.Message(200, "Webhook deleted successfully");
  return Error();
}

Error Controllers::WebhookRotateSecret(web::Ctx& c) const {
  VEK_TRY(models::WebhookEndpoint endpoint,
          K->Integration->FindWebhookEndpointByID.Execute(c.ParamInt64("id")));
  VEK_TRY(models::WebhookEndpoint rotated, K->Integration->RotateWebhookSecret.Execute(endpoint));
  // The rotated endpoint is rendered for Actor(c), which may be null.
  messageWith(c, 200, "Webhook secret rotated", Obj({"webhook", Res.WebhookEndpoint(rotated, Actor(c))}));
  return Error();
}

Error Controllers::WebhookTest(web::Ctx& c) const {
  VEK_TRY(models::WebhookEndpoint endpoint,
          K->Integration->FindWebhookEndpointByID.Execute(c.ParamInt64("id")));
  VEK_TRY(std::optional<models::WebhookEndpoint> after,
          K->Integration->TestWebhookEndpoint.Execute(endpoint));
  // An empty result is answered like an unknown endpoint.
  if (!after) return EndpointNotFound();
  // The answer is the outcome recorded on the endpoint: an inactive one
  // reports its last real delivery, whatever this call did.
  if (after->LastError && !after->LastError->empty()) {
    // An empty error string counts as no error, so only a non-empty LastError answers through
    // deliveryFailed.
    return deliveryFailed(*after->LastError);
  }
  // A recorded 204 gives "Test delivered (HTTP 204)"; with no recorded status the message reads
  // "Test delivered (HTTP )".
  std::string status = after->LastStatus ? std::to_string(*after->LastStatus) : std::string();
  c.Message(200, "Test delivered (HTTP " + status + ")");
  return Error();
}

// ---- integration API ----

Error Controllers::IntegrationMe(web::Ctx& c) const {
  const std::optional<models::IntegrationKey>& key = c.State().IntegrationKey;
  // Only requests whose state holds an integration key get an answer; anything else answers 401.
  if (!key) return httpx::ErrUnauthenticated();
  c.JSON(200, Res.IntegrationMe(*key));
  return Error();
}

}  // namespace vekplane::http::controllers
