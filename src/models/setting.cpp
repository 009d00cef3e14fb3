/*
 * Runs the settings statements. SettingsPluck reads key and value rows into a map, either all rows
 * or only the listed keys. SettingPut counts the key's rows and then updates or inserts.
 */
#include "models/setting.h"

#include "clock/clock.h"
#include "models/where.h"

namespace vekplane::models {

Result<std::map<std::string, std::string>> SettingsPluck(
    const Q& q, const std::optional<std::vector<std::string>>& keys) {
  Result<std::vector<dbx::Row>> rows =
      keys ? q.Rows("SELECT key, value FROM settings WHERE key IN (" +
                             placeholders(keys->size()) + ")",
                         dbx::Args(keys->begin(), keys->end()))
           : q.Rows("SELECT key, value FROM settings");
  if (!rows.ok()) return rows.error();
  std::map<std::string, std::string> out;
  for (const dbx::Row& r : *rows) out[r.String("key")] = r.String("value");
  return out;
}

Error SettingPut(const Q& q, std::string_view key, std::string_view value) {
  // The count and the write are separate statements. Whether this call updates or inserts rests on
  // the count read here.
  VEK_TRY(int64_t n, q.Count("SELECT COUNT(*) FROM settings WHERE key = ?", {key}));
  const Time now = clock::Now();
  if (n > 0) {
    return q.Exec("UPDATE settings SET value = ?, updated_at = ? WHERE key = ?", {value, now, key})
        .error();
  }
  return q
      .Exec("INSERT INTO settings (key, value, created_at, updated_at) VALUES (?, ?, ?, ?)",
            {key, value, now, now})
      .error();
}

}  // namespace vekplane::models
