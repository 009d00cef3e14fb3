/*
 * Holds the validation rule lists of the sign-in, settings, listing and user handlers, plus the
 * list of settings keys. Each function builds its list once, as a function-local static that C++
 * initialises once even under concurrent first calls, then hands back a reference to that same
 * object on every call. Each entry pairs a field name with a pipe-separated rule string that httpx
 * validates. SettingKeys must stay in step with UpdateSetting, because the settings update writes
 * only the keys listed there.
 */
#include "http/requests/system.h"

namespace vekplane::http::requests {

const httpx::RuleList& LoginCredentials() {
  // The password has an upper bound but no minimum. A stored account whose password predates the
  // min:8 rule of StoreUser can therefore still sign in.
  static const httpx::RuleList rules("LoginCredentials", {
      {"email", "required|email|max:255"},
      {"password", "required|string|max:255"},
      {"device_name", "nullable|string|max:100"},
  });
  return rules;
}

const httpx::RuleList& ConfirmPassword() {
  static const httpx::RuleList rules("ConfirmPassword", {
      {"password", "required|string|max:255"},
  });
  return rules;
}

const httpx::RuleList& IndexEvent() {
  // min_level accepts only the four values listed; per_page is bounded to 1..100, the same bound
  // as every other listing here.
  static const httpx::RuleList rules("IndexEvent", {
      {"channel_id", "nullable|integer"},
      {"min_level", "nullable|integer|in:1,2,3,4"},
      {"per_page", "nullable|integer|min:1|max:100"},
  });
  return rules;
}

const httpx::RuleList& IndexIntegration() {
  static const httpx::RuleList rules("IndexIntegration", {
      {"search", "nullable|string|max:255"},
      {"is_active", "nullable|boolean"},
      {"per_page", "nullable|integer|min:1|max:100"},
  });
  return rules;
}

const httpx::RuleList& IndexServerUpdate() {
  static const httpx::RuleList rules("IndexServerUpdate", {
      {"search", "nullable|string|max:255"},
      {"status", "nullable|integer|in:1,2,3,4,5"},
      {"per_page", "nullable|integer|min:1|max:100"},
  });
  return rules;
}

const httpx::RuleList& UpdateSetting() {
  // Every field carries "sometimes", so a request may send any subset of the settings.
  static const httpx::RuleList rules("UpdateSetting", {
      {"panel_name", "sometimes|string|max:100"},
      {"alerts_enabled", "sometimes|boolean"},
      {"telegram_bot_token", "sometimes|nullable|string|max:200"},
      {"telegram_chat_id", "sometimes|nullable|string|max:100"},
      {"alert_on_offline", "sometimes|boolean"},
      {"alert_on_online", "sometimes|boolean"},
      {"alert_on_failover", "sometimes|boolean"},
      {"failover_switch_after_seconds", "sometimes|integer|min:10|max:3600"},
      {"failover_restore_after_seconds", "sometimes|integer|min:15|max:3600"},
      {"epg_import_hours", "sometimes|integer|min:1|max:48"},
      {"support_access_enabled", "sometimes|boolean"},
      {"public_url", R"(sometimes|nullable|string|max:255|regex:/^[a-z][a-z0-9+.-]*:\/\/[^\s\']+$/i)"},
      {"public_host", "sometimes|nullable|string|max:255|regex:/^[A-Za-z0-9.-]+$/"},
      {"http_port", "sometimes|integer|min:1|max:65535"},
      {"https_enabled", "sometimes|boolean"},
  });
  return rules;
}

const httpx::RuleList& IndexStats() {
  static const httpx::RuleList rules("IndexStats", {
      {"hours", "nullable|integer|min:1|max:168"},
      {"channel_id", "nullable|integer|exists:channels,id"},
      {"buckets", "nullable|integer|min:6|max:120"},
  });
  return rules;
}

const httpx::RuleList& IndexUser() {
  static const httpx::RuleList rules("IndexUser", {
      {"search", "nullable|string|max:255"},
      {"per_page", "nullable|integer|min:1|max:100"},
  });
  return rules;
}

const httpx::RuleList& StoreUser() {
  static const httpx::RuleList rules("StoreUser", {
      {"name", "required|string|max:255"},
      {"email", "required|email|max:255|unique:users,email"},
      {"password", "required|string|min:8|max:255|max_bytes:72"},
  });
  return rules;
}

const httpx::RuleList& UpdateUser() {
  static const httpx::RuleList rules("UpdateUser", {
      {"name", "sometimes|required|string|max:255"},
      {"email", "sometimes|required|email|max:255|unique:users,email,{id}"},
      {"password", "sometimes|nullable|string|min:8|max:255|max_bytes:72"},
  });
  return rules;
}

const std::vector<std::string_view>& SettingKeys() {
  // Same fifteen keys as UpdateSetting. A key added there must be added here too, or the settings
  // update will not write it.
  static const std::vector<std::string_view> keys = {
      "panel_name",
      "alerts_enabled",
      "telegram_bot_token",
      "telegram_chat_id",
      "alert_on_offline",
      "alert_on_online",
      "alert_on_failover",
      "failover_switch_after_seconds",
      "failover_restore_after_seconds",
      "epg_import_hours",
      "support_access_enabled",
      "public_url",
      "public_host",
      "http_port",
      "https_enabled",
  };
  return keys;
}

}  // namespace vekplane::http::requests
