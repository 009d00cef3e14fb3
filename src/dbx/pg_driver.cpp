// The PostgreSQL driver: a pool of up to max_open libpq connections, each
// opened when a statement first needs it. Arguments go as text with type OID
// 0 so the server infers their types from the statement (json columns,
// timestamps, LIMIT); results come back as text and are mapped by column
// type: booleans, integers and floats become values of those kinds, the rest
// (numeric, timestamps, json) stays text.

#include <libpq-fe.h>

#include <cmath>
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

// Runs one statement; the error text is the server's primary message.
Result<ResultPtr> Run(PGconn* conn, std::string_view sql, const Args& args) {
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
  std::string statement(sql);
  ResultPtr res(PQexecParams(conn, statement.c_str(), static_cast<int>(n), nullptr, values.data(),
                             lengths.data(), formats.data(), 0));
  if (!res) return DriverFailure(Trimmed(PQerrorMessage(conn)), 0, "");
  ExecStatusType st = PQresultStatus(res.get());
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return res;
  const char* primary = PQresultErrorField(res.get(), PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
  std::string msg = primary ? std::string(primary) : Trimmed(PQresultErrorMessage(res.get()));
  if (msg.empty()) msg = Trimmed(PQerrorMessage(conn));
  return DriverFailure(std::move(msg), 0, state ? state : "");
}

Result<ExecResult> ExecOn(PGconn* conn, std::string_view sql, const Args& args) {
  VEK_TRY(ResultPtr res, Run(conn, sql, args));
  ExecResult out;
  const char* tuples = PQcmdTuples(res.get());
  if (tuples && *tuples) out.RowsAffected = base::ParseInt(tuples).value_or(0);
  return out;
}

Result<std::vector<Row>> QueryOn(PGconn* conn, std::string_view sql, const Args& args,
                                 size_t limit) {
  VEK_TRY(ResultPtr res, Run(conn, sql, args));
  return RowsOf(res.get(), limit);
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
  PgTx(PgDriver* d, PGconn* conn, std::thread::id owner) : d_(d), conn_(conn), owner_(owner) {}
  ~PgTx() override { (void)Rollback(); }

  Result<ExecResult> ExecContext(std::string_view sql, const Args& args) override {
    if (!conn_) return TxDoneError();
    return ExecOn(conn_, sql, args);
  }
  Result<std::vector<Row>> QueryContext(std::string_view sql, const Args& args) override {
    if (!conn_) return TxDoneError();
    return QueryOn(conn_, sql, args, 0);
  }
  Result<std::optional<Row>> QueryRowContext(std::string_view sql, const Args& args) override {
    if (!conn_) return TxDoneError();
    VEK_TRY(std::vector<Row> rows, QueryOn(conn_, sql, args, 1));
    if (rows.empty()) return std::optional<Row>();
    return std::optional<Row>(std::move(rows[0]));
  }
  Error Commit() override;
  Error Rollback() override;

 private:
  void Finish();
  PgDriver* d_;
  PGconn* conn_;  // null once the transaction has ended
  const std::thread::id owner_;  // the thread that began it
};

class PgDriver : public Driver {
 public:
  PgDriver(Params params, int max_open)
      : params_(std::move(params)), max_open_(max_open), pool_(this) {}
  ~PgDriver() override { (void)Close(); }  // a destructor has no caller to tell

  Executor& Pool() override { return pool_; }

  Result<std::unique_ptr<TxExecutor>> Begin() override {
    VEK_TRY(PGconn * conn, Acquire());
    if (Error err = ExecOn(conn, "BEGIN", {}).error()) {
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
  void EndTransaction(PGconn* conn, std::thread::id owner) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      tx_threads_.erase(owner);
    }
    Release(conn);
  }

  Error Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (PGconn* c : idle_) PQfinish(c);
    open_ -= static_cast<int>(idle_.size());
    idle_.clear();
    cv_.notify_all();
    return Error();
  }

  // An idle connection, a new one while fewer than max_open are open, or
  // else the next one given back.
  Result<PGconn*> Acquire() {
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
        PGconn* c = idle_.back();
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
    return conn;
  }

  // Gives a connection back; one that is broken or still inside a
  // transaction is closed instead.
  void Release(PGconn* conn) {
    bool keep = PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE;
    std::lock_guard<std::mutex> lock(mu_);
    if (keep && !closed_) {
      idle_.push_back(conn);
    } else {
      PQfinish(conn);
      --open_;
    }
    cv_.notify_one();
  }

 private:
  class PoolExecutor : public Executor {
   public:
    explicit PoolExecutor(PgDriver* d) : d_(d) {}
    Result<ExecResult> ExecContext(std::string_view sql, const Args& args) override {
      VEK_TRY(PGconn * conn, d_->Acquire());
      Result<ExecResult> r = ExecOn(conn, sql, args);
      d_->Release(conn);
      return r;
    }
    Result<std::vector<Row>> QueryContext(std::string_view sql, const Args& args) override {
      VEK_TRY(PGconn * conn, d_->Acquire());
      Result<std::vector<Row>> r = QueryOn(conn, sql, args, 0);
      d_->Release(conn);
      return r;
    }
    Result<std::optional<Row>> QueryRowContext(std::string_view sql, const Args& args) override {
      VEK_TRY(std::vector<Row> rows, QueryContextLimited(sql, args));
      if (rows.empty()) return std::optional<Row>();
      return std::optional<Row>(std::move(rows[0]));
    }

   private:
    Result<std::vector<Row>> QueryContextLimited(std::string_view sql, const Args& args) {
      VEK_TRY(PGconn * conn, d_->Acquire());
      Result<std::vector<Row>> r = QueryOn(conn, sql, args, 1);
      d_->Release(conn);
      return r;
    }
    PgDriver* d_;
  };

  const Params params_;
  const int max_open_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PGconn*> idle_;  // guarded by mu_
  // Threads that hold an open transaction; guarded by mu_.
  std::unordered_set<std::thread::id> tx_threads_;
  int open_ = 0;               // guarded by mu_: connections open or being opened
  bool closed_ = false;        // guarded by mu_
  PoolExecutor pool_;
};

Error PgTx::Commit() {
  if (!conn_) return TxDoneError();
  Error err;
  if (PQtransactionStatus(conn_) == PQTRANS_INERROR) {
    // The server would answer COMMIT with a rollback; say so instead of
    // reporting success.
    (void)ExecOn(conn_, "ROLLBACK", {});
    err = Error("dbx: the transaction was rolled back: an earlier statement in it failed");
  } else {
    err = ExecOn(conn_, "COMMIT", {}).error();
  }
  Finish();
  return err;
}

Error PgTx::Rollback() {
  if (!conn_) return TxDoneError();
  Error err = ExecOn(conn_, "ROLLBACK", {}).error();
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
