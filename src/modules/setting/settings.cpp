/*
 * Serves the panel settings from built-in defaults overlaid with rows of the settings table.
 * defaultList builds the 15 key/default pairs afresh on each call, and its order sets the order of
 * All and PutMap. All reads the whole table through one cache entry, decrypts secret keys and
 * casts each stored text to the type of its default. Get and the typed getters all go through All.
 * Put writes only keys that have a default and drops the cache entry once every write has
 * succeeded.
 */
#include "modules/setting/settings.h"

#include <cstdlib>
#include <utility>

#include "base/text.h"
#include "cache/store.h"
#include "config/config.h"
#include "httpx/input.h"
#include "models/crypt.h"
#include "models/setting.h"

namespace vekplane::modules::setting {

namespace {

// Rebuilt on every call, so a change to the configuration or to HTTP_PORT shows in the next read
// without any invalidation.
std::vector<defaultEntry> defaultList() {
  const std::shared_ptr<const config::Config> c = config::Get();
  return {
      {"panel_name", c->App.Name},
      {"alerts_enabled", false},
      {"telegram_bot_token", ""},
      {"telegram_chat_id", ""},
      {"alert_on_offline", true},
      {"alert_on_online", true},
      {"alert_on_failover", true},
      {"failover_switch_after_seconds", 30},
      {"failover_restore_after_seconds", 60},
      {"epg_import_hours", 6},
      {"support_access_enabled", true},
      {"public_url", c->Stream.PublicURL},
      {"public_host", c->Stream.PublicHost},
      {"http_port", currentHTTPPort()},
      {"https_enabled", false},
  };
}

// A linear scan of SecretKeys, which holds one key.
bool isSecret(std::string_view key) {
  for (const std::string& s : Settings::SecretKeys()) {
    if (s == key) return true;
  }
  return false;
}

// The stored text read as the type of the key's default.
Value cast(const std::string& text, const Value& def) {
  // Per the tests, " 45 " reads as 45, "12s" as 12 and "abc" as 0; "yes", "ON" and "True" read as
  // true, and "2" and "" as false.
  if (def.is_int()) return httpx::ToInt(Value(text));
  if (def.is_bool()) return httpx::ToBool(Value(text));
  return text;
}

}  // namespace

int64_t currentHTTPPort() {
  const char* raw = std::getenv("HTTP_PORT");
  // Unset gives 1996; "abc", "0", "-1" and "1.5" also give 1996, and " 8080 " gives 8080 after
  // trimming.
  if (raw == nullptr) return 1996;
  Result<int64_t> port = base::ParseInt(base::TrimSpace(raw));
  return port.ok() && *port >= 1 ? *port : 1996;
}

std::vector<defaultEntry> Settings::Defaults() const { return defaultList(); }

Object Settings::All() const {
  Result<Map> table =
      cache::Remember<Map>(*app_->Cache, kCacheKey, kCacheTTL, [this]() -> Result<Map> {
        VEK_TRY(auto rows, models::SettingsPluck(app_->Q));
        Map m;
        for (auto& [key, value] : rows) m.emplace(key, std::move(value));
        return m;
      });
  // On a failed read the map is empty, so every key below falls back to its default.
  const Map stored = table.ok() ? std::move(*table) : Map();
  Object out;
  for (const defaultEntry& d : defaultList()) {
    auto it = stored.find(d.Key);
    // With no row, the default is kept with its own type.
    if (it == stored.end()) {
      out.Set(d.Key, d.Value);
      continue;
    }
    // A NULL column reads as "" here, so it gives the empty text and not the default.
    std::string text = httpx::ToString(it->second);
    // Per the tests, a token stored unencrypted comes back unchanged.
    if (isSecret(d.Key)) text = models::DecryptSecret(text);
    out.Set(d.Key, cast(text, d.Value));
  }
  return out;
}

std::optional<Value> Settings::Get(std::string_view key) const {
  const Object all = All();
  const Value* v = all.Get(key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

std::string Settings::GetString(std::string_view key) const {
  return httpx::ToString(Get(key).value_or(Value()));
}

bool Settings::GetBool(std::string_view key) const {
  return httpx::ToBool(Get(key).value_or(Value()));
}

int64_t Settings::GetInt(std::string_view key) const {
  return httpx::ToInt(Get(key).value_or(Value()));
}

Error Settings::Put(const Object& values) const {
  for (const std::string& key : values.Keys()) {
    // A key with no default is skipped and writes no row.
    if (!hasDefault(key)) continue;
    const Value& v = *values.Get(key);
    // Booleans are stored as "1"/"0", which cast reads back through ToBool.
    std::string text = v.is_bool() ? (*v.if_bool() ? "1" : "0") : httpx::ToString(v);
    if (isSecret(key)) text = models::EncryptSecret(text);
    VEK_RETURN_IF_ERROR(models::SettingPut(app_->Q, key, text));
  }
  // Reached only when every write succeeded; an early return leaves the old entry in place until
  // its TTL runs out.
  app_->Cache->Forget(kCacheKey);
  return Error();
}

Error Settings::PutMap(const Map& values) const {
  Object ordered;
  // Walking the defaults gives default order and drops unknown keys before Put sees them.
  for (const defaultEntry& d : defaultList()) {
    auto it = values.find(d.Key);
    if (it != values.end()) ordered.Set(d.Key, it->second);
  }
  return Put(ordered);
}

std::vector<std::string> Settings::SecretKeys() { return {"telegram_bot_token"}; }

std::optional<Value> defaultOf(std::string_view key) {
  for (defaultEntry& d : defaultList()) {
    if (d.Key == key) return std::move(d.Value);
  }
  return std::nullopt;
}

bool hasDefault(std::string_view key) { return defaultOf(key).has_value(); }

}  // namespace vekplane::modules::setting
