#include "dbx/migrate.h"

#include <algorithm>
#include <map>

#include "base/text.h"

namespace vekplane::dbx {

namespace {

struct Placeholder {
  std::string_view name, sqlite, pgsql;
};

constexpr Placeholder kPlaceholders[] = {
    {"{{ID}}", "INTEGER PRIMARY KEY AUTOINCREMENT", "BIGSERIAL PRIMARY KEY"},
    {"{{BIGINT}}", "INTEGER", "BIGINT"},
    {"{{INT}}", "INTEGER", "INTEGER"},
    {"{{SMALLINT}}", "INTEGER", "SMALLINT"},
    {"{{TINYINT}}", "INTEGER", "SMALLINT"},
    {"{{BOOL}}", "TINYINT(1)", "BOOLEAN"},
    {"{{TRUE}}", "1", "TRUE"},
    {"{{FALSE}}", "0", "FALSE"},
    {"{{TIMESTAMP}}", "DATETIME", "TIMESTAMP(0) WITHOUT TIME ZONE"},
    {"{{TEXT}}", "TEXT", "TEXT"},
    {"{{JSON}}", "TEXT", "JSON"},
    {"{{DECIMAL51}}", "NUMERIC(5,1)", "NUMERIC(5,1)"},
};

// A statement that begins with this tag runs on PostgreSQL only, without
// the tag: for a change the SQLite schema has no need of (and often no
// syntax for), such as widening a column SQLite already stores in 64 bits.
constexpr std::string_view kPgsqlOnly = "{{PGSQL}}";

constexpr std::string_view kCreateMigrationsTable =
    "CREATE TABLE IF NOT EXISTS migrations (id {{ID}}, migration VARCHAR(255) NOT NULL, batch "
    "INTEGER NOT NULL)";

// Name to batch of every recorded migration; for a name recorded twice the
// last row read wins.
Result<std::map<std::string, int64_t, std::less<>>> ReadApplied(DB& db) {
  VEK_TRY(std::vector<Row> rows, db.Query(db.Pool(), "SELECT migration, batch FROM migrations"));
  std::map<std::string, int64_t, std::less<>> applied;
  for (const Row& r : rows) applied[r.String("migration")] = r.Int64("batch");
  return applied;
}

}  // namespace

Result<std::vector<Migration>> LoadMigrations(const base::FS& fs, std::string_view folder) {
  std::string dir = folder == "." ? "" : std::string(folder);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  std::vector<Migration> out;
  for (const std::string& path : fs.List(dir)) {
    std::string_view name = path;
    if (!dir.empty()) name.remove_prefix(dir.size() + 1);
    // Only files directly in the folder.
    if (name.find('/') != std::string_view::npos || !name.ends_with(".sql")) continue;
    VEK_TRY(std::string sql, fs.ReadFile(path));
    out.push_back({std::string(name.substr(0, name.size() - 4)), std::move(sql)});
  }
  std::sort(out.begin(), out.end(),
            [](const Migration& a, const Migration& b) { return a.Name < b.Name; });
  return out;
}

std::string Render(std::string_view dialect, std::string_view sql) {
  std::string out(sql);
  for (const Placeholder& p : kPlaceholders) {
    out = base::ReplaceAll(out, p.name, dialect == kPgsql ? p.pgsql : p.sqlite);
  }
  return out;
}

std::vector<std::string> SplitStatements(std::string_view sql) {
  std::vector<std::string> out;
  for (const std::string& piece : base::Split(sql, ";")) {
    std::string_view trimmed = base::TrimSpace(piece);
    if (!trimmed.empty() && !trimmed.starts_with("--")) {
      out.emplace_back(trimmed);
      continue;
    }
    std::vector<std::string> kept;
    for (const std::string& line : base::Split(trimmed, "\n")) {
      if (!base::TrimSpace(line).starts_with("--")) kept.push_back(line);
    }
    const std::string joined = base::Join(kept, "\n");
    std::string_view rest = base::TrimSpace(joined);
    if (!rest.empty()) out.emplace_back(rest);
  }
  return out;
}

Error Migrate(DB& db, const std::vector<Migration>& migrations, std::vector<std::string>* applied) {
  std::vector<std::string> local;
  if (applied == nullptr) applied = &local;
  applied->clear();
  VEK_RETURN_IF_ERROR(db.Exec(db.Pool(), Render(db.Dialect(), kCreateMigrationsTable)).error());
  VEK_TRY(auto done, ReadApplied(db));
  int64_t batch = 1;
  for (const auto& [name, b] : done) batch = std::max(batch, b + 1);

  for (const Migration& m : migrations) {
    if (done.find(m.Name) != done.end()) continue;
    std::vector<std::string> statements;
    for (std::string& stmt : SplitStatements(Render(db.Dialect(), m.SQL))) {
      if (stmt.starts_with(kPgsqlOnly)) {
        if (!db.IsPostgres()) continue;
        stmt = std::string(base::TrimSpace(std::string_view(stmt).substr(kPgsqlOnly.size())));
      }
      statements.push_back(std::move(stmt));
    }
    // The file and its record commit together or not at all.
    Error err = db.Transaction([&](Executor& tx) -> Error {
      for (const std::string& stmt : statements) {
        if (Error e = db.Exec(tx, stmt).error()) {
          return Error::Prefix("migration " + m.Name + ": ", e);
        }
      }
      return db.Exec(tx, "INSERT INTO migrations (migration, batch) VALUES (?, ?)", {m.Name, batch})
          .error();
    });
    if (err) return err;
    applied->push_back(m.Name);
  }
  return Error();
}

std::vector<MigrationState> MigrationStatus(DB& db, const std::vector<Migration>& migrations) {
  auto done = ReadApplied(db);
  std::vector<MigrationState> out;
  for (const Migration& m : migrations) {
    if (done.ok()) {
      auto it = done->find(m.Name);
      if (it != done->end()) {
        out.push_back({m.Name, "[" + std::to_string(it->second) + "] Ran"});
        continue;
      }
    }
    out.push_back({m.Name, "Pending"});
  }
  return out;
}

}  // namespace vekplane::dbx
