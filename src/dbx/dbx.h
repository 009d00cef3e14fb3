#ifndef VEKPLANE_DBX_DBX_H_
#define VEKPLANE_DBX_DBX_H_

// DB is the only door to SQL: it opens SQLite (through the SQLite C API) or
// PostgreSQL (through libpq), lets one SQL text with "?" placeholders serve
// both dialects, normalises arguments so that times, booleans and absent
// values are stored the same way everywhere, and returns rows with tolerant
// converters (row.h, value.h).
//
//   auto db = dbx::OpenSqlite(":memory:");
//   if (!db.ok()) return db.error();
//   dbx::DB& d = **db;
//   VEK_TRY(int64_t id, d.Insert(d.Pool(), "users", {"name", "email"}, {"a", "a@x"}));
//   VEK_TRY(auto row, d.First(d.Pool(), "SELECT * FROM users WHERE id = ?", {id}));
//   Error err = d.Transaction([&](dbx::Executor& tx) -> Error {
//     return d.Exec(tx, "DELETE FROM users WHERE id = ?", {id}).error();
//   });
//
// Every statement operation takes the Executor it runs on first: Pool() or
// the transaction handed to a Transaction function, so the same code runs
// inside and outside a transaction.
//
// Thread-safety: a DB may be used from any number of threads. SQLite has
// exactly one connection, opened by the first statement and kept until
// Close: all work is serialised on it and a transaction holds it from begin
// to end (BEGIN IMMEDIATE: it takes the file's write lock at once, so
// another process's writer makes it wait out the busy timeout instead of
// failing halfway). PostgreSQL keeps a pool of up to 20 connections, each opened when
// first needed; further statements wait for a free one. The Executor of a
// transaction belongs to the thread running the Transaction function.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dbx/row.h"
#include "dbx/value.h"

namespace vekplane::dbx {

inline constexpr std::string_view kSqlite = "sqlite";
inline constexpr std::string_view kPgsql = "pgsql";

// How to open the database; the fields mirror the DB_* settings.
struct Options {
  std::string Connection = "sqlite";  // "pgsql" selects PostgreSQL
  // PostgreSQL: URL, used unchanged when set (postgres:// URIs and libpq
  // key=value strings both work), else built from the five fields below.
  std::string URL;
  // SQLite: the file path, ":memory:", or a "file:" URI. PostgreSQL: the
  // database name.
  std::string Database;
  std::string Host;
  std::string Port;
  std::string Username;
  std::string Password;
  std::string SSLMode;
  // SQLite connection settings; an empty text means "not set".
  bool ForeignKeys = true;
  std::string BusyTimeout;  // milliseconds; "5000" when empty
  std::string JournalMode;
  std::string Synchronous;
};

// Options from any record with the same field names (config::DBConfig), so
// the caller maps its configuration without dbx depending on it.
template <class C>
Options OptionsFrom(const C& c) {
  Options o;
  o.Connection = c.Connection;
  o.URL = c.URL;
  o.Database = c.Database;
  o.Host = c.Host;
  o.Port = c.Port;
  o.Username = c.Username;
  o.Password = c.Password;
  o.SSLMode = c.SSLMode;
  o.ForeignKeys = c.ForeignKeys;
  o.BusyTimeout = c.BusyTimeout;
  o.JournalMode = c.JournalMode;
  o.Synchronous = c.Synchronous;
  return o;
}

// What a statement changed. LastInsertId is SQLite's last inserted row id
// (0 under PostgreSQL, which reports ids through RETURNING).
struct ExecResult {
  int64_t RowsAffected = 0;
  int64_t LastInsertId = 0;
};

// Detail attached to every error the database reports, found with
// err.As<dbx::DriverError>(): the SQLite extended result code, or the
// PostgreSQL SQLSTATE, so callers can tell a unique violation from others.
struct DriverError {
  int sqlite_code = 0;    // 0 under PostgreSQL
  std::string sql_state;  // "" under SQLite; e.g. "23505"
};

// Returned, instead of waiting for ever, when a thread inside Transaction
// runs a statement on the pool or begins a second transaction, on both
// dialects: under SQLite its transaction holds the only connection, under
// PostgreSQL enough such threads hold every connection while each waits for
// one more. Test with err.Is(dbx::ErrReentrant()).
const Error& ErrReentrant();

// What a statement runs on: the pool, or one open transaction. Statements
// handed to an Executor directly must already be in the dialect's form
// ("$1" under PostgreSQL); arguments are bound as NormalizeArgs maps them.
// Code normally goes through DB's operations, which rebind first.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result<ExecResult> ExecContext(std::string_view sql, const Args& args) = 0;
  virtual Result<std::vector<Row>> QueryContext(std::string_view sql, const Args& args) = 0;
  // The first row, none when the query returns no row.
  virtual Result<std::optional<Row>> QueryRowContext(std::string_view sql, const Args& args) = 0;
  // Hands every row to fn in order, stopping at fn's first error, which it
  // returns. The Row passed is valid only during the call and may be one
  // object refilled for each row (the drivers do so, allocating per column
  // only when a value outgrows the one before). fn must run no statement:
  // the connection is held while it runs. By default, QueryContext's rows.
  virtual Error QueryEachContext(std::string_view sql, const Args& args,
                                 const std::function<Error(const Row&)>& fn);
};

namespace internal {
class Driver;
}  // namespace internal

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // "sqlite" or "pgsql".
  const std::string& Dialect() const { return dialect_; }
  bool IsPostgres() const { return dialect_ == kPgsql; }
  // The connection pool as an Executor.
  Executor& Pool();

  // PostgreSQL: every "?" becomes "$1", "$2", ... from the left (the text is
  // not parsed, so a "?" inside a literal is numbered too). SQLite: unchanged.
  std::string Rebind(std::string_view sql) const;

  // Rebind, NormalizeArgs, then the executor's exec. Errors are the driver's.
  // A text argument holding a NUL byte is refused under PostgreSQL, whose
  // text cannot hold one (it would be cut there); SQLite stores it whole.
  Result<ExecResult> Exec(Executor& ex, std::string_view sql, const Args& args = {}) const;
  // All rows. A failure reads "<driver message>: <sql as given, with ?>".
  Result<std::vector<Row>> Query(Executor& ex, std::string_view sql, const Args& args = {}) const;
  // The first row of Query; none when there is none.
  Result<std::optional<Row>> First(Executor& ex, std::string_view sql, const Args& args = {}) const;
  // Query's rows one at a time (Executor::QueryEachContext): fn's first
  // error stops the reading and is returned as it is; a failing statement
  // reads as in Query.
  Error Each(Executor& ex, std::string_view sql, const Args& args,
             const std::function<Error(const Row&)>& fn) const;
  // AsInt64 of the first column of the first row; 0 when there is no row.
  Result<int64_t> Count(Executor& ex, std::string_view sql, const Args& args = {}) const;
  // "INSERT INTO t (a, b) VALUES (?, ?)"; PostgreSQL appends " RETURNING id"
  // and reads the id, SQLite returns the last insert id.
  Result<int64_t> Insert(Executor& ex, std::string_view table,
                         const std::vector<std::string>& columns, const Args& values) const;
  // The same INSERT for tables without an id.
  Error InsertNoID(Executor& ex, std::string_view table, const std::vector<std::string>& columns,
                   const Args& values) const;
  // "UPDATE t SET a = ?, b = ? WHERE id = ?"; no columns runs nothing.
  Error UpdateByID(Executor& ex, std::string_view table, int64_t id,
                   const std::vector<std::string>& columns, const Args& values) const;

  // Begins a transaction on the pool, runs fn with it, commits when fn
  // returns no error (returning the commit's error), else rolls back and
  // returns fn's error (a rollback error is dropped). An exception thrown by
  // fn rolls back too and then propagates unchanged.
  Error Transaction(const std::function<Error(Executor& tx)>& fn);

  // SQLite: runs fn with the page cache of the connection that `ex` writes
  // on at least `kib` KiB, and gives that connection back the size it had
  // once fn returns, whatever fn returned (a larger size is left alone). A
  // write larger than the cache spills pages to the log mid-transaction and
  // writes them again each time it comes back to them. The pages are taken
  // only as the work fills them and freed when the size is put back. A size
  // that cannot be read leaves the cache as it is. PostgreSQL (no such
  // per-connection setting): fn alone.
  Error WithPageCache(Executor& ex, int64_t kib, const std::function<Error()>& fn) const;

  // Closes every connection; later statements fail. Idempotent.
  Error Close();

 private:
  friend Result<std::unique_ptr<DB>> Open(const Options& opts);
  friend Result<std::unique_ptr<DB>> OpenSqlite(std::string_view path, const Options* opts);
  DB(std::string dialect, std::unique_ptr<internal::Driver> driver);

  std::string dialect_;
  std::unique_ptr<internal::Driver> driver_;
};

// PostgreSQL when opts.Connection is "pgsql", else OpenSqlite(opts.Database,
// &opts). Does not contact the server or open the file: the first statement
// does. Errors: a malformed URL or option text.
Result<std::unique_ptr<DB>> Open(const Options& opts);
// SQLite at `path`. With options, an empty JournalMode means "WAL" and an
// empty Synchronous "NORMAL". With no options: foreign keys on, busy
// timeout 5000, no journal-mode or synchronous setting. ":memory:" opens a new, empty shared
// in-memory database on every call. For a plain path the missing parent
// folders are created 0700; a new database file, named by a plain path or a
// "file:" URI, is created 0600, and so are its -wal, -shm and journal files.
Result<std::unique_ptr<DB>> OpenSqlite(std::string_view path, const Options* opts = nullptr);

// The PostgreSQL URL Open uses: opts.URL when set, else
// postgres://user:password@host:port/database[?sslmode=...].
std::string PostgresURL(const Options& opts);
// Arguments as they are bound: times to FormatTime text, booleans to 1/0
// under SQLite (kept under PostgreSQL); everything else unchanged.
Args NormalizeArgs(std::string_view dialect, const Args& args);

}  // namespace vekplane::dbx

#endif  // VEKPLANE_DBX_DBX_H_
