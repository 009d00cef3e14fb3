#ifndef VEKPLANE_DBX_MIGRATE_H_
#define VEKPLANE_DBX_MIGRATE_H_

// The migration runner. The schema is a list of SQL files, each serving both
// dialects through "{{NAME}}" placeholders that Render replaces for the
// dialect of the open database. Migrate applies the files not yet recorded
// in the `migrations` table, in name order, numbering each run as a batch;
// each file runs in its own transaction together with its `migrations` row,
// so a file that fails halfway leaves nothing behind and the next run starts
// it afresh. Migrate assumes no other process migrates the same database at
// the same time.

#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/result.h"
#include "dbx/dbx.h"

namespace vekplane::embedded {
// The migration files compiled into the program, at the root of the set.
base::EmbeddedFS migrations();
}  // namespace vekplane::embedded

namespace vekplane::dbx {

struct Migration {
  std::string Name;  // the file name without ".sql"
  std::string SQL;   // the file's text, placeholders included
};

// One line of MigrationStatus: the name and "[<batch>] Ran" or "Pending".
struct MigrationState {
  std::string Name;
  std::string State;
};

// The ".sql" files directly in `folder` of `fs` ("." or "" for the root),
// sorted by name in byte order.
Result<std::vector<Migration>> LoadMigrations(const base::FS& fs, std::string_view folder);

// `sql` with every dialect placeholder replaced ({{ID}}, {{BIGINT}}, {{INT}},
// {{SMALLINT}}, {{TINYINT}}, {{BOOL}}, {{TRUE}}, {{FALSE}}, {{TIMESTAMP}},
// {{TEXT}}, {{JSON}}, {{DECIMAL51}}); other "{{...}}" text stays. Migrate
// runs a statement that begins with "{{PGSQL}}" on PostgreSQL only.
std::string Render(std::string_view dialect, std::string_view sql);

// The statements of one rendered file: cut at every ";", trimmed; a piece
// that starts with a comment line loses its comment lines, an empty piece is
// dropped.
std::vector<std::string> SplitStatements(std::string_view sql);

// Applies the pending migrations in list order. `applied` (may be null)
// receives the names applied by this call, in order, also when an error
// stops it. A failing statement gives "migration <name>: <driver message>".
Error Migrate(DB& db, const std::vector<Migration>& migrations,
              std::vector<std::string>* applied = nullptr);

// The state of every migration, in list order. Never fails: an unreadable
// `migrations` table makes every migration "Pending".
std::vector<MigrationState> MigrationStatus(DB& db, const std::vector<Migration>& migrations);

}  // namespace vekplane::dbx

#endif  // VEKPLANE_DBX_MIGRATE_H_
