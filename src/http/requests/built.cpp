/*
 * Declares the validation rule lists of the integration-key, webhook and install requests. Each
 * list is built once, as a function-local static on its first call, and returned by reference. The
 * rules for the members of scopes, events and profiles are "in:" rules built from the models' and
 * presets' key lists, so a key added there is accepted without a change here.
 */
#include "http/requests/built.h"

#include <string>
#include <string_view>

#include "models/integration.h"
#include "modules/install/presets.h"

namespace vekplane::http::requests {

namespace {

// "string|in:" followed by the keys, joined with ",".
template <typename Keys>
std::string AnyOf(const Keys& keys) {
  // Keys {"a", "b"} give "string|in:a,b"; no keys give "string|in:".
  std::string rule = "string|in:";
  bool first = true;
  for (std::string_view key : keys) {
    if (!first) rule += ",";
    rule += key;
    first = false;
  }
  return rule;
}

// Built anew on each call; each rule list's static calls it only once.
std::string ScopeRule() {
  std::vector<std::string_view> keys;
  for (const models::KeyLabel& s : models::IntegrationScopes()) keys.push_back(s.Key);
  return AnyOf(keys);
}

std::string EventRule() {
  std::vector<std::string_view> keys;
  for (const models::KeyLabel& e : models::WebhookEventTypes()) keys.push_back(e.Key);
  return AnyOf(keys);
}

}  // namespace

const httpx::RuleList& StoreIntegrationKey() {
  static const httpx::RuleList rules("StoreIntegrationKey", {
      {"name", "required|string|max:100"},
      {"scopes", "required|array|min:1"},
      {"scopes.*", ScopeRule()},
  });
  return rules;
}

// "sometimes" checks a field only when the body has it, so an update may send any subset, while
// any scopes it sends still meet the same rule as on store.
const httpx::RuleList& UpdateIntegrationKey() {
  static const httpx::RuleList rules("UpdateIntegrationKey", {
      {"name", "sometimes|string|max:100"},
      {"scopes", "sometimes|array|min:1"},
      {"scopes.*", ScopeRule()},
      {"is_active", "sometimes|boolean"},
  });
  return rules;
}

const httpx::RuleList& StoreWebhook() {
  static const httpx::RuleList rules("StoreWebhook", {
      {"name", "required|string|max:100"},
      {"url", "required|url:http,https|max:1024"},
      {"events", "required|array|min:1"},
      {"events.*", EventRule()},
  });
  return rules;
}

const httpx::RuleList& UpdateWebhook() {
  static const httpx::RuleList rules("UpdateWebhook", {
      {"name", "sometimes|string|max:100"},
      {"url", "sometimes|url:http,https|max:1024"},
      {"events", "sometimes|array|min:1"},
      {"events.*", EventRule()},
      {"is_active", "sometimes|boolean"},
  });
  return rules;
}

const httpx::RuleList& StoreInstall() {
  // Password length has two bounds, max:255 and max_bytes:72, and the address is checked for
  // uniqueness against users.email.
  static const httpx::RuleList rules("StoreInstall", {
      {"panel_name", "nullable|string|max:60"},
      {"name", "required|string|max:255"},
      {"email", "required|email|max:255|unique:users,email"},
      {"password", "required|string|min:8|max:255|max_bytes:72|confirmed"},
      {"profiles", "nullable|array"},
      {"profiles.*", AnyOf(modules::install::TranscodeProfilePresets().Keys())},
  });
  return rules;
}

}  // namespace vekplane::http::requests
