// The PostgreSQL driver: a pool of up to max_open libpq connections, each
// opened when a statement first needs it. Arguments go as text with type OID
// 0 so the server infers their types from the statement (json columns,
// timestamps, LIMIT); results come back as text and are mapped by column
// type: booleans, integers and floats become values of those kinds, the rest
// (numeric, timestamps, json) stays text.
//
// Each connection prepares every distinct SELECT, INSERT, UPDATE, DELETE or
// WITH text the first time it runs it and keeps the prepared statement in a
// bounded least-recently-used cache (deallocated when it falls out); a new
// connection starts with none. Other texts (transaction control, DDL,
// several statements in one text) run unprepared, as does a call whose
// argument count differs from the statement's, so that the server's own
// message for it stays the one reported.

#include <libpq-fe.h>

#include <cmath>
#include <functional>
#include <list>
#include <unordered_map>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/text.h"
#include "dbx/driver.h"

namespace vekplane::dbx::internal {

namespace {

// Type OIDs of the built-in types read as numbers, booleans or bytes.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

std::string Trimmed(const char* s) { return std::string(base::TrimSpace(s ? s : "")); }

Error ClosedError() { return Error("sql: database is closed"); }
Error TxDoneError() { return Error("sql: transaction has already been committed or rolled back"); }

std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return base::FormatFloatPositional(d);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// bytea in the server's hex output form ("\x0102"); any other text as is.
Bytes DecodeBytea(std::string_view s) {
  Bytes out;
  if (s.size() < 2 || s[0] != '\\' || s[1] != 'x') {
    out.data = std::string(s);
    return out;
  }
  for (size_t i = 2; i + 1 < s.size(); i += 2) {
    int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.data += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

SQLValue Cell(const PGresult* res, int row, int col, Oid type) {
  if (PQgetisnull(res, row, col)) return SQLValue();
  std::string_view v(PQgetvalue(res, row, col), static_cast<size_t>(PQgetlength(res, row, col)));
  switch (type) {
    case kBoolOid:
      return SQLValue(v == "t");
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid: {
      Result<int64_t> i = base::ParseInt(v);
      return i.ok() ? SQLValue(*i) : SQLValue(v);
    }
    case kFloat4Oid:
    case kFloat8Oid: {
      Result<double> d = base::ParseFloat(v);
      return d.ok() ? SQLValue(*d) : SQLValue(v);
    }
    case kByteaOid:
      return SQLValue(DecodeBytea(v));
    default:
      return SQLValue(v);
  }
}

// Cell written over `v`; a text reuses the storage of the text held.
void FillCell(const PGresult* res, int row, int col, Oid type, SQLValue& v) {
  switch (type) {
    case kBoolOid:
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kFloat4Oid:
    case kFloat8Oid:
    case kByteaOid:
      v = Cell(res, row, col, type);
      return;
    default:
      if (PQgetisnull(res, row, col)) {
        v = SQLValue();
      } else {
        v.AssignText(std::string_view(PQgetvalue(res, row, col),
                                      static_cast<size_t>(PQgetlength(res, row, col))));
      }
  }
}

std::shared_ptr<const Row::Columns> ColumnsOf(const PGresult* res, std::vector<Oid>* types) {
  const int nf = PQnfields(res);
  auto cols = std::make_shared<Row::Columns>();
  cols->reserve(static_cast<size_t>(nf));
  types->reserve(static_cast<size_t>(nf));
  for (int j = 0; j < nf; ++j) {
    cols->emplace_back(PQfname(res, j));
    types->push_back(PQftype(res, j));
  }
  return cols;
}

// Every row of the result to fn, read into one Row refilled in place.
Error EachOf(const PGresult* res, const std::function<Error(const Row&)>& fn) {
  std::vector<Oid> types;
  std::shared_ptr<const Row::Columns> cols = ColumnsOf(res, &types);
  const int nf = static_cast<int>(types.size());
  const int nt = PQntuples(res);
  Row row(cols, std::vector<SQLValue>(types.size()));
  std::vector<SQLValue>& values = row.MutableValues();
  for (int i = 0; i < nt; ++i) {
    for (int j = 0; j < nf; ++j) FillCell(res, i, j, types[j], values[static_cast<size_t>(j)]);
    VEK_RETURN_IF_ERROR(fn(row));
  }
  return Error();
}

std::vector<Row> RowsOf(const PGresult* res, size_t limit) {
  const int nf = PQnfields(res);
  int nt = PQntuples(res);
  if (limit > 0 && static_cast<size_t>(nt) > limit) nt = static_cast<int>(limit);
  auto cols = std::make_shared<Row::Columns>();
  std::vector<Oid> types;
  for (int j = 0; j < nf; ++j) {
    cols->emplace_back(PQfname(res, j));
    types.push_back(PQftype(res, j));
  }
  std::shared_ptr<const Row::Columns> shared = cols;
  std::vector<Row> rows;
  rows.reserve(nt);
  for (int i = 0; i < nt; ++i) {
    std::vector<SQLValue> values;
    values.reserve(nf);
    for (int j = 0; j < nf; ++j) values.push_back(Cell(res, i, j, types[j]));
    rows.emplace_back(shared, std::move(values));
  }
  return rows;
}

constexpr size_t kMaxPreparedStatements = 256;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether a statement text is worth preparing: one plain data statement.
// Transaction control, DDL and texts with a ";" (possibly several
// statements) run unprepared.
bool Preparable(std::string_view sql) {
  if (sql.find(';') != std::string_view::npos) return false;
  size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r' || sql[i] == '(')) {
    ++i;
  }
  size_t j = i;
  while (j < sql.size() && ((sql[j] >= 'a' && sql[j] <= 'z') || (sql[j] >= 'A' && sql[j] <= 'Z'))) ++j;
  std::string word;
  for (size_t k = i; k < j; ++k) word += LowerAscii(sql[k]);
  return word == "select" || word == "insert" || word == "update" || word == "delete" || word == "with";
}

Error FailureOf(PGconn* conn, const PGresult* res) {
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  std::string msg = primary ? std::string(primary) : Trimmed(PQresultErrorMessage(res));
  if (msg.empty()) msg = Trimmed(PQerrorMessage(conn));
  return DriverFailure(std::move(msg), 0, state ? state : "");
}

// One libpq connection and the statements prepared on it.
class PgConn {
 public:
  explicit PgConn(PGconn* conn) : conn_(conn) {}
  ~PgConn() { PQfinish(conn_); }
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  PGconn* get() const { return conn_; }
  size_t prepared() const { return lru_.size(); }

  // The name of the statement prepared for `sql` taking `nargs` arguments,
  // or null when the text runs unprepared (not preparable, or it takes
  // another number of arguments). A text the server refuses to prepare
  // fails with the server's error, which is the one the unprepared
  // statement gets (both declare `nargs` parameters of no given type), and
  // is not kept.
  Result<const std::string*> Statement(std::string_view sql, size_t nargs) {
    if (!Preparable(sql)) return static_cast<const std::string*>(nullptr);
    auto it = index_.find(sql);
    if (it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      const Entry& e = *it->second;
      return e.params == static_cast<int>(nargs) ? &e.name : nullptr;
    }
    std::string name = "vek_" + std::to_string(++serial_);
    std::string text(sql);
    ResultPtr prep(PQprepare(conn_, name.c_str(), text.c_str(), static_cast<int>(nargs), nullptr));
    if (!prep) return DriverFailure(Trimmed(PQerrorMessage(conn_)), 0, "");
    if (PQresultStatus(prep.get()) != PGRES_COMMAND_OK) return FailureOf(conn_, prep.get());
    // The server adds the parameters the text uses beyond those declared.
    ResultPtr desc(PQdescribePrepared(conn_, name.c_str()));
    if (!desc) return DriverFailure(Trimmed(PQerrorMessage(conn_)), 0, "");
    if (PQresultStatus(desc.get()) != PGRES_COMMAND_OK) {
      Error err = FailureOf(conn_, desc.get());
      Deallocate(name);
      return err;
    }
    const int params = PQnparams(desc.get());
    if (lru_.size() >= kMaxPreparedStatements) {
      Entry& last = lru_.back();
      Deallocate(last.name);
      index_.erase(std::string_view(last.sql));
      lru_.pop_back();
    }
    lru_.push_front(Entry{std::move(text), std::move(name), params});
    index_.emplace(std::string_view(lru_.front().sql), lru_.begin());
    return params == static_cast<int>(nargs) ? &lru_.front().name : nullptr;
  }

  // Forgets the statement of `sql` (its plan no longer fits the tables).
  void Forget(std::string_view sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return;
    Deallocate(it->second->name);
    auto pos = it->second;
    index_.erase(it);
    lru_.erase(pos);
  }

  // Forgets every prepared statement (the tables may have changed shape).
  void ForgetAll() {
    if (lru_.empty()) return;
    ResultPtr r(PQexec(conn_, "DEALLOCATE ALL"));
    index_.clear();
    lru_.clear();
  }

 private:
  struct Entry {
    std::string sql;
    std::string name;
    int params = 0;
  };
  void Deallocate(const std::string& name) {
    ResultPtr r(PQexec(conn_, ("DEALLOCATE " + name).c_str()));
  }

  PGconn* conn_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator, StringHash, std::equal_to<>> index_;
  uint64_t serial_ = 0;
};

// Whether `sql` may change the shape of a table or type that a prepared
// statement's plan depends on.
bool ChangesSchema(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r')) ++i;
  std::string word;
  for (size_t k = i; k < sql.size() && k < i + 8; ++k) word += LowerAscii(sql[k]);
  return word.starts_with("create") || word.starts_with("alter") || word.starts_with("drop");
}

bool Succeeded(const PGresult* res) {
  ExecStatusType st = PQresultStatus(res);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY;
}

// Runs one statement; the error text is the server's primary message.
Result<ResultPtr> Run(PgConn& pc, std::string_view sql, const Args& args) {
  PGconn* conn = pc.get();
  const size_t n = args.size();
  std::vector<std::string> texts(n);
  std::vector<const char*> values(n, nullptr);
  std::vector<int> lengths(n, 0), formats(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const SQLValue& a = args[i];
    switch (a.kind()) {
      case SQLValue::Kind::kNull:
        continue;
      case SQLValue::Kind::kInt:
        texts[i] = std::to_string(*a.if_int());
        break;
      case SQLValue::Kind::kFloat:
        texts[i] = FloatText(*a.if_float());
        break;
      case SQLValue::Kind::kBool:
        texts[i] = *a.if_bool() ? "true" : "false";
        break;
      case SQLValue::Kind::kText:
        // libpq sends a text up to its first NUL: the server would store,
        // and compare, a cut value as if it were the whole.
        if (a.if_text()->find('\0') != std::string::npos) {
          return Error("dbx: argument $" + std::to_string(i + 1) +
                       " holds a NUL byte, which PostgreSQL text cannot store");
        }
        values[i] = a.if_text()->c_str();
        lengths[i] = static_cast<int>(a.if_text()->size());
        continue;
      case SQLValue::Kind::kBytes:
        // Raw bytes go in binary format, which bytea takes as they are.
        values[i] = a.if_bytes()->data.data();
        lengths[i] = static_cast<int>(a.if_bytes()->data.size());
        formats[i] = 1;
        continue;
      case SQLValue::Kind::kTime:
        // An insert's created_at and updated_at are one instant: format it once.
        texts[i] = i > 0 && args[i - 1] == a ? texts[i - 1] : FormatTime(*a.if_time());
        break;
    }
    values[i] = texts[i].c_str();
    lengths[i] = static_cast<int>(texts[i].size());
  }
  auto unprepared = [&] {
    std::string statement(sql);
    return ResultPtr(PQexecParams(conn, statement.c_str(), static_cast<int>(n), nullptr, values.data(),
                                  lengths.data(), formats.data(), 0));
  };
  VEK_TRY(const std::string* name, pc.Statement(sql, n));
  ResultPtr res;
  if (name != nullptr) {
    res.reset(PQexecPrepared(conn, name->c_str(), static_cast<int>(n), values.data(), lengths.data(),
                             formats.data(), 0));
    // A table changed under the statement ("cached plan must not change
    // result type"): outside a transaction, prepare it afresh and run it
    // once more; the failed run changed nothing.
    if (res && PQresultStatus(res.get()) == PGRES_FATAL_ERROR &&
        PQtransactionStatus(conn) == PQTRANS_IDLE) {
      const char* state = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
      if (state && std::string_view(state) == "0A000") {
        pc.Forget(sql);
        VEK_TRY(const std::string* again, pc.Statement(sql, n));
        res = again ? ResultPtr(PQexecPrepared(conn, again->c_str(), static_cast<int>(n), values.data(),
                                               lengths.data(), formats.data(), 0))
                    : unprepared();
      }
    }
  } else {
    res = unprepared();
    if (res && Succeeded(res.get()) && ChangesSchema(sql)) pc.ForgetAll();
  }
  if (!res) return DriverFailure(Trimmed(PQerrorMessage(conn)), 0, "");
  if (Succeeded(res.get())) return res;
  return FailureOf(conn, res.get());
}

Result<ExecResult> ExecOn(PgConn& conn, std::string_view sql, const Args& args) {
  VEK_TRY(ResultPtr res, Run(conn, sql, args));
  ExecResult out;
  const char* tuples = PQcmdTuples(res.get());
  if (tuples && *tuples) out.RowsAffected = base::ParseInt(tuples).value_or(0);
  return out;
}

Result<std::vector<Row>> QueryOn(PgConn& conn, std::string_view sql, const Args& args,
                                 size_t limit) {
  VEK_TRY(ResultPtr res, Run(conn, sql, args));
  return RowsOf(res.get(), limit);
}

Error EachOn(PgConn& conn, std::string_view sql, const Args& args,
             const std::function<Error(const Row&)>& fn) {
  VEK_TRY(ResultPtr res, Run(conn, sql, args));
  return EachOf(res.get(), fn);
}

// Connection parameters: those of the URL, with UTF-8 and ISO dates forced
// and a connect timeout unless the URL sets one.
struct Params {
  std::vector<std::string> keys, values;
  void Set(const std::string& k, std::string v) {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == k) {
        values[i] = std::move(v);
        return;
      }
    }
    keys.push_back(k);
    values.push_back(std::move(v));
  }
  const std::string* Get(const std::string& k) const {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == k) return &values[i];
    }
    return nullptr;
  }
};

class PgDriver;

class PgTx : public TxExecutor {
 public:
  PgTx(PgDriver* d, PgConn* conn, std::thread::id owner) : d_(d), conn_(conn), owner_(owner) {}
  ~PgTx() override { (void)Rollback(); }

  Result<ExecResult> ExecContext(std::string_view sql, const Args& args) override {
    if (!conn_) return TxDoneError();
    return ExecOn(*conn_, sql, args);
  }
  Result<std::vector<Row>> QueryContext(std::string_view sql, const Args& args) override {
    if (!conn_) return TxDoneError();
    return QueryOn(*conn_, sql, args, 0);
  }
  Result<std::optional<Row>> QueryRowContext(std::string_view sql, const Args& args) override {
    if (!conn_) return TxDoneError();
    VEK_TRY(std::vector<Row> rows, QueryOn(*conn_, sql, args, 1));
    if (rows.empty()) return std::optional<Row>();
    return std::optional<Row>(std::move(rows[0]));
  }
  Error QueryEachContext(std::string_view sql, const Args& args,
                         const std::function<Error(const Row&)>& fn) override {
    if (!conn_) return TxDoneError();
    return EachOn(*conn_, sql, args, fn);
  }
  Error Commit() override;
  Error Rollback() override;

 private:
  void Finish();
  PgDriver* d_;
  PgConn* conn_;  // null once the transaction has ended
  const std::thread::id owner_;  // the thread that began it
};

class PgDriver : public Driver {
 public:
  PgDriver(Params params, int max_open)
      : params_(std::move(params)), max_open_(max_open), pool_(this) {}
  ~PgDriver() override { (void)Close(); }  // a destructor has no caller to tell

  Executor& Pool() override { return pool_; }

  Result<std::unique_ptr<TxExecutor>> Begin() override {
    VEK_TRY(PgConn * conn, Acquire());
    if (Error err = ExecOn(*conn, "BEGIN", {}).error()) {
      Release(conn);
      return err;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      tx_threads_.insert(std::this_thread::get_id());
    }
    return std::unique_ptr<TxExecutor>(new PgTx(this, conn, std::this_thread::get_id()));
  }

  // Gives back the connection of a transaction begun on thread `owner`.
  void EndTransaction(PgConn* conn, std::thread::id owner) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      tx_threads_.erase(owner);
    }
    Release(conn);
  }

  Error Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (PgConn* c : idle_) delete c;
    open_ -= static_cast<int>(idle_.size());
    idle_.clear();
    cv_.notify_all();
    return Error();
  }

  // An idle connection, a new one while fewer than max_open are open, or
  // else the next one given back.
  Result<PgConn*> Acquire() {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // A thread inside a transaction that waits for a second connection
      // holds one while it waits: with as many such threads as connections
      // nobody ever gets one. Refuse it at once, as under SQLite, whatever
      // the pool's state, so the fault shows in every run.
      if (tx_threads_.count(std::this_thread::get_id()) > 0) return ErrReentrant();
      cv_.wait(lock, [&] { return closed_ || !idle_.empty() || open_ < max_open_; });
      if (closed_) return ClosedError();
      if (!idle_.empty()) {
        PgConn* c = idle_.back();
        idle_.pop_back();
        return c;
      }
      ++open_;
    }
    std::vector<const char*> keys, values;
    for (size_t i = 0; i < params_.keys.size(); ++i) {
      keys.push_back(params_.keys[i].c_str());
      values.push_back(params_.values[i].c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
    if (PQstatus(conn) != CONNECTION_OK) {
      Error err = DriverFailure(Trimmed(PQerrorMessage(conn)), 0, "");
      PQfinish(conn);
      std::lock_guard<std::mutex> lock(mu_);
      --open_;
      cv_.notify_one();
      return err;
    }
    // Notices (an identifier cut to 63 bytes, ...) are no errors; keep them
    // off the process's stderr.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    return new PgConn(conn);
  }

  // Gives a connection back; one that is broken or still inside a
  // transaction is closed instead.
  void Release(PgConn* conn) {
    bool keep = PQstatus(conn->get()) == CONNECTION_OK &&
                PQtransactionStatus(conn->get()) == PQTRANS_IDLE;
    std::lock_guard<std::mutex> lock(mu_);
    if (keep && !closed_) {
      idle_.push_back(conn);
    } else {
      delete conn;  // with it the statements prepared on it
      --open_;
    }
    cv_.notify_one();
  }

 private:
  class PoolExecutor : public Executor {
   public:
    explicit PoolExecutor(PgDriver* d) : d_(d) {}
    Result<ExecResult> ExecContext(std::string_view sql, const Args& args) override {
      VEK_TRY(PgConn * conn, d_->Acquire());
      Result<ExecResult> r = ExecOn(*conn, sql, args);
      d_->Release(conn);
      return r;
    }
    Result<std::vector<Row>> QueryContext(std::string_view sql, const Args& args) override {
      VEK_TRY(PgConn * conn, d_->Acquire());
      Result<std::vector<Row>> r = QueryOn(*conn, sql, args, 0);
      d_->Release(conn);
      return r;
    }
    Result<std::optional<Row>> QueryRowContext(std::string_view sql, const Args& args) override {
      VEK_TRY(std::vector<Row> rows, QueryContextLimited(sql, args));
      if (rows.empty()) return std::optional<Row>();
      return std::optional<Row>(std::move(rows[0]));
    }
    // The rows are read once the connection is back: the result holds them all.
    Error QueryEachContext(std::string_view sql, const Args& args,
                           const std::function<Error(const Row&)>& fn) override {
      VEK_TRY(PgConn * conn, d_->Acquire());
      Result<ResultPtr> res = Run(*conn, sql, args);
      d_->Release(conn);
      if (!res.ok()) return res.error();
      return EachOf(res->get(), fn);
    }

   private:
    Result<std::vector<Row>> QueryContextLimited(std::string_view sql, const Args& args) {
      VEK_TRY(PgConn * conn, d_->Acquire());
      Result<std::vector<Row>> r = QueryOn(*conn, sql, args, 1);
      d_->Release(conn);
      return r;
    }
    PgDriver* d_;
  };

  const Params params_;
  const int max_open_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PgConn*> idle_;  // guarded by mu_
  // Threads that hold an open transaction; guarded by mu_.
  std::unordered_set<std::thread::id> tx_threads_;
  int open_ = 0;               // guarded by mu_: connections open or being opened
  bool closed_ = false;        // guarded by mu_
  PoolExecutor pool_;
};

Error PgTx::Commit() {
  if (!conn_) return TxDoneError();
  Error err;
  if (PQtransactionStatus(conn_->get()) == PQTRANS_INERROR) {
    // The server would answer COMMIT with a rollback; say so instead of
    // reporting success.
    (void)ExecOn(*conn_, "ROLLBACK", {});
    err = Error("dbx: the transaction was rolled back: an earlier statement in it failed");
  } else {
    err = ExecOn(*conn_, "COMMIT", {}).error();
  }
  Finish();
  return err;
}

Error PgTx::Rollback() {
  if (!conn_) return TxDoneError();
  Error err = ExecOn(*conn_, "ROLLBACK", {}).error();
  Finish();
  return err;
}

void PgTx::Finish() {
  d_->EndTransaction(conn_, owner_);
  conn_ = nullptr;
}

}  // namespace

Result<std::unique_ptr<Driver>> NewPostgresDriver(const std::string& url, int max_open) {
  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &errmsg);
  if (opts == nullptr) {
    // libpq's message may quote parts of the URL, the password among them.
    if (errmsg) PQfreemem(errmsg);
    return Error("dbx: invalid PostgreSQL connection URL");
  }
  Params p;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr && *o->val != '\0') p.Set(o->keyword, o->val);
  }
  PQconninfoFree(opts);
  const std::string* options = p.Get("options");
  p.Set("options", (options ? *options + " " : std::string()) + "-c DateStyle=ISO");
  p.Set("client_encoding", "UTF8");
  if (!p.Get("connect_timeout")) p.Set("connect_timeout", "10");
  return std::unique_ptr<Driver>(std::make_unique<PgDriver>(std::move(p), max_open));
}

}  // namespace vekplane::dbx::internal
