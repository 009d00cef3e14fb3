#ifndef VEKPLANE_HTTP_REQUESTS_BUILT_H_
#define VEKPLANE_HTTP_REQUESTS_BUILT_H_

// The rule lists whose allowed values come from other tables of the system:
// the integration scopes, the webhook event types and the installation
// presets. Those tables are constant, so each list is built from them once,
// on first use. Any thread.

#include <vector>

#include "httpx/validation.h"

namespace vekplane::http::requests {

// POST /api/admin/integration_key.
const httpx::RuleList& StoreIntegrationKey();

// PUT /api/admin/integration_key/{id}.
const httpx::RuleList& UpdateIntegrationKey();

// POST /api/admin/webhook.
const httpx::RuleList& StoreWebhook();

// PUT /api/admin/webhook/{id}.
const httpx::RuleList& UpdateWebhook();

// The panel's first-run installation form (POST /install). The password is
// hashed, so it is bounded to the 72 bytes a bcrypt hash reads.
const httpx::RuleList& StoreInstall();

}  // namespace vekplane::http::requests

#endif  // VEKPLANE_HTTP_REQUESTS_BUILT_H_
