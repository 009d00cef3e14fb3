#ifndef VEKPLANE_MODULES_SETTING_SETTINGS_H_
#define VEKPLANE_MODULES_SETTING_SETTINGS_H_

// Settings is the panel settings store: 15 keys with built-in defaults,
// overridden by rows of the `settings` table and read typed by the type of
// each default (text, boolean or integer). The whole table is read through
// the cache entry "stream:settings" (60 s) and every getter reads that entry
// once; writes go only to the 15 keys and drop the entry. The Telegram bot
// token is stored encrypted (models/crypt.h) and read decrypted.
//
//   bool on = settings.GetBool("alerts_enabled");
//   VEK_RETURN_IF_ERROR(settings.Put(Obj({"alerts_enabled", true})));
//
// Reading never fails: a failing table read gives the defaults for that
// read and nothing is cached. Holds only the App pointer and takes no lock;
// any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/error.h"
#include "base/value.h"

namespace vekplane::modules::setting {

inline constexpr std::string_view kCacheKey = "stream:settings";
inline constexpr std::chrono::seconds kCacheTTL{60};

// One built-in default; the kind of Value is the key's type.
struct defaultEntry {
  std::string Key;
  vekplane::Value Value;
};

// HTTP_PORT with white space trimmed as a decimal integer; 1996 when unset,
// not a whole number, or below 1.
int64_t currentHTTPPort();

class Settings {
 public:
  explicit Settings(vekplane::app::App* app) : app_(app) {}

  // The 15 defaults in their fixed order; the application name, the public
  // stream URL and host, and the HTTP port are taken afresh from the
  // current configuration and environment.
  std::vector<defaultEntry> Defaults() const;
  // The 15 keys in default order with their current typed values.
  Object All() const;
  // The typed value; none for a key outside the 15.
  std::optional<Value> Get(std::string_view key) const;
  // Loose conversions of Get: "", false and 0 for a key outside the 15.
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;

  // Writes the known keys of `values` in order (others are skipped):
  // booleans as "1"/"0", anything else as its loose text, secret keys
  // encrypted. The first failing write is returned at once (the keys before
  // it stay written and the cache entry stays); after all succeed the cache
  // entry is dropped.
  Error Put(const Object& values) const;
  // Put of the 15 keys that `values` holds, in default order.
  Error PutMap(const Map& values) const;

  // The keys stored encrypted: telegram_bot_token.
  static std::vector<std::string> SecretKeys();

 private:
  vekplane::app::App* app_;
};

// The default of `key`; none for a key outside the 15.
std::optional<Value> defaultOf(std::string_view key);
bool hasDefault(std::string_view key);

}  // namespace vekplane::modules::setting

#endif  // VEKPLANE_MODULES_SETTING_SETTINGS_H_
