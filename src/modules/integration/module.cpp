/*
 * Builds the integration Module: the constructor hands each use-case member a pointer back to this
 * module, and New returns the module as an owned pointer.
 */
#include "modules/integration/module.h"

#include <utility>

namespace vekplane::modules::integration {

Module::Module(app::App* app)
    : App(app),
      CreateIntegrationKey(this),
      UpdateIntegrationKey(this),
      DeleteIntegrationKey(this),
      TouchIntegrationKey(this),
      CreateWebhookEndpoint(this),
      UpdateWebhookEndpoint(this),
      DeleteWebhookEndpoint(this),
      RotateWebhookSecret(this),
      TestWebhookEndpoint(this),
      DispatchWebhooks(this),
      FindIntegrationKeyByID(this),
      FindIntegrationKeyByToken(this),
      FindWebhookEndpointByID(this),
      ListIntegrationKeys(this),
      ListWebhookEndpoints(this) {}

// The envelope is moved into the job, so the caller's copy is consumed.
DeliverWebhookJob Module::NewDeliverWebhookJob(int64_t endpointID, Object envelope) {
  return DeliverWebhookJob(this, endpointID, std::move(envelope));
}

std::unique_ptr<Module> New(app::App* app) { return std::make_unique<Module>(app); }

}  // namespace vekplane::modules::integration
