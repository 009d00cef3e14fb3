/*
 * Empties every data table for a reset. DataTables supplies the fixed list. WipeAllData clears
 * those tables with one TRUNCATE on PostgreSQL, or one DELETE per table otherwise. On SQLite it
 * also drops the autoincrement counters of those tables when sqlite_sequence exists. Settings are
 * emptied last in both cases.
 */
#include <string>
#include <vector>

#include "base/text.h"
#include "models/models.h"
#include "models/reset.h"

namespace vekplane::models {

const std::vector<std::string>& DataTables() {
  // A function-local static, built once on first call and then returned by reference.
  static const std::vector<std::string> kTables = {
      "access_token_bouquet",
      "bouquet_channel",
      "channel_transcode_profile",
      "epg_programmes",
      "epg_sources",
      "stats_samples",
      "events",
      "webhook_endpoints",
      "integration_keys",
      "server_updates",
      "access_tokens",
      "bouquets",
      "channels",
      "transcode_profiles",
      "personal_access_tokens",
      "sessions",
      "password_reset_tokens",
      "users",
      "jobs",
      "job_batches",
      "failed_jobs",
      "cache_locks",
      "cache",
  };
  return kTables;
}

Error Q::WipeAllData() const {
  const std::vector<std::string>& tables = DataTables();
  // RESTART IDENTITY resets the tables' sequences. CASCADE lets one statement truncate tables that
  // others reference.
  if (DB->IsPostgres()) {
    VEK_RETURN_IF_ERROR(
        Exec("TRUNCATE TABLE " + base::Join(tables, ", ") + " RESTART IDENTITY CASCADE").error());
  } else {
    for (const std::string& t : tables) VEK_RETURN_IF_ERROR(Exec("DELETE FROM " + t).error());
    // sqlite_sequence exists only when the schema has an AUTOINCREMENT table. A failed count skips
    // the counter reset rather than returning an error.
    Result<int64_t> seq = Count(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_sequence'");
    if (seq.ok() && *seq > 0) {
      dbx::Args names(tables.begin(), tables.end());
      VEK_RETURN_IF_ERROR(
          Exec("DELETE FROM sqlite_sequence WHERE name IN (" + placeholders(tables.size()) + ")",
               names)
              .error());
    }
  }
  // settings is not in the list, so it is cleared separately here on both dialects.
  return Exec("DELETE FROM settings").error();
}

}  // namespace vekplane::models
