// The SQLite driver: one writing connection, opened by the first statement
// and kept until Close, leased to one user at a time (a pool statement, or a
// transaction from BEGIN to COMMIT/ROLLBACK). Prepared statements are cached
// per SQL text on each connection.
//
// When that connection finds the database file in write-ahead-log mode,
// pool SELECTs run on kMaxReaders read-only connections beside it (a thread
// uses the one its id hashes to), so that reads neither queue on one lock nor
// wait for a writer: in that mode a
// reader sees every transaction committed before its statement began. A
// thread whose transaction holds the writer still gets ErrReentrant from
// the pool, readers included (its reads belong on the transaction). In-memory
// databases and other journal modes keep the one connection.

#include <fcntl.h>
#include <strings.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "dbx/driver.h"

namespace vekplane::dbx::internal {

namespace {

constexpr size_t kMaxCachedStatements = 128;
constexpr size_t kMaxReaders = 8;

// Whether the statement text is a plain SELECT, which cannot write.
bool IsSelect(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r')) ++i;
  if (sql.size() - i < 7) return false;
  static constexpr std::string_view kSelect = "select";
  for (size_t k = 0; k < kSelect.size(); ++k) {
    char c = sql[i + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSelect[k]) return false;
  }
  const char next = sql[i + kSelect.size()];
  return next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '(' || next == '*';
}

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

Error ClosedError() { return Error("sql: database is closed"); }
Error TxDoneError() { return Error("sql: transaction has already been committed or rolled back"); }

// The connection and its statement cache; used only by the lease holder.
class Connection {
 public:
  ~Connection() { CloseHandle(); }

  bool IsOpen() const { return db_ != nullptr; }

  Error OpenHandle(const SqliteSettings& s) {
    if (!s.create_file.empty()) {
      // A new database file holds password hashes and tokens: owner only.
      // SQLite gives its journal files the mode of the database file.
      int fd = ::open(s.create_file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(
        s.uri.c_str(), &db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        nullptr);
    if (rc != SQLITE_OK) {
      Error err = DriverFailure(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc),
                                db ? sqlite3_extended_errcode(db) : rc, "");
      sqlite3_close(db);
      return err;
    }
    sqlite3_extended_result_codes(db, 1);
    db_ = db;
    for (const std::string& pragma : s.pragmas) {
      if (Error err = Exec("PRAGMA " + pragma, {}, false).error()) {
        CloseHandle();
        return Error::Prefix("PRAGMA " + pragma + ": ", err);
      }
    }
    return Error();
  }

  void CloseHandle() {
    for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  bool InTransaction() const { return db_ && !sqlite3_get_autocommit(db_); }

  // Whether the connection's database is a file in write-ahead-log mode.
  bool FileInWalMode() const {
    if (!db_) return false;
    const char* file = sqlite3_db_filename(db_, "main");
    if (file == nullptr || *file == '\0') return false;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &st, nullptr) != SQLITE_OK) return false;
    bool wal = false;
    if (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* mode = sqlite3_column_text(st, 0);
      wal = mode != nullptr && strcasecmp(reinterpret_cast<const char*>(mode), "wal") == 0;
    }
    sqlite3_finalize(st);
    return wal;
  }

  // `cache`: keep the prepared statement for the next call with this text.
  Result<ExecResult> Exec(std::string_view sql, const Args& args, bool cache = true) {
    VEK_TRY(Statement st, Prepare(sql, cache));
    VEK_RETURN_IF_ERROR(Bind(st.stmt, args));
    if (st.stmt == nullptr) return ExecResult{};  // blank text or comments only
    int rc;
    while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
    }
    Error err = rc == SQLITE_DONE ? Error() : LastError();
    Done(st);
    if (err) return err;
    return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
  }

  Result<std::vector<Row>> Query(std::string_view sql, const Args& args, size_t limit) {
    VEK_TRY(Statement st, Prepare(sql, true));
    VEK_RETURN_IF_ERROR(Bind(st.stmt, args));
    std::vector<Row> rows;
    if (st.stmt == nullptr) return rows;
    std::shared_ptr<const Row::Columns> cols = ColumnsOf(st);
    const int n = static_cast<int>(cols->size());
    int rc;
    while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
      std::vector<SQLValue> values;
      values.reserve(n);
      for (int i = 0; i < n; ++i) values.push_back(Column(st.stmt, i));
      rows.emplace_back(cols, std::move(values));
      if (rows.size() == limit) {
        rc = SQLITE_DONE;
        break;
      }
    }
    Error err = rc == SQLITE_DONE ? Error() : LastError();
    Done(st);
    if (err) return err;
    return rows;
  }

  // Every row to fn, read into one Row refilled in place.
  Error Each(std::string_view sql, const Args& args, const std::function<Error(const Row&)>& fn) {
    VEK_TRY(Statement st, Prepare(sql, true));
    VEK_RETURN_IF_ERROR(Bind(st.stmt, args));
    if (st.stmt == nullptr) return Error();
    std::shared_ptr<const Row::Columns> cols = ColumnsOf(st);
    const int n = static_cast<int>(cols->size());
    Row row(cols, std::vector<SQLValue>(static_cast<size_t>(n)));
    std::vector<SQLValue>& values = row.MutableValues();
    int rc;
    Error stop;
    while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
      for (int i = 0; i < n; ++i) FillColumn(st.stmt, i, values[static_cast<size_t>(i)]);
      if ((stop = fn(row))) break;
    }
    Error err = stop || rc == SQLITE_DONE ? Error() : LastError();
    Done(st);
    return stop ? stop : err;
  }

 private:
  struct Cached {
    sqlite3_stmt* stmt = nullptr;  // null for a text without a statement
    std::shared_ptr<const Row::Columns> columns;
  };
  struct Statement {
    sqlite3_stmt* stmt = nullptr;
    Cached* cached = nullptr;  // null when the statement is not cached
  };

  Error LastError() const {
    return DriverFailure(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_), "");
  }

  Result<Statement> Prepare(std::string_view sql, bool cache) {
    if (cache) {
      auto it = cache_.find(sql);
      if (it != cache_.end()) return Statement{it->second.stmt, &it->second};
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                cache ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, &tail);
    if (rc != SQLITE_OK) return LastError();
    // One call runs one statement, as under PostgreSQL; a second one would
    // otherwise be dropped without a word.
    const char* end = sql.data() + sql.size();
    if (tail != nullptr && tail < end) {
      sqlite3_stmt* next = nullptr;
      rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &next, nullptr);
      Error err = rc != SQLITE_OK ? LastError() : Error();
      if (next != nullptr) err = Error("dbx: more than one statement in one call");
      sqlite3_finalize(next);
      if (err) {
        sqlite3_finalize(stmt);
        return err;
      }
    }
    if (!cache) return Statement{stmt, nullptr};
    if (cache_.size() >= kMaxCachedStatements) {
      for (auto& [text, c] : cache_) sqlite3_finalize(c.stmt);
      cache_.clear();
    }
    auto [it, inserted] = cache_.emplace(std::string(sql), Cached{stmt, nullptr});
    return Statement{stmt, &it->second};
  }

  // Resets a cached statement for its next use, finalises an uncached one.
  void Done(const Statement& st) {
    if (st.cached) {
      if (st.stmt) sqlite3_reset(st.stmt);
    } else {
      sqlite3_finalize(st.stmt);
    }
  }

  Error Bind(sqlite3_stmt* stmt, const Args& args) {
    int want = stmt ? sqlite3_bind_parameter_count(stmt) : 0;
    if (want != static_cast<int>(args.size())) {
      return Error("sql: expected " + std::to_string(want) + " arguments, got " +
                   std::to_string(args.size()));
    }
    // An insert's created_at and updated_at are one instant: format it once.
    const Time* lastTime = nullptr;
    std::string timeText;
    for (int i = 0; i < want; ++i) {
      const SQLValue& a = args[i];
      int rc = SQLITE_OK;
      switch (a.kind()) {
        case SQLValue::Kind::kNull:
          rc = sqlite3_bind_null(stmt, i + 1);
          break;
        case SQLValue::Kind::kInt:
          rc = sqlite3_bind_int64(stmt, i + 1, *a.if_int());
          break;
        case SQLValue::Kind::kFloat:
          rc = sqlite3_bind_double(stmt, i + 1, *a.if_float());
          break;
        case SQLValue::Kind::kBool:
          rc = sqlite3_bind_int64(stmt, i + 1, *a.if_bool() ? 1 : 0);
          break;
        case SQLValue::Kind::kText:
          // The arguments outlive the statement's run: no copy needed.
          rc = sqlite3_bind_text64(stmt, i + 1, a.if_text()->data(), a.if_text()->size(),
                                   SQLITE_STATIC, SQLITE_UTF8);
          break;
        case SQLValue::Kind::kBytes:
          rc = sqlite3_bind_blob64(stmt, i + 1, a.if_bytes()->data.data(),
                                   a.if_bytes()->data.size(), SQLITE_STATIC);
          break;
        case SQLValue::Kind::kTime: {
          if (lastTime == nullptr || *lastTime != *a.if_time()) timeText = FormatTime(*a.if_time());
          lastTime = a.if_time();
          rc = sqlite3_bind_text64(stmt, i + 1, timeText.data(), timeText.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
          break;
        }
      }
      if (rc != SQLITE_OK) return LastError();
    }
    return Error();
  }

  // The column names of a statement, kept with the cached statement and
  // rebuilt when a schema change has altered them.
  std::shared_ptr<const Row::Columns> ColumnsOf(const Statement& st) {
    const int n = st.stmt ? sqlite3_column_count(st.stmt) : 0;
    if (st.cached && st.cached->columns && static_cast<int>(st.cached->columns->size()) == n) {
      bool same = true;
      for (int i = 0; i < n && same; ++i) {
        same = (*st.cached->columns)[i] == sqlite3_column_name(st.stmt, i);
      }
      if (same) return st.cached->columns;
    }
    auto cols = std::make_shared<Row::Columns>();
    cols->reserve(n);
    for (int i = 0; i < n; ++i) cols->emplace_back(sqlite3_column_name(st.stmt, i));
    if (st.cached) st.cached->columns = cols;
    return cols;
  }

  static SQLValue Column(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        return SQLValue(static_cast<int64_t>(sqlite3_column_int64(stmt, i)));
      case SQLITE_FLOAT:
        return SQLValue(sqlite3_column_double(stmt, i));
      case SQLITE_TEXT: {
        const unsigned char* p = sqlite3_column_text(stmt, i);
        return SQLValue(std::string(reinterpret_cast<const char*>(p),
                                    static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
      }
      case SQLITE_BLOB: {
        const void* p = sqlite3_column_blob(stmt, i);
        size_t len = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
        return SQLValue(Bytes{p ? std::string(static_cast<const char*>(p), len) : std::string()});
      }
      default:
        return SQLValue();
    }
  }

  // Column as a value, written over `v` (a text or blob reusing its storage).
  static void FillColumn(sqlite3_stmt* stmt, int i, SQLValue& v) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_TEXT: {
        const unsigned char* p = sqlite3_column_text(stmt, i);
        v.AssignText(std::string_view(reinterpret_cast<const char*>(p),
                                      static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
        return;
      }
      case SQLITE_BLOB: {
        const void* p = sqlite3_column_blob(stmt, i);
        size_t len = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
        v.AssignBytes(p ? std::string_view(static_cast<const char*>(p), len) : std::string_view());
        return;
      }
      default:
        v = Column(stmt, i);
    }
  }

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, Cached, StringHash, std::equal_to<>> cache_;
};

class SqliteDriver;

// A lease on the one connection, taken by a pool statement for its run and
// by a transaction for its whole life.
class Lease {
 public:
  explicit Lease(SqliteDriver* d) : d_(d) {}
  Lease(Lease&& o) noexcept : d_(o.d_) { o.d_ = nullptr; }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();
  Connection& conn();

 private:
  SqliteDriver* d_;
};

class SqliteDriver : public Driver {
 public:
  explicit SqliteDriver(SqliteSettings s) : settings_(std::move(s)), pool_(this) {}
  ~SqliteDriver() override { (void)Close(); }  // a destructor has no caller to tell

  Executor& Pool() override { return pool_; }
  Result<std::unique_ptr<TxExecutor>> Begin() override;

  Error Close() override {
    if (HeldHere()) return ErrReentrant();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !leased_; });
    closed_ = true;
    conn_.CloseHandle();
    cv_.notify_all();
    lock.unlock();
    closing_.store(true, std::memory_order_release);
    for (Reader& r : readers_) {
      std::lock_guard<std::mutex> reader(r.mu);
      r.conn.CloseHandle();
    }
    return Error();
  }

  // Waits for the connection and opens it when it is not open yet.
  Result<Lease> Acquire() {
    if (HeldHere()) return ErrReentrant();
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return !leased_ || closed_; });
      if (closed_) return ClosedError();
      leased_ = true;
    }
    Lease lease(this);
    if (!conn_.IsOpen()) {
      VEK_RETURN_IF_ERROR(conn_.OpenHandle(settings_));
      readers_ready_.store(conn_.FileInWalMode(), std::memory_order_release);
    }
    return lease;
  }

  // Whether pool SELECTs may run on reader connections.
  bool ReadersReady() const { return readers_ready_.load(std::memory_order_acquire); }

  // Runs a SELECT on the reader stripe of this thread. Each stripe is one
  // read-only connection, opened on first use, under a mutex of its own, so
  // that concurrent readers spread over the stripes instead of queueing on
  // one lock.
  Result<std::vector<Row>> ReadQuery(std::string_view sql, const Args& args, size_t limit) {
    return OnReader([&](Connection& conn) -> Result<std::vector<Row>> { return conn.Query(sql, args, limit); });
  }
  Error ReadEach(std::string_view sql, const Args& args, const std::function<Error(const Row&)>& fn) {
    return OnReader([&](Connection& conn) -> Error { return conn.Each(sql, args, fn); });
  }
  // Calls fn(connection) on this thread's stripe, under its mutex.
  template <typename Fn>
  auto OnReader(Fn&& fn) -> decltype(fn(std::declval<Connection&>())) {
    if (HeldHere()) return ErrReentrant();
    const size_t i = std::hash<std::thread::id>{}(std::this_thread::get_id()) % kMaxReaders;
    Reader& r = readers_[i];
    std::lock_guard<std::mutex> lock(r.mu);
    if (closing_.load(std::memory_order_acquire)) return ClosedError();
    if (!r.conn.IsOpen()) {
      SqliteSettings s = settings_;
      s.create_file.clear();
      s.pragmas.push_back("query_only(1)");
      VEK_RETURN_IF_ERROR(r.conn.OpenHandle(s));
    }
    return fn(r.conn);
  }

  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    leased_ = false;
    cv_.notify_one();
  }

  Connection& conn() { return conn_; }
  void SetTxThread(std::thread::id id) { tx_thread_.store(id); }

 private:
  // Whether this thread's transaction holds the connection: waiting for it
  // here would never end.
  bool HeldHere() const { return tx_thread_.load() == std::this_thread::get_id(); }

  class PoolExecutor : public Executor {
   public:
    explicit PoolExecutor(SqliteDriver* d) : d_(d) {}
    Result<ExecResult> ExecContext(std::string_view sql, const Args& args) override {
      VEK_TRY(Lease lease, d_->Acquire());
      return lease.conn().Exec(sql, args);
    }
    Result<std::vector<Row>> QueryContext(std::string_view sql, const Args& args) override {
      return query(sql, args, 0);
    }
    Result<std::optional<Row>> QueryRowContext(std::string_view sql, const Args& args) override {
      VEK_TRY(std::vector<Row> rows, query(sql, args, 1));
      if (rows.empty()) return std::optional<Row>();
      return std::optional<Row>(std::move(rows[0]));
    }
    Error QueryEachContext(std::string_view sql, const Args& args,
                           const std::function<Error(const Row&)>& fn) override {
      if (d_->ReadersReady() && IsSelect(sql)) return d_->ReadEach(sql, args, fn);
      VEK_TRY(Lease lease, d_->Acquire());
      return lease.conn().Each(sql, args, fn);
    }

   private:
    Result<std::vector<Row>> query(std::string_view sql, const Args& args, size_t limit) {
      if (d_->ReadersReady() && IsSelect(sql)) return d_->ReadQuery(sql, args, limit);
      VEK_TRY(Lease lease, d_->Acquire());
      return lease.conn().Query(sql, args, limit);
    }

    SqliteDriver* d_;
  };

  const SqliteSettings settings_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool leased_ = false;  // guarded by mu_: someone holds the connection
  bool closed_ = false;  // guarded by mu_
  // The thread whose open transaction holds the lease; written by that
  // thread only, read by every thread that asks for the connection.
  std::atomic<std::thread::id> tx_thread_{};
  Connection conn_;  // used only by the holder of the lease
  // Set once the writer has opened a file in write-ahead-log mode.
  std::atomic<bool> readers_ready_{false};
  struct Reader {
    std::mutex mu;    // guards conn
    Connection conn;  // read-only, opened on first use
  };
  std::array<Reader, kMaxReaders> readers_;
  std::atomic<bool> closing_{false};  // set by Close: readers open no more
  PoolExecutor pool_;
};

Lease::~Lease() {
  if (d_) d_->Release();
}
Connection& Lease::conn() { return d_->conn(); }

class SqliteTx : public TxExecutor {
 public:
  SqliteTx(SqliteDriver* d, Lease lease) : d_(d), lease_(std::move(lease)) {
    d_->SetTxThread(std::this_thread::get_id());
  }
  ~SqliteTx() override { (void)Rollback(); }

  Result<ExecResult> ExecContext(std::string_view sql, const Args& args) override {
    if (done_) return TxDoneError();
    return lease_->conn().Exec(sql, args);
  }
  Result<std::vector<Row>> QueryContext(std::string_view sql, const Args& args) override {
    if (done_) return TxDoneError();
    return lease_->conn().Query(sql, args, 0);
  }
  Result<std::optional<Row>> QueryRowContext(std::string_view sql, const Args& args) override {
    if (done_) return TxDoneError();
    VEK_TRY(std::vector<Row> rows, lease_->conn().Query(sql, args, 1));
    if (rows.empty()) return std::optional<Row>();
    return std::optional<Row>(std::move(rows[0]));
  }
  Error QueryEachContext(std::string_view sql, const Args& args,
                         const std::function<Error(const Row&)>& fn) override {
    if (done_) return TxDoneError();
    return lease_->conn().Each(sql, args, fn);
  }

  Error Commit() override {
    if (done_) return TxDoneError();
    Error err = lease_->conn().Exec("COMMIT", {}).error();
    // A commit that fails (busy, a deferred constraint) leaves the
    // transaction open: end it before giving the connection back.
    if (err && lease_->conn().InTransaction()) (void)lease_->conn().Exec("ROLLBACK", {});
    Finish();
    return err;
  }

  Error Rollback() override {
    if (done_) return TxDoneError();
    Error err;
    if (lease_->conn().InTransaction()) err = lease_->conn().Exec("ROLLBACK", {}).error();
    Finish();
    return err;
  }

 private:
  void Finish() {
    done_ = true;
    d_->SetTxThread(std::thread::id());
    lease_.reset();
  }

  SqliteDriver* d_;
  std::optional<Lease> lease_;
  bool done_ = false;
};

Result<std::unique_ptr<TxExecutor>> SqliteDriver::Begin() {
  VEK_TRY(Lease lease, Acquire());
  // A deferred BEGIN would take the write lock only at the first write, and
  // SQLite cannot wait for that upgrade while another connection writes: it
  // fails at once with "database is locked". IMMEDIATE takes the write lock
  // up front, where the busy timeout applies.
  VEK_RETURN_IF_ERROR(lease.conn().Exec("BEGIN IMMEDIATE", {}).error());
  return std::unique_ptr<TxExecutor>(new SqliteTx(this, std::move(lease)));
}

}  // namespace

std::unique_ptr<Driver> NewSqliteDriver(SqliteSettings settings) {
  return std::make_unique<SqliteDriver>(std::move(settings));
}

}  // namespace vekplane::dbx::internal
