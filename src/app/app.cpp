/*
 * Builds the App from a configuration, in a fixed order: the application key is settled, the
 * configuration is published process-wide, and only then is the database opened, followed by the
 * cache, the session store and its manager, the views, the HTTP client and the queue. The cache
 * and session store are chosen by name from the configuration, and any unlisted name selects the
 * database-backed one. Migrations come from the embedded migration files, and storage paths are
 * joined under StoragePath.
 */
#include "app/app.h"

#include "app/app_key.h"

#include <chrono>
#include <utility>

#include "base/text.h"
#include "cache/database.h"
#include "cache/memory.h"
#include "dbx/change_stamp.h"
#include "httpx/validation_db.h"
#include "queue/sync.h"
#include "session/database.h"
#include "session/memory.h"

namespace vekplane::app {

namespace {

// Exact, case-sensitive comparison against each name.
bool OneOf(std::string_view v, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (v == n) return true;
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<App>> New(config::Config config,
                                 std::shared_ptr<httpc::Transport> transport,
                                 std::shared_ptr<queue::Queue> queue) {
  // Built once, on the first call, and shared by every later App.
  static const base::EmbeddedFS kViews = embedded::views();
  return NewWithViews(std::move(config), kViews, std::move(transport), std::move(queue));
}

Result<std::unique_ptr<App>> NewWithViews(config::Config config, const base::FS& views,
                                          std::shared_ptr<httpc::Transport> transport,
                                          std::shared_ptr<queue::Queue> queue) {
  // Secrets stored in the database are encrypted under APP_KEY; without one
  // they would be kept in the clear, so an empty key comes from the key file.
  VEK_RETURN_IF_ERROR(EnsureAppKey(config));
  // Everything built below may read the process-wide configuration.
  config::Set(config);
  VEK_TRY(std::unique_ptr<dbx::DB> db, dbx::Open(dbx::OptionsFrom(config.DB)));

  std::unique_ptr<App> a(new App());
  a->Config = std::move(config);
  a->DB = std::move(db);
  a->Q = models::Q::ForPool(*a->DB);
  // Only non-PostgreSQL databases get a change stamp, derived from the configured database file.
  if (!a->DB->IsPostgres()) a->Catalogue.WatchFile(dbx::ChangeStamp::ForSqlite(a->Config.DB.Database));
  a->StoragePath = a->Config.StoragePath;
  a->Slates = embedded::slates();
  a->Public = embedded::public_files();

  // "null" keeps values too: there is no store that switches caching off.
  if (OneOf(a->Config.CacheStore, {"null", "array", "memory"})) {
    a->Cache = std::make_unique<cache::Memory>();
  } else {
    a->Cache = std::make_unique<cache::Database>(a->DB.get(), a->Config.CachePrefix);
  }

  const std::chrono::minutes lifetime(a->Config.Session.Lifetime);
  // "file" is served from memory too; any name not listed here stores sessions in the database.
  if (OneOf(a->Config.Session.Driver, {"file", "array", "memory"})) {
    a->session_store_ = std::make_unique<session::Memory>(lifetime);
  } else {
    a->session_store_ = std::make_unique<session::Database>(a->DB.get(), lifetime);
  }
  // The manager gets a raw pointer; the store stays owned by the App alongside it.
  a->Sessions = std::make_unique<session::Manager>(a->session_store_.get(), a->Config.Session);

  VEK_TRY(a->Views, view::New(views, a->Public));

  // A supplied transport is used; otherwise the client's default one.
  a->HTTP = transport ? httpc::Client(std::move(transport)) : httpc::Client();
  // Without a supplied queue, a queue::Sync is used.
  a->Queue = queue ? std::move(queue) : std::make_shared<queue::Sync>();
  return a;
}

Result<std::vector<std::string>> App::Migrate() {
  VEK_TRY(std::vector<dbx::Migration> migrations, Migrations());
  std::vector<std::string> applied;
  // applied collects the migrations dbx::Migrate reports as run.
  VEK_RETURN_IF_ERROR(dbx::Migrate(*DB, migrations, &applied));
  return applied;
}

Result<std::vector<dbx::Migration>> App::Migrations() const {
  return dbx::LoadMigrations(embedded::migrations(), ".");
}

std::string App::Storage(std::string_view relative) const {
  return base::JoinPath({StoragePath, relative});
}

Result<std::string> App::StorageConfined(std::string_view relative) const {
  return base::JoinConfined(StoragePath, relative);
}

Error App::Close() { return DB->Close(); }

Result<int64_t> App::Count(std::string_view table, std::string_view column,
                           std::string_view value, std::string_view except_column,
                           const std::optional<std::string>& except_value) {
  // A fresh SQLChecker over the App's database on each call.
  return httpx::SQLChecker(*DB).Count(table, column, value, except_column, except_value);
}

}  // namespace vekplane::app
