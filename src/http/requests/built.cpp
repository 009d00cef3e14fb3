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
  std::string rule = "string|in:";
  bool first = true;
  for (std::string_view key : keys) {
    if (!first) rule += ",";
    rule += key;
    first = false;
  }
  return rule;
}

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

std::vector<httpx::Rule> StoreIntegrationKey() {
  return {
      {"name", "required|string|max:100"},
      {"scopes", "required|array|min:1"},
      {"scopes.*", ScopeRule()},
  };
}

std::vector<httpx::Rule> UpdateIntegrationKey() {
  return {
      {"name", "sometimes|string|max:100"},
      {"scopes", "sometimes|array|min:1"},
      {"scopes.*", ScopeRule()},
      {"is_active", "sometimes|boolean"},
  };
}

std::vector<httpx::Rule> StoreWebhook() {
  return {
      {"name", "required|string|max:100"},
      {"url", "required|url:http,https|max:1024"},
      {"events", "required|array|min:1"},
      {"events.*", EventRule()},
  };
}

std::vector<httpx::Rule> UpdateWebhook() {
  return {
      {"name", "sometimes|string|max:100"},
      {"url", "sometimes|url:http,https|max:1024"},
      {"events", "sometimes|array|min:1"},
      {"events.*", EventRule()},
      {"is_active", "sometimes|boolean"},
  };
}

std::vector<httpx::Rule> StoreInstall() {
  return {
      {"panel_name", "nullable|string|max:60"},
      {"name", "required|string|max:255"},
      {"email", "required|email|max:255|unique:users,email"},
      {"password", "required|string|min:8|max:255|max_bytes:72|confirmed"},
      {"profiles", "nullable|array"},
      {"profiles.*", AnyOf(modules::install::TranscodeProfilePresets().Keys())},
  };
}

}  // namespace vekplane::http::requests
