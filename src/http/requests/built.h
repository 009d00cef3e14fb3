#ifndef VEKPLANE_HTTP_REQUESTS_BUILT_H_
#define VEKPLANE_HTTP_REQUESTS_BUILT_H_

// The rule lists whose allowed values come from other tables of the system:
// the integration scopes, the webhook event types and the installation
// presets. Each call builds a new list from the current table, so the lists
// never fall behind the tables; a handler calls them just before validating.
// Any thread.

#include <vector>

#include "httpx/validation.h"

namespace vekplane::http::requests {

// POST /api/admin/integration_key.
std::vector<httpx::Rule> StoreIntegrationKey();

// PUT /api/admin/integration_key/{id}.
std::vector<httpx::Rule> UpdateIntegrationKey();

// POST /api/admin/webhook.
std::vector<httpx::Rule> StoreWebhook();

// PUT /api/admin/webhook/{id}.
std::vector<httpx::Rule> UpdateWebhook();

// The panel's first-run installation form (POST /install). The password is
// hashed, so it is bounded to the 72 bytes a bcrypt hash reads.
std::vector<httpx::Rule> StoreInstall();

}  // namespace vekplane::http::requests

#endif  // VEKPLANE_HTTP_REQUESTS_BUILT_H_
