#include "dbx/dbx.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include "base/blocking.h"
#include "base/crypto.h"
#include "base/text.h"
#include "dbx/driver.h"

namespace vekplane::dbx {

namespace {

constexpr int kPostgresMaxOpen = 20;

std::string Base36(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  }
  return out;
}

// URL user information: unreserved characters and "$&+,;=" stay, the rest
// is percent-escaped (":", "@", "/" and "?" among them).
std::string EscapeUserInfo(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~$&+,;=").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += base::UpperHexDigit(c >> 4);
      out += base::UpperHexDigit(c);
    }
  }
  return out;
}

// Creates the missing folders of `dir`, each 0700; failures are left for the
// first statement to report.
void MakeFolders(const std::string& dir) {
  if (dir.empty()) return;
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      std::string part = dir.substr(0, i);
      struct stat st;
      if (stat(part.c_str(), &st) != 0) mkdir(part.c_str(), 0700);
    }
  }
}

// The file a "file:" URI names, so that it can be created 0600 before SQLite
// creates it with 0644 less the umask (SQLite gives the -wal, -shm and
// journal files the mode of the database file). Empty when SQLite would not
// create a file there: an in-memory database, "mode=ro" or "mode=rw", a
// "vfs=" of its own, a host other than localhost, an invalid escape.
std::string URIFile(std::string_view uri) {
  std::string_view rest = uri.substr(5);  // after "file:"
  rest = rest.substr(0, rest.find('#'));
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? "" : rest.substr(q + 1);
  if (path.starts_with("//")) {
    path.remove_prefix(2);
    size_t slash = path.find('/');
    std::string_view host = path.substr(0, slash);
    if ((!host.empty() && host != "localhost") || slash == std::string_view::npos) return "";
    path.remove_prefix(slash);
  }
  for (const std::string& param : base::Split(query, "&")) {
    if (param.starts_with("vfs=")) return "";
    if (param.starts_with("mode=") && param != "mode=rwc") return "";
  }
  Result<std::string> file = base::Unescape(path, false);
  return file.ok() ? *file : std::string();
}

std::string InsertSQL(std::string_view table, const std::vector<std::string>& columns) {
  size_t size = 32 + table.size() + 3 * columns.size();
  for (const std::string& c : columns) size += c.size() + 2;
  std::string sql;
  sql.reserve(size);
  sql += "INSERT INTO ";
  sql += table;
  sql += " (";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += columns[i];
  }
  sql += ") VALUES (";
  for (size_t i = 0; i < columns.size(); ++i) sql += i > 0 ? ", ?" : "?";
  sql += ")";
  return sql;
}

Error QueryFailure(const Error& err, std::string_view sql) {
  return Error::Wrap(err.Message() + ": " + std::string(sql), err);
}

}  // namespace

namespace internal {
Error DriverFailure(std::string message, int sqlite_code, std::string sql_state) {
  return Error::WithDetail(std::move(message), DriverError{sqlite_code, std::move(sql_state)});
}
}  // namespace internal

const Error& ErrReentrant() {
  static const Error kErr(
      "dbx: statement on the pool, or a second transaction, from a thread inside a transaction "
      "(it could wait for ever for a connection); run it on the transaction's executor");
  return kErr;
}

DB::DB(std::string dialect, std::unique_ptr<internal::Driver> driver)
    : dialect_(std::move(dialect)), driver_(std::move(driver)) {}

DB::~DB() { (void)Close(); }  // a destructor has no caller to tell


Executor& DB::Pool() { return driver_->Pool(); }

Args NormalizeArgs(std::string_view dialect, const Args& args) {
  Args out;
  out.reserve(args.size());
  for (const SQLValue& a : args) {
    if (const Time* t = a.if_time()) {
      out.emplace_back(FormatTime(*t));
    } else if (const bool* b = a.if_bool(); b && dialect != kPgsql) {
      out.emplace_back(int64_t{*b ? 1 : 0});
    } else {
      out.push_back(a);
    }
  }
  return out;
}

namespace {

// A statement ready for the driver: rebound for PostgreSQL. The arguments
// go as they are: both drivers bind times and booleans exactly as
// NormalizeArgs maps them, which spares a copy of every argument list.
class Bound {
 public:
  Bound(bool pg, std::string_view sql, const Args& args) : sql_(sql), args_(&args) {
    if (pg) {
      rebound_.reserve(sql.size() + 8);
      int n = 0;
      for (char c : sql) {
        if (c == '?') {
          rebound_ += '$';
          rebound_ += std::to_string(++n);
        } else {
          rebound_ += c;
        }
      }
      sql_ = rebound_;
    }
  }
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

  std::string_view sql() const { return sql_; }
  const Args& args() const { return *args_; }

 private:
  std::string rebound_;
  std::string_view sql_;
  const Args* args_;
};

}  // namespace

std::string DB::Rebind(std::string_view sql) const {
  static const Args kNone;
  return std::string(Bound(IsPostgres(), sql, kNone).sql());
}

Result<ExecResult> DB::Exec(Executor& ex, std::string_view sql, const Args& args) const {
  if (base::InNonBlockingScope()) return base::WouldBlock();
  Bound b(IsPostgres(), sql, args);
  return ex.ExecContext(b.sql(), b.args());
}

Result<std::vector<Row>> DB::Query(Executor& ex, std::string_view sql, const Args& args) const {
  if (base::InNonBlockingScope()) return base::WouldBlock();
  Bound b(IsPostgres(), sql, args);
  Result<std::vector<Row>> rows = ex.QueryContext(b.sql(), b.args());
  if (!rows.ok()) return QueryFailure(rows.error(), sql);
  return rows;
}

Result<std::optional<Row>> DB::First(Executor& ex, std::string_view sql, const Args& args) const {
  if (base::InNonBlockingScope()) return base::WouldBlock();
  Bound b(IsPostgres(), sql, args);
  Result<std::optional<Row>> row = ex.QueryRowContext(b.sql(), b.args());
  if (!row.ok()) return QueryFailure(row.error(), sql);
  return row;
}

Error Executor::QueryEachContext(std::string_view sql, const Args& args,
                                  const std::function<Error(const Row&)>& fn) {
  VEK_TRY(std::vector<Row> rows, QueryContext(sql, args));
  for (const Row& r : rows) VEK_RETURN_IF_ERROR(fn(r));
  return Error();
}

Error DB::Each(Executor& ex, std::string_view sql, const Args& args,
               const std::function<Error(const Row&)>& fn) const {
  if (base::InNonBlockingScope()) return base::WouldBlock();
  Bound b(IsPostgres(), sql, args);
  bool stopped = false;  // by fn, whose error goes back unchanged
  Error err = ex.QueryEachContext(b.sql(), b.args(), [&](const Row& r) -> Error {
    Error e = fn(r);
    stopped = static_cast<bool>(e);
    return e;
  });
  if (err && !stopped) return QueryFailure(err, sql);
  return err;
}

Result<int64_t> DB::Count(Executor& ex, std::string_view sql, const Args& args) const {
  VEK_TRY(std::optional<Row> row, First(ex, sql, args));
  if (!row || row->size() == 0) return int64_t{0};
  return AsInt64(row->At(0));
}

Result<int64_t> DB::Insert(Executor& ex, std::string_view table,
                           const std::vector<std::string>& columns, const Args& values) const {
  if (base::InNonBlockingScope()) return base::WouldBlock();
  std::string sql = InsertSQL(table, columns);
  if (IsPostgres()) sql += " RETURNING id";
  Bound b(IsPostgres(), sql, values);
  if (IsPostgres()) {
    Result<std::optional<Row>> row = ex.QueryRowContext(b.sql(), b.args());
    if (!row.ok()) return row.error();
    if (!*row) return Error("dbx: INSERT INTO " + std::string(table) + " returned no id");
    return (*row)->Int64("id");
  }
  VEK_TRY(ExecResult res, ex.ExecContext(b.sql(), b.args()));
  return res.LastInsertId;
}

Error DB::InsertNoID(Executor& ex, std::string_view table, const std::vector<std::string>& columns,
                     const Args& values) const {
  return Exec(ex, InsertSQL(table, columns), values).error();
}

Error DB::UpdateByID(Executor& ex, std::string_view table, int64_t id,
                     const std::vector<std::string>& columns, const Args& values) const {
  if (columns.empty()) return Error();
  std::string sql = "UPDATE ";
  sql += table;
  sql += " SET ";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += columns[i];
    sql += " = ?";
  }
  sql += " WHERE id = ?";
  Args args = values;
  args.emplace_back(id);
  return Exec(ex, sql, args).error();
}

Error DB::Transaction(const std::function<Error(Executor& tx)>& fn) {
  if (base::InNonBlockingScope()) return base::WouldBlock();
  VEK_TRY(std::unique_ptr<internal::TxExecutor> tx, driver_->Begin());
  // An exception from fn unwinds through tx's destructor, which rolls back.
  Error err = fn(*tx);
  if (err) {
    (void)tx->Rollback();
    return err;
  }
  return tx->Commit();
}

Error DB::WithPageCache(Executor& ex, int64_t kib, const std::function<Error()>& fn) const {
  if (IsPostgres()) return fn();
  // The size reads in pages when positive, in KiB when negative.
  Result<int64_t> had = Count(ex, "PRAGMA cache_size");
  if (!had.ok()) return fn();
  int64_t hadKiB = -*had;
  if (*had > 0) {
    Result<int64_t> page = Count(ex, "PRAGMA page_size");
    if (!page.ok()) return fn();
    hadKiB = *had * *page / 1024;
  }
  if (hadKiB >= kib) return fn();
  if (Exec(ex, "PRAGMA cache_size = " + std::to_string(-kib)).error()) return fn();
  Error err = fn();
  // Only memory rides on it: fn's outcome stands either way.
  (void)Exec(ex, "PRAGMA cache_size = " + std::to_string(*had)).error();
  return err;
}

Error DB::Close() { return driver_ ? driver_->Close() : Error(); }

std::string PostgresURL(const Options& opts) {
  if (!opts.URL.empty()) return opts.URL;
  std::string url = "postgres://" + EscapeUserInfo(opts.Username) + ":" +
                    EscapeUserInfo(opts.Password) + "@" + opts.Host + ":" + opts.Port + "/" +
                    base::PathEscape(opts.Database);
  if (!opts.SSLMode.empty()) url += "?sslmode=" + base::QueryEscape(opts.SSLMode);
  return url;
}

Result<std::unique_ptr<DB>> Open(const Options& opts) {
  if (opts.Connection == kPgsql) {
    VEK_TRY(std::unique_ptr<internal::Driver> driver,
            internal::NewPostgresDriver(PostgresURL(opts), kPostgresMaxOpen));
    return std::unique_ptr<DB>(new DB(std::string(kPgsql), std::move(driver)));
  }
  return OpenSqlite(opts.Database, &opts);
}

Result<std::unique_ptr<DB>> OpenSqlite(std::string_view path, const Options* opts) {
  static const Options kDefaults;
  // Configured opens default to the write-ahead log with NORMAL syncing:
  // readers never wait for the writer, and a commit appends to the log
  // without waiting for the disk (the log is synced at checkpoints), where
  // the rollback journal pays two or three syncs per commit. A configured
  // value, "DELETE" say, wins. An open without configuration sets neither.
  std::string journal, synchronous;
  if (opts != nullptr) {
    journal = opts->JournalMode.empty() ? "WAL" : opts->JournalMode;
    synchronous = opts->Synchronous.empty() ? "NORMAL" : opts->Synchronous;
  } else {
    opts = &kDefaults;
  }
  bool memory = path == ":memory:" || path.find("mode=memory") != std::string_view::npos;
  internal::SqliteSettings s;
  if (path == ":memory:") {
    // Each open gets its own name; the counter keeps two opens within one
    // clock tick apart.
    static std::atomic<uint64_t> counter{0};
    uint64_t ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
    s.uri = "file:memdb" + Base36(ns) + "_" + Base36(counter++) + "?mode=memory&cache=shared";
  } else if (!path.starts_with("file:")) {
    std::string file(path.substr(0, path.find('?')));
    size_t slash = file.rfind('/');
    if (slash != std::string::npos) MakeFolders(file.substr(0, slash == 0 ? 1 : slash));
    if (!memory) s.create_file = file;
    s.uri = "file:" + std::string(path);
  } else {
    if (!memory) s.create_file = URIFile(path);
    s.uri = std::string(path);
  }

  std::vector<std::string> options;
  if (opts->ForeignKeys) options.push_back("_pragma=foreign_keys(1)");
  options.push_back("_pragma=busy_timeout(" +
                    (opts->BusyTimeout.empty() ? std::string("5000") : opts->BusyTimeout) + ")");
  if (!journal.empty()) options.push_back("_pragma=journal_mode(" + journal + ")");
  if (!synchronous.empty()) options.push_back("_pragma=synchronous(" + synchronous + ")");
  s.uri += s.uri.find('?') == std::string::npos ? "?" : "&";
  s.uri += base::Join(options, "&");

  // The "_pragma=" options are ours, not SQLite's: take them out of the URI
  // and run them after opening, in order.
  size_t q = s.uri.find('?');
  std::string base = s.uri.substr(0, q);
  std::vector<std::string> kept;
  for (const std::string& param : base::Split(std::string_view(s.uri).substr(q + 1), "&")) {
    if (param.starts_with("_pragma=")) {
      Result<std::string> value = base::Unescape(std::string_view(param).substr(8), true);
      if (!value.ok()) return Error::Prefix("dbx: invalid SQLite option: ", value.error());
      if (!value->empty()) s.pragmas.push_back(*value);
    } else if (!param.empty()) {
      kept.push_back(param);
    }
  }
  s.uri = kept.empty() ? base : base + "?" + base::Join(kept, "&");
  return std::unique_ptr<DB>(new DB(std::string(kSqlite), internal::NewSqliteDriver(std::move(s))));
}

}  // namespace vekplane::dbx
