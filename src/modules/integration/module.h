#ifndef VEKPLANE_MODULES_INTEGRATION_MODULE_H_
#define VEKPLANE_MODULES_INTEGRATION_MODULE_H_

// Module is the integration domain: the use cases of integration keys
// (keys.h), webhook endpoints (endpoints.h) and signed webhook delivery
// (delivery.h), one object per use case, each holding a pointer back here.
// The kernel builds it once with New; the event module holds it to hand
// every recorded event to DispatchWebhooks.
//
//   std::unique_ptr<integration::Module> m = integration::New(app);
//   VEK_TRY(std::optional<models::IntegrationKey> key,
//           m->FindIntegrationKeyByToken.Execute(bearer));
//
// Not copyable or movable (the use cases point at it). Holds no state of
// its own beyond the App pointer: any thread.

#include <cstdint>
#include <memory>

#include "app/app.h"
#include "base/value.h"
#include "modules/integration/delivery.h"
#include "modules/integration/endpoints.h"
#include "modules/integration/keys.h"
#include "modules/integration/signer.h"

namespace vekplane::modules::integration {

class Module {
 public:
  explicit Module(app::App* app);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // A delivery job for the endpoint and envelope.
  DeliverWebhookJob NewDeliverWebhookJob(int64_t endpointID, Object envelope);

  app::App* App;
  CreateIntegrationKeyAction CreateIntegrationKey;
  UpdateIntegrationKeyAction UpdateIntegrationKey;
  DeleteIntegrationKeyAction DeleteIntegrationKey;
  TouchIntegrationKeyAction TouchIntegrationKey;
  CreateWebhookEndpointAction CreateWebhookEndpoint;
  UpdateWebhookEndpointAction UpdateWebhookEndpoint;
  DeleteWebhookEndpointAction DeleteWebhookEndpoint;
  RotateWebhookSecretAction RotateWebhookSecret;
  TestWebhookEndpointAction TestWebhookEndpoint;
  DispatchWebhooksAction DispatchWebhooks;
  FindIntegrationKeyByIdQuery FindIntegrationKeyByID;
  FindIntegrationKeyByTokenQuery FindIntegrationKeyByToken;
  FindWebhookEndpointByIdQuery FindWebhookEndpointByID;
  ListIntegrationKeysQuery ListIntegrationKeys;
  ListWebhookEndpointsQuery ListWebhookEndpoints;
  WebhookSigner Signer;
};

std::unique_ptr<Module> New(app::App* app);

}  // namespace vekplane::modules::integration

#endif  // VEKPLANE_MODULES_INTEGRATION_MODULE_H_
