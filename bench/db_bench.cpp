// The query layer's cost over the bare client libraries: 10,000 inserts in
// one transaction and 10,000 point reads by id, through models::Q and in a
// plain loop over the SQLite C API (and libpq when VEK_TEST_PG_URL is set).
// Prints the times and the ratio; it never passes or fails on them.

#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "base/time.h"
#include "clock/clock.h"
#include "dbx/dbx.h"
#include "dbx/migrate.h"
#include "models/models.h"

namespace {

using namespace vekplane;

// Row ids run 1 to 10,000 and their sort_order values run 0 to 9,999, so every read pass must sum
// to 49,995,000.
constexpr int kRows = 10000;

// Both the query layer path and the bare C API paths decode each row into this same shape, so
// every read pays a comparable conversion.
struct Item {
  int64_t id = 0;
  std::string name;
  int64_t sort_order = 0;
  bool is_enabled = false;
  std::string created_at;
};

// Returns the wall time of one call of fn in milliseconds, measured on the steady clock.
double Millis(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Overhead is the Q time over the C API time. For example, 30 ms against 20 ms prints 1.50x.
void Report(const char* dialect, const char* what, double q, double bare) {
  std::printf("%-7s %-22s Q %9.2f ms   C API %9.2f ms   overhead %.2fx\n", dialect, what, q, bare,
              q / bare);
}

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "db_bench: %s\n", msg.c_str());
  std::exit(1);
}

// The {{...}} placeholders are filled per dialect by dbx::Render. Both paths render this same
// template, so the Q table and the bare table match column for column.
const char* kTable =
    "CREATE TABLE bench_items (id {{ID}}, name VARCHAR(255) NOT NULL, sort_order INTEGER NOT "
    "NULL, is_enabled {{BOOL}} NOT NULL, created_at {{TIMESTAMP}} NULL, updated_at {{TIMESTAMP}} "
    "NULL)";

// The work through the query layer; returns {insert ms, read ms}.
std::pair<double, double> ThroughQ(dbx::DB& db) {
  // The table is created here with no IF NOT EXISTS, so ThroughQ needs it absent. On PostgreSQL,
  // main drops it after each call.
  if (auto r = db.Exec(db.Pool(), dbx::Render(db.Dialect(), kTable)); !r.ok()) {
    Die(r.error().Message());
  }
  models::Q q = models::Q::ForPool(db);
  double ins = Millis([&] {
    Error err = q.Transaction([&](models::Q tx) -> Error {
      for (int i = 0; i < kRows; ++i) {
        models::Attrs a;
        a.Set("name", "item").Set("sort_order", i).Set("is_enabled", i % 2 == 0);
        VEK_RETURN_IF_ERROR(tx.Insert("bench_items", a).error());
      }
      return Error();
    });
    if (err) Die(err.Message());
  });
  int64_t sum = 0;
  double read = Millis([&] {
    for (int i = 1; i <= kRows; ++i) {
      // The reads rely on a fresh table whose ids are 1 to kRows, with row i holding sort_order i
      // − 1.
      auto row = q.First("SELECT * FROM bench_items WHERE id = ?", {i});
      if (!row.ok() || !*row) Die("read " + std::to_string(i));
      const dbx::Row& r = **row;
      Item it{r.Int64("id"), r.String("name"), r.Int64("sort_order"), r.Bool("is_enabled"),
              r.String("created_at")};
      sum += it.sort_order;
    }
  });
  // A wrong sum means some row was missing or decoded wrongly.
  if (sum != int64_t{kRows} * (kRows - 1) / 2) Die("wrong sum");
  return {ins, read};
}

// Works on its own SQLite file. Each statement is prepared once outside the timing and reset after
// every row, so the loop measures only binding, stepping and decoding.
std::pair<double, double> BareSqlite(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)) {
    Die("open");
  }
  auto exec = [&](const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      Die(sqlite3_errmsg(db));
  };
  exec("PRAGMA foreign_keys = 1");
  exec("PRAGMA busy_timeout = 5000");
  exec(dbx::Render("sqlite", kTable));
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(
      db,
      "INSERT INTO bench_items (name, sort_order, is_enabled, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?)",
      -1, &ins, nullptr);
  double insMs = Millis([&] {
    exec("BEGIN");
    for (int i = 0; i < kRows; ++i) {
      // The timestamp is formatted inside the timed loop for each row, in the storage format.
      std::string now = base::FormatStorage(clock::Now());
      sqlite3_bind_text(ins, 1, "item", 4, SQLITE_STATIC);
      sqlite3_bind_int64(ins, 2, i);
      sqlite3_bind_int64(ins, 3, i % 2 == 0);
      // SQLITE_STATIC is enough here because `now` lives until the step in the same iteration has
      // run.
      sqlite3_bind_text(ins, 4, now.data(), static_cast<int>(now.size()), SQLITE_STATIC);
      sqlite3_bind_text(ins, 5, now.data(), static_cast<int>(now.size()), SQLITE_STATIC);
      if (sqlite3_step(ins) != SQLITE_DONE) Die(sqlite3_errmsg(db));
      // The new rowid is read into a volatile, so each insert also pays for fetching its id.
      volatile int64_t id = sqlite3_last_insert_rowid(db);
      (void)id;
      sqlite3_reset(ins);
    }
    exec("COMMIT");
  });
  sqlite3_finalize(ins);
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM bench_items WHERE id = ?", -1, &sel, nullptr);
  int64_t sum = 0;
  // Each read binds the next id, steps once, and expects exactly one row. The reset then lets the
  // next bind reuse the statement.
  double readMs = Millis([&] {
    for (int i = 1; i <= kRows; ++i) {
      sqlite3_bind_int64(sel, 1, i);
      if (sqlite3_step(sel) != SQLITE_ROW) Die("read");
      Item it;
      it.id = sqlite3_column_int64(sel, 0);
      it.name = reinterpret_cast<const char*>(sqlite3_column_text(sel, 1));
      it.sort_order = sqlite3_column_int64(sel, 2);
      it.is_enabled = sqlite3_column_int64(sel, 3) != 0;
      it.created_at = reinterpret_cast<const char*>(sqlite3_column_text(sel, 4));
      sum += it.sort_order;
      sqlite3_reset(sel);
    }
  });
  sqlite3_finalize(sel);
  sqlite3_close(db);
  if (sum != int64_t{kRows} * (kRows - 1) / 2) Die("wrong sum");
  return {insMs, readMs};
}

// Every statement goes through PQexecParams with text parameters and no prepared plan. exec dies
// on any status other than command-OK or tuples-OK, and the caller must PQclear what it returns.
std::pair<double, double> BarePostgres(const std::string& url) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) Die(PQerrorMessage(conn));
  auto exec = [&](const char* sql, int n, const char* const* vals) {
    PGresult* r = PQexecParams(conn, sql, n, nullptr, vals, nullptr, nullptr, 0);
    ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) Die(PQerrorMessage(conn));
    return r;
  };
  // ISO DateStyle makes the server return timestamps in a fixed textual form.
  PQclear(exec("SET DateStyle = ISO", 0, nullptr));
  PQclear(exec("SET client_min_messages = warning", 0, nullptr));
  PQclear(exec(dbx::Render("pgsql", kTable).c_str(), 0, nullptr));
  double insMs = Millis([&] {
    PQclear(exec("BEGIN", 0, nullptr));
    for (int i = 0; i < kRows; ++i) {
      std::string now = base::FormatStorage(clock::Now());
      std::string order = std::to_string(i);
      // Each parameter is passed as text, with the boolean written as "true" or "false".
      const char* vals[] = {"item", order.c_str(), i % 2 == 0 ? "true" : "false", now.c_str(),
                            now.c_str()};
      // RETURNING id makes each insert hand its id back, as the SQLite loop fetches the rowid.
      PGresult* r = exec(
          "INSERT INTO bench_items (name, sort_order, is_enabled, created_at, updated_at) "
          "VALUES ($1, $2, $3, $4, $5) RETURNING id",
          5, vals);
      volatile int64_t id = std::atoll(PQgetvalue(r, 0, 0));
      (void)id;
      PQclear(r);
    }
    PQclear(exec("COMMIT", 0, nullptr));
  });
  int64_t sum = 0;
  double readMs = Millis([&] {
    for (int i = 1; i <= kRows; ++i) {
      std::string id = std::to_string(i);
      const char* vals[] = {id.c_str()};
      PGresult* r = exec("SELECT * FROM bench_items WHERE id = $1", 1, vals);
      Item it;
      it.id = std::atoll(PQgetvalue(r, 0, 0));
      it.name = PQgetvalue(r, 0, 1);
      it.sort_order = std::atoll(PQgetvalue(r, 0, 2));
      // In PostgreSQL's text form a boolean true comes back as "t".
      it.is_enabled = PQgetvalue(r, 0, 3)[0] == 't';
      it.created_at = PQgetvalue(r, 0, 4);
      sum += it.sort_order;
      PQclear(r);
    }
  });
  // Dropping the table leaves the database ready for the next round's ThroughQ, which creates it
  // again.
  PQclear(exec("DROP TABLE bench_items", 0, nullptr));
  PQfinish(conn);
  if (sum != int64_t{kRows} * (kRows - 1) / 2) Die("wrong sum");
  return {insMs, readMs};
}

}  // namespace

// The best of a few rounds, each on a fresh table, Q and the bare loop
// taking turns, so that warm-up and noise weigh the same on both.
struct Best {
  // Each field starts at 1e300, so the first Add always replaces all four.
  double qi = 1e300, qr = 1e300, bi = 1e300, br = 1e300;
  // Each field keeps its own minimum, so the best insert time and the best read time may come from
  // different rounds.
  void Add(std::pair<double, double> q, std::pair<double, double> bare) {
    qi = std::min(qi, q.first);
    qr = std::min(qr, q.second);
    bi = std::min(bi, bare.first);
    br = std::min(br, bare.second);
  }
  void Print(const char* dialect) const {
    Report(dialect, "10000 inserts (1 tx)", qi, bi);
    Report(dialect, "10000 reads by id", qr, br);
  }
};

int main() {
  std::string dir =
      (std::filesystem::temp_directory_path() / ("vek-db-bench-" + std::to_string(getpid())))
          .string();
  Best sqlite;
  // Six rounds run, with even rounds timing Q first and odd rounds the bare loop first. Order
  // effects such as cache warmth therefore fall on both sides alike.
  for (int round = 0; round < 6; ++round) {
    // The folder is removed and recreated each round, so both files start empty and ThroughQ can
    // create its table.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto db = dbx::OpenSqlite(dir + "/q.sqlite");
    if (!db.ok()) Die(db.error().Message());
    std::pair<double, double> q, bare;
    if (round % 2 == 0) {
      q = ThroughQ(**db);
      bare = BareSqlite(dir + "/bare.sqlite");
    } else {
      bare = BareSqlite(dir + "/bare.sqlite");
      q = ThroughQ(**db);
    }
    sqlite.Add(q, bare);
  }
  std::filesystem::remove_all(dir);
  sqlite.Print("sqlite");

  const char* pg = std::getenv("VEK_TEST_PG_URL");
  // An empty VEK_TEST_PG_URL counts as unset.
  if (pg == nullptr || *pg == '\0') {
    std::printf("pgsql   skipped: VEK_TEST_PG_URL is not set\n");
    return 0;
  }
  dbx::Options o;
  o.Connection = "pgsql";
  o.URL = pg;
  auto db = dbx::Open(o);
  if (!db.ok()) Die(db.error().Message());
  (void)(*db)->Exec((*db)->Pool(), "DROP TABLE IF EXISTS bench_items");
  Best postgres;
  // Here Q always runs first. Its table is dropped before the bare run creates its own, and that
  // run drops it again at its end.
  for (int round = 0; round < 3; ++round) {
    auto q = ThroughQ(**db);
    (void)(*db)->Exec((*db)->Pool(), "DROP TABLE bench_items");
    postgres.Add(q, BarePostgres(pg));
  }
  postgres.Print("pgsql");
  return 0;
}
