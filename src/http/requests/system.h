#ifndef VEKPLANE_HTTP_REQUESTS_SYSTEM_H_
#define VEKPLANE_HTTP_REQUESTS_SYSTEM_H_

// The rule lists of sign-in, server, settings, statistics, event and
// administrator handlers, and the fifteen settings keys the settings update
// may write. A password that will be hashed is bounded to 72 bytes, all a
// bcrypt hash reads, so two passwords that differ only after that byte never
// sign in as each other.
//
// The lists are constant; any thread.

#include <string_view>
#include <vector>

#include "httpx/validation.h"

namespace vekplane::http::requests {

// POST /api/admin/auth/login and the panel's sign-in form.
const httpx::RuleList& LoginCredentials();

// POST /api/admin/server/reset.
const httpx::RuleList& ConfirmPassword();

// GET /event, both APIs.
const httpx::RuleList& IndexEvent();

// GET /api/admin/integration_key and GET /api/admin/webhook.
const httpx::RuleList& IndexIntegration();

// GET /api/admin/server_update.
const httpx::RuleList& IndexServerUpdate();

// PUT /api/admin/setting.
const httpx::RuleList& UpdateSetting();

// GET /stats/history, both APIs.
const httpx::RuleList& IndexStats();

// GET /api/admin/user.
const httpx::RuleList& IndexUser();

// POST /api/admin/user.
const httpx::RuleList& StoreUser();

// PUT /api/admin/user/{id}.
const httpx::RuleList& UpdateUser();

// The settings keys SettingUpdate may write, in the order of UpdateSetting.
const std::vector<std::string_view>& SettingKeys();

}  // namespace vekplane::http::requests

#endif  // VEKPLANE_HTTP_REQUESTS_SYSTEM_H_
