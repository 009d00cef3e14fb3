#ifndef VEKPLANE_APP_APP_H_
#define VEKPLANE_APP_APP_H_

// App is the application container, built once at boot by New and kept for
// the life of the process: the configuration, the database with its query
// set, the catalogue's version, the cache and session stores, the page
// templates, the one outgoing HTTP client, the job queue, the storage folder
// and the embedded slate and public files. Every module holds a non-owning
// pointer to it. App is also the validator's DBChecker ("unique" and
// "exists" rules).
//
//   Result<std::unique_ptr<app::App>> a = app::New(config::Load(config::EnvLookup(), "."));
//   if (!a.ok()) { std::cerr << "boot failed: " << a.error().Message() << "\n"; return 1; }
//   VEK_TRY(std::vector<std::string> applied, (*a)->Migrate());
//
// Thread-safety: read-only after New; any thread may use it. The stores, the
// pool, the client and the catalogue's version carry their own locks. Close
// is called once, on the way out, when no other thread uses the database any
// more.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/catalogue_version.h"
#include "base/fs.h"
#include "base/result.h"
#include "cache/store.h"
#include "config/config.h"
#include "dbx/dbx.h"
#include "dbx/migrate.h"
#include "httpc/client.h"
#include "httpc/transport.h"
#include "httpx/validation.h"
#include "models/models.h"
#include "queue/queue.h"
#include "session/manager.h"
#include "session/store.h"
#include "view/engine.h"

namespace vekplane::embedded {
// The page templates, named by their path below the views folder.
base::EmbeddedFS views();
// The public files, at the root of the set ("robots.txt", "build/...").
base::EmbeddedFS public_files();
// The slate files, under "slates/" ("slates/limit-exceeded/slate.ts").
base::EmbeddedFS slates();
}  // namespace vekplane::embedded

namespace vekplane::app {

class App final : public httpx::DBChecker {
 private:
  // Declared first so that it is destroyed after Sessions, which points at it.
  std::unique_ptr<session::Store> session_store_;

 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The embedded migrations loaded from the root of their set, then the
  // pending ones applied as one batch. The names applied, in order (empty
  // when none was pending); a load error is returned before anything runs,
  // a failing statement as "migration <name>: <driver message>".
  Result<std::vector<std::string>> Migrate();

  // The embedded migrations in name order, for dbx::MigrationStatus.
  Result<std::vector<dbx::Migration>> Migrations() const;

  // StoragePath joined with `relative` and cleaned ("." and ".." elements,
  // doubled "/"). Not confined: "../x" leads out of the storage folder, so
  // only fixed paths of the program's own may be passed here.
  std::string Storage(std::string_view relative) const;

  // StoragePath joined with `relative` for paths that come from outside the
  // program (a watermark file named in the database). Refused with an error:
  // an absolute path, a path holding a NUL byte, and any path whose cleaned
  // form is ".." or begins with "../". The check is on the text only;
  // symbolic links inside the storage folder are not followed.
  Result<std::string> StorageConfined(std::string_view relative) const;

  // Closes the database pool; later statements fail. Idempotent.
  Error Close();

  // The validator's check: SELECT COUNT(*) FROM table WHERE column = ?, with
  // " AND except_column <> ?" when an except column is given, on the pool.
  // Softly deleted rows count too. Table and column names outside a-z, 0-9
  // and "_" are refused before anything runs; a failing query gives its
  // error (the validator then reads the count as 0).
  Result<int64_t> Count(std::string_view table, std::string_view column, std::string_view value,
                        std::string_view except_column,
                        const std::optional<std::string>& except_value) override;

  config::Config Config;
  std::unique_ptr<dbx::DB> DB;
  models::Q Q;  // bound to DB's pool
  // A cache::Memory or a cache::Database over the `cache` table.
  std::unique_ptr<cache::Store> Cache;
  // The version of what the viewer decisions read (channels, profiles,
  // bouquets, lines and their links): the write use cases bump it after
  // their commit; on SQLite it also follows the database file.
  CatalogueVersion Catalogue;
  // Over a session::Memory or a session::Database over the `sessions` table.
  std::unique_ptr<session::Manager> Sessions;
  std::unique_ptr<view::Engine> Views;
  // No time limit of its own: every user copies it and sets one.
  httpc::Client HTTP;
  std::shared_ptr<queue::Queue> Queue;
  std::string StoragePath;
  base::EmbeddedFS Slates;
  base::EmbeddedFS Public;

 private:
  friend Result<std::unique_ptr<App>> NewWithViews(config::Config, const base::FS&,
                                                   std::shared_ptr<httpc::Transport>,
                                                   std::shared_ptr<queue::Queue>);
  App() = default;
};

// Builds the container: stores `config` as the process-wide configuration,
// opens the database (an error is returned at once), then chooses the stores:
// CacheStore "null", "array" or "memory" gives a new memory cache (it keeps
// values), anything else a database cache with CachePrefix as its key
// prefix; Session.Driver "file", "array" or "memory" gives a memory session
// store, anything else a database one, both with the lifetime
// Session.Lifetime minutes. Then parses the embedded page templates (a parse
// error fails New) and takes the transport for the HTTP client (none: the
// process's default one) and the queue (none: queue::Sync).
Result<std::unique_ptr<App>> New(config::Config config,
                                 std::shared_ptr<httpc::Transport> transport = nullptr,
                                 std::shared_ptr<queue::Queue> queue = nullptr);

// New with the page templates read from `views` instead of the embedded set
// (tests; a development build reading the folder on disk).
Result<std::unique_ptr<App>> NewWithViews(config::Config config, const base::FS& views,
                                          std::shared_ptr<httpc::Transport> transport = nullptr,
                                          std::shared_ptr<queue::Queue> queue = nullptr);

}  // namespace vekplane::app

#endif  // VEKPLANE_APP_APP_H_
