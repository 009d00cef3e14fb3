// The PostgreSQL driver's prepared statements, on the test server: each
// text prepared once per connection, the cache bounded, forgotten with its
// connection, and every error reported as the unprepared statement reports
// it.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "dbx/dbx.h"
#include "testing/testing.h"
#include "testing/ok.h"

namespace vekplane::dbx {
namespace {

class PgStatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = vekplane::testing::FreshPostgresURL();
    ASSERT_FALSE(url_.empty());
    // Names this test's connections, so that only they are dropped.
    app_ = "vek_pgst_" + std::to_string(::getpid()) + "_" + std::to_string(++serial_);
    url_ += "&application_name=" + app_;
    Options opts;
    opts.Connection = std::string(kPgsql);
    opts.URL = url_;
    Result<std::unique_ptr<DB>> db = Open(opts);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(db).value();
    Exec("CREATE TABLE items (id BIGSERIAL PRIMARY KEY, name VARCHAR(64) NOT NULL UNIQUE, n BIGINT NULL)");
    Exec("INSERT INTO items (name, n) VALUES ('a', 1), ('b', 2)");
  }
  void Exec(std::string_view sql, const Args& args = {}) {
    auto r = db_->Exec(db_->Pool(), sql, args);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
  }
  // How often the connection running `ex` holds a prepared statement of
  // `sql` (already in "$n" form).
  int64_t PreparedCount(Executor& ex, std::string_view sql) {
    auto n = db_->Count(ex, "SELECT COUNT(*) FROM pg_prepared_statements WHERE statement = ?", {sql});
    EXPECT_TRUE(n.ok()) << n.error().Message();
    return n.value_or(-1);
  }
  int64_t PreparedTotal(Executor& ex) {
    auto n = db_->Count(ex, "SELECT COUNT(*) FROM pg_prepared_statements");
    EXPECT_TRUE(n.ok()) << n.error().Message();
    return n.value_or(-1);
  }

  static inline int serial_ = 0;
  std::string app_;
  std::string url_;
  std::unique_ptr<DB> db_;
};

TEST_F(PgStatementTest, EachTextPreparedOnceWithTheSameResults) {
  const std::string sql = "SELECT name, n FROM items WHERE id = ?";
  Error err = db_->Transaction([&](Executor& tx) -> Error {
    for (int round = 0; round < 3; ++round) {
      for (int64_t id : {1, 2, 3}) {
        auto rows = db_->Query(tx, sql, {id});
        EXPECT_TRUE(rows.ok()) << rows.error().Message();
        if (!rows.ok()) continue;
        if (id == 3) {
          EXPECT_TRUE(rows->empty());
          continue;
        }
        EXPECT_EQ(rows->size(), 1u);
        if (rows->empty()) continue;
        EXPECT_EQ((*rows)[0].String("name"), id == 1 ? "a" : "b");
        EXPECT_EQ((*rows)[0].Get("n"), SQLValue(id));
      }
    }
    EXPECT_EQ(PreparedCount(tx, db_->Rebind(sql)), 1);
    // Texts that are no plain data statement are never prepared.
    EXPECT_TRUE(db_->Exec(tx, "SET LOCAL statement_timeout = 0").ok());
    EXPECT_TRUE(db_->Exec(tx, "SAVEPOINT s").ok());
    EXPECT_TRUE(db_->Exec(tx, "RELEASE SAVEPOINT s").ok());
    EXPECT_EQ(PreparedCount(tx, "SAVEPOINT s"), 0);
    return Error();
  });
  ASSERT_OK(err) << err.Message();

  // A column added by another connection changes what "SELECT *" returns:
  // the statement is prepared again rather than failing.
  auto before = db_->Query(db_->Pool(), "SELECT * FROM items ORDER BY id");
  ASSERT_TRUE(before.ok()) << before.error().Message();
  PGconn* other = PQconnectdb(url_.c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
  PQclear(PQexec(other, "ALTER TABLE items ADD COLUMN extra TEXT NULL DEFAULT 'x'"));
  PQfinish(other);
  auto after = db_->Query(db_->Pool(), "SELECT * FROM items ORDER BY id");
  ASSERT_TRUE(after.ok()) << after.error().Message();
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[0].String("extra"), "x");
}

TEST_F(PgStatementTest, CacheBoundedAndEvictedStatementsDeallocated) {
  constexpr int kTexts = 300;  // more than the cache holds
  Error err = db_->Transaction([&](Executor& tx) -> Error {
    for (int i = 0; i < kTexts; ++i) {
      auto n = db_->Count(tx, "SELECT n + " + std::to_string(i) + " FROM items WHERE id = ?", {1});
      EXPECT_TRUE(n.ok()) << n.error().Message();
      EXPECT_EQ(n.value_or(-1), 1 + i);
    }
    const int64_t total = PreparedTotal(tx);
    EXPECT_LE(total, 256);
    EXPECT_GE(total, 200);
    // The oldest went; the newest stayed; an evicted text still runs.
    EXPECT_EQ(PreparedCount(tx, "SELECT n + 0 FROM items WHERE id = $1"), 0);
    EXPECT_EQ(PreparedCount(tx, "SELECT n + " + std::to_string(kTexts - 1) + " FROM items WHERE id = $1"), 1);
    auto again = db_->Count(tx, "SELECT n + 0 FROM items WHERE id = ?", {2});
    EXPECT_EQ(again.value_or(-1), 2);
    EXPECT_LE(PreparedTotal(tx), 256);
    return Error();
  });
  ASSERT_OK(err) << err.Message();
}

// The server drops every connection of the pool (as a restart does): the
// statements prepared on them go with them, and the pool's new connections
// prepare their own.
TEST_F(PgStatementTest, ConnectionsDroppedByTheServer) {
  const std::string sql = "SELECT name FROM items WHERE id = ?";
  auto first = db_->First(db_->Pool(), sql, {1});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto pid = db_->Count(db_->Pool(), "SELECT pg_backend_pid()");
  ASSERT_TRUE(pid.ok());

  PGconn* admin = PQconnectdb(url_.c_str());
  ASSERT_EQ(PQstatus(admin), CONNECTION_OK) << PQerrorMessage(admin);
  const std::string kill = "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                           "WHERE application_name = '" + app_ + "' AND pid <> pg_backend_pid()";
  PGresult* r = PQexec(admin, kill.c_str());
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(admin);
  PQclear(r);
  PQfinish(admin);

  // The idle connection's next statement may fail (its server is gone);
  // after that the pool connects afresh. Bounded: one failure per
  // connection the pool had open.
  Result<std::optional<Row>> row = Error("not run");
  for (int attempt = 0; attempt < 5 && !row.ok(); ++attempt) row = db_->First(db_->Pool(), sql, {2});
  ASSERT_TRUE(row.ok()) << row.error().Message();
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->String("name"), "b");
  auto newPid = db_->Count(db_->Pool(), "SELECT pg_backend_pid()");
  ASSERT_TRUE(newPid.ok());
  EXPECT_NE(*newPid, *pid);

  Error err = db_->Transaction([&](Executor& tx) -> Error {
    auto again = db_->First(tx, sql, {1});
    EXPECT_TRUE(again.ok() && again->has_value()) << (again.ok() ? "" : again.error().Message());
    if (again.ok() && again->has_value()) {
      EXPECT_EQ((*again)->String("name"), "a");
    }
    EXPECT_EQ(PreparedCount(tx, db_->Rebind(sql)), 1);
    return Error();
  });
  EXPECT_OK(err) << err.Message();
}

// Every failure reads as the server reports the unprepared statement, also
// the second time (when the text may be prepared already).
TEST_F(PgStatementTest, ErrorTextsAsUnprepared) {
  struct Case {
    const char* name;
    std::string sql;  // in "?" form
    Args args;
  };
  const std::vector<Case> cases = {
      {"unknown table", "SELECT * FROM nope WHERE id = ?", {1}},
      {"syntax", "SELEC name FROM items", {}},
      {"too few arguments", "SELECT name FROM items WHERE id = ? AND n = ?", {1}},
      {"too many arguments", "SELECT name FROM items WHERE id = ?", {1, 2}},
      {"bad integer", "SELECT name FROM items WHERE id = ?", {"x"}},
      {"unique", "INSERT INTO items (name) VALUES (?)", {"a"}},
      {"not null", "UPDATE items SET name = ? WHERE id = ?", {nullptr, 1}},
      {"division", "SELECT n / ? FROM items", {0}},
      {"unknown column", "DELETE FROM items WHERE nope = ?", {1}},
  };
  PGconn* bare = PQconnectdb(url_.c_str());
  ASSERT_EQ(PQstatus(bare), CONNECTION_OK) << PQerrorMessage(bare);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The unprepared statement on a plain connection.
    std::vector<std::string> texts;
    std::vector<const char*> values;
    for (const SQLValue& a : c.args) texts.push_back(a.is_null() ? "" : AsString(a));
    for (size_t i = 0; i < c.args.size(); ++i) values.push_back(c.args[i].is_null() ? nullptr : texts[i].c_str());
    const std::string pgsql = db_->Rebind(c.sql);
    PGresult* res = PQexecParams(bare, pgsql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                 nullptr, nullptr, 0);
    ASSERT_EQ(PQresultStatus(res), PGRES_FATAL_ERROR);
    const std::string want = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    const std::string state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    PQclear(res);

    for (int run = 0; run < 2; ++run) {
      auto ex = db_->Exec(db_->Pool(), c.sql, c.args);
      ASSERT_FALSE(ex.ok());
      EXPECT_EQ(ex.error().Message(), want);
      const DriverError* d = ex.error().As<DriverError>();
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->sql_state, state);
      auto q = db_->Query(db_->Pool(), c.sql, c.args);
      ASSERT_FALSE(q.ok());
      EXPECT_EQ(q.error().Message(), want + ": " + c.sql);
    }
    // Inside a transaction the failure is the same and the transaction
    // reports it at commit.
    Error err = db_->Transaction([&](Executor& tx) -> Error { return db_->Exec(tx, c.sql, c.args).error(); });
    EXPECT_EQ(err.Message(), want);
  }
  PQfinish(bare);
  // Nothing failed was kept prepared.
  Error err = db_->Transaction([&](Executor& tx) -> Error {
    EXPECT_EQ(PreparedCount(tx, "SELECT * FROM nope WHERE id = $1"), 0);
    EXPECT_EQ(PreparedCount(tx, "SELEC name FROM items"), 0);
    return Error();
  });
  EXPECT_OK(err) << err.Message();
}

}  // namespace
}  // namespace vekplane::dbx
