// The handle on both dialects: one suite, run on SQLite and on the test
// PostgreSQL server.

#include "dbx/dbx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "dbx/migrate.h"
#include "dbx/testdb.h"
#include "testing/ok.h"

namespace vekplane::dbx {
namespace {

class HandleTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = testdb::Open(GetParam());
    ASSERT_TRUE(db_);
    Exec(Render(GetParam(),
                "CREATE TABLE items (id {{ID}}, name VARCHAR(64) NULL, flag {{BOOL}} NULL, "
                "n {{BIGINT}} NULL, f DOUBLE PRECISION NULL, d {{DECIMAL51}} NULL, "
                "at {{TIMESTAMP}} NULL, doc {{JSON}} NULL)"));
  }
  void Exec(std::string_view sql, const Args& args = {}) {
    auto r = db_->Exec(db_->Pool(), sql, args);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  bool pg() const { return GetParam() == kPgsql; }
  std::unique_ptr<DB> db_;
};

TEST_P(HandleTest, ValuesRoundTrip) {
  base::Civil c{2026, 10, 15, 10, 30, 0, 750000000};
  Time at = Time::FromCivil(c, 2 * 3600);
  auto id = db_->Insert(
      db_->Pool(), "items", {"name", "flag", "n", "f", "d", "at", "doc"},
      {std::optional<std::string>(), true, int64_t{1} << 40, 2.5, 12.5, at, "{\"a\": [1, 2]}"});
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, 1);
  auto row = db_->First(db_->Pool(), "SELECT * FROM items WHERE id = ?", {*id});
  ASSERT_TRUE(row.ok()) << row.error().Message();
  ASSERT_TRUE(*row);
  const Row& r = **row;
  EXPECT_TRUE(r.IsNull("name"));
  // Booleans are stored as 1 under SQLite and as true under PostgreSQL.
  EXPECT_EQ(r.Get("flag"), pg() ? SQLValue(true) : SQLValue(int64_t{1}));
  EXPECT_TRUE(r.Bool("flag"));
  EXPECT_EQ(r.Get("n"), SQLValue(int64_t{1} << 40));
  EXPECT_EQ(r.Get("f"), SQLValue(2.5));
  EXPECT_EQ(r.Float("d"), 12.5);
  EXPECT_EQ(r.String("at"), "2026-10-15 08:30:00");
  EXPECT_EQ(r.Time("at"), Time::FromCivil(base::Civil{2026, 10, 15, 8, 30, 0, 0}));
  EXPECT_EQ(r.String("doc"), "{\"a\": [1, 2]}");

  auto id2 = db_->Insert(db_->Pool(), "items", {"flag"}, {false});
  ASSERT_TRUE(id2.ok());
  EXPECT_EQ(*id2, 2);
  auto n = db_->Count(db_->Pool(), "SELECT COUNT(*) FROM items WHERE flag = ?", {false});
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 1);
}

TEST_P(HandleTest, ArgumentsTakeTheirTypeFromTheStatement) {
  for (int i = 0; i < 5; ++i)
    Exec("INSERT INTO items (name) VALUES (?)", {"n" + std::to_string(i)});
  auto rows = db_->Query(db_->Pool(), "SELECT name FROM items ORDER BY id LIMIT ? OFFSET ?",
                         {2, int64_t{1}});
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].String("name"), "n1");
  // A text argument compared with a boolean column.
  Exec("UPDATE items SET flag = ? WHERE id = ?", {true, 1});
  auto n = db_->Count(db_->Pool(), "SELECT COUNT(*) FROM items WHERE flag = ?", {"1"});
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 1);
}

TEST_P(HandleTest, ConnectionSettings) {
  Exec("INSERT INTO items (name) VALUES (?)", {"Café ✓"});
  auto row = db_->First(db_->Pool(), "SELECT name FROM items");
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ((*row)->String("name"), "Café ✓");
  if (!pg()) return;
  auto show = [&](const std::string& what) {
    auto r = db_->First(db_->Pool(), "SHOW " + what);
    return r.ok() && *r ? AsString((*r)->At(0)) : "<" + r.error().Message() + ">";
  };
  EXPECT_TRUE(show("DateStyle").starts_with("ISO")) << show("DateStyle");
  EXPECT_EQ(show("client_encoding"), "UTF8");
  // The URL's options (here the test schema's search_path) reach the server.
  auto schema = db_->First(db_->Pool(), "SELECT current_schema() AS s");
  ASSERT_TRUE(schema.ok() && *schema);
  EXPECT_TRUE((*schema)->String("s").starts_with("t_")) << (*schema)->String("s");
}

TEST_P(HandleTest, ExecReportsRowsAffected) {
  Exec("INSERT INTO items (name) VALUES ('a')");
  Exec("INSERT INTO items (name) VALUES ('a')");
  auto r = db_->Exec(db_->Pool(), "UPDATE items SET n = ? WHERE name = ?", {5, "a"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->RowsAffected, 2);
}

TEST_P(HandleTest, QueryErrorNamesTheStatementAsGiven) {
  const std::string sql = "SELECT * FROM nope WHERE id = ?";
  auto rows = db_->Query(db_->Pool(), sql, {1});
  ASSERT_FALSE(rows.ok());
  std::string want = pg() ? "relation \"nope\" does not exist" : "no such table: nope";
  EXPECT_EQ(rows.error().Message(), want + ": " + sql);
  const DriverError* d = rows.error().As<DriverError>();
  ASSERT_NE(d, nullptr);
  if (pg()) {
    EXPECT_EQ(d->sql_state, "42P01");
  }

  auto first = db_->First(db_->Pool(), sql, {1});
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), want + ": " + sql);
  // Exec leaves the driver's text alone.
  auto ex = db_->Exec(db_->Pool(), "DELETE FROM nope");
  ASSERT_FALSE(ex.ok());
  EXPECT_EQ(ex.error().Message(), want);
}

// Rows one at a time, read into one refilled Row: each row's values are its
// own (a shorter text after a longer one, NULL after a value), fn's error
// stops the reading and comes back as it is, a failing query reads as in
// Query; inside a transaction and on the pool alike.
TEST_P(HandleTest, EachHandsEveryRowInOrder) {
  const std::vector<std::optional<std::string>> names = {
      std::string(60, 'x'), std::string("ab"), std::nullopt, std::string(40, 'y'), std::string("")};
  for (size_t i = 0; i < names.size(); ++i) {
    Exec("INSERT INTO items (name, n, f) VALUES (?, ?, ?)",
         {names[i], i % 2 == 0 ? SQLValue(int64_t(i)) : SQLValue(), 0.5 * static_cast<double>(i)});
  }
  auto collect = [&](Executor& ex) {
    std::vector<Row> seen;
    Error err = db_->Each(ex, "SELECT name, n, f FROM items ORDER BY id", {}, [&](const Row& r) -> Error {
      seen.push_back(r);  // a copy: the Row passed is refilled after the call
      return Error();
    });
    EXPECT_OK(err) << err.Message();
    auto rows = db_->Query(ex, "SELECT name, n, f FROM items ORDER BY id");
    EXPECT_TRUE(rows.ok());
    ASSERT_EQ(seen.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(seen[i].NullString("name"), names[i]);
      EXPECT_EQ(seen[i].NullInt("n"), i % 2 == 0 ? std::optional<int64_t>(i) : std::nullopt);
      for (size_t c = 0; c < 3; ++c) EXPECT_EQ(seen[i].At(c), (*rows)[i].At(c));
    }
  };
  collect(db_->Pool());
  Error tx = db_->Transaction([&](Executor& ex) -> Error {
    collect(ex);
    return Error();
  });
  EXPECT_OK(tx) << tx.Message();

  int calls = 0;
  Error stop = db_->Each(db_->Pool(), "SELECT name FROM items ORDER BY id", {}, [&](const Row&) -> Error {
    return ++calls == 2 ? Error("enough") : Error();
  });
  EXPECT_EQ(stop.Message(), "enough");
  EXPECT_EQ(calls, 2);

  const std::string sql = "SELECT * FROM nope WHERE id = ?";
  Error bad = db_->Each(db_->Pool(), sql, {1}, [](const Row&) { return Error(); });
  auto rows = db_->Query(db_->Pool(), sql, {1});
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(bad.Message(), rows.error().Message());
}

TEST_P(HandleTest, CountAndFirstOfNoRow) {
  auto n = db_->Count(db_->Pool(), "SELECT id FROM items WHERE id = ?", {42});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  auto row = db_->First(db_->Pool(), "SELECT * FROM items");
  ASSERT_TRUE(row.ok());
  EXPECT_FALSE(*row);
}

TEST_P(HandleTest, UpdateByIDWithoutColumnsRunsNothing) {
  // The table does not exist: running anything would fail.
  EXPECT_OK(db_->UpdateByID(db_->Pool(), "nope", 1, {}, {}));
  Exec("INSERT INTO items (name) VALUES ('a')");
  EXPECT_OK(db_->UpdateByID(db_->Pool(), "items", 1, {"name", "n"}, {"b", 3}));
  auto row = db_->First(db_->Pool(), "SELECT name, n FROM items WHERE id = 1");
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ((*row)->String("name"), "b");
  EXPECT_EQ((*row)->Int64("n"), 3);
}

TEST_P(HandleTest, InsertNoID) {
  Exec("CREATE TABLE kv (k VARCHAR(10) NOT NULL PRIMARY KEY, v TEXT NULL)");
  EXPECT_OK(db_->InsertNoID(db_->Pool(), "kv", {"k", "v"}, {"a", "1"}));
  Error dup = db_->InsertNoID(db_->Pool(), "kv", {"k", "v"}, {"a", "2"});
  ASSERT_TRUE(dup);
  const DriverError* d = dup.As<DriverError>();
  ASSERT_NE(d, nullptr);
  if (pg()) {
    EXPECT_EQ(d->sql_state, "23505");
  } else {
    EXPECT_EQ(d->sqlite_code, 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY
  }
}

TEST_P(HandleTest, TransactionCommitsAndRollsBack) {
  Error err = db_->Transaction([&](Executor& tx) -> Error {
    return db_->Exec(tx, "INSERT INTO items (name) VALUES (?)", {"kept"}).error();
  });
  EXPECT_OK(err) << err.Message();

  err = db_->Transaction([&](Executor& tx) -> Error {
    if (auto r = db_->Exec(tx, "INSERT INTO items (name) VALUES (?)", {"dropped"}); !r.ok()) {
      return r.error();
    }
    return Error("stop");
  });
  EXPECT_EQ(err.Message(), "stop");

  EXPECT_THROW(db_->Transaction([&](Executor& tx) -> Error {
    (void)db_->Exec(tx, "INSERT INTO items (name) VALUES (?)", {"thrown"});
    throw std::runtime_error("boom");
  }),
               std::runtime_error);

  auto rows = db_->Query(db_->Pool(), "SELECT name FROM items ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].String("name"), "kept");
}

TEST_P(HandleTest, CommitAfterAFailedStatementIsNotSuccess) {
  Exec("INSERT INTO items (id, name) VALUES (1, 'a')");
  Error err = db_->Transaction([&](Executor& tx) -> Error {
    (void)db_->Exec(tx, "INSERT INTO items (id, name) VALUES (1, 'dup')");  // ignored failure
    return db_->Exec(tx, "INSERT INTO items (name) VALUES ('b')").error();
  });
  if (pg()) {
    // The server aborts the transaction on the first failure.
    EXPECT_TRUE(err);
    auto n = db_->Count(db_->Pool(), "SELECT COUNT(*) FROM items");
    EXPECT_EQ(n.value_or(-1), 1);
  } else {
    // SQLite undoes only the failed statement.
    EXPECT_OK(err) << err.Message();
  }
}

// Under SQLite the only connection is held by this thread's transaction;
// under PostgreSQL enough such threads would hold every connection. Both
// refuse at once.
TEST_P(HandleTest, PoolStatementInsideTransaction) {
  Error inner;
  Error err = db_->Transaction([&](Executor&) -> Error {
    inner = db_->Exec(db_->Pool(), "INSERT INTO items (name) VALUES ('x')").error();
    return Error();
  });
  EXPECT_OK(err) << err.Message();
  EXPECT_TRUE(inner.Is(ErrReentrant())) << inner.Message();
  Error nested = db_->Transaction(
      [&](Executor&) -> Error { return db_->Transaction([](Executor&) { return Error(); }); });
  EXPECT_TRUE(nested.Is(ErrReentrant())) << nested.Message();
  // Once the transaction is over the pool works again, on this thread too.
  auto n = db_->Count(db_->Pool(), "SELECT COUNT(*) FROM items");
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 0);
}

// More threads than the pool has connections, each asking the pool for a
// statement from inside its transaction, all at the same moment: every one
// gets the error, none waits. Should that regress into the wait, the
// watchdog ends the run instead of letting it hang.
TEST_P(HandleTest, ManyThreadsRefusedInsideTheirTransactionsAtOnce) {
  constexpr int kThreads = 24;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, finished = 0;  // guarded by mu
  std::atomic<int> refused{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      Error err = db_->Transaction([&](Executor& tx) -> Error {
        if (!db_->Exec(tx, "INSERT INTO items (name) VALUES ('t')").ok()) ++failed;
        {
          // Under PostgreSQL all hold a connection before any asks for one
          // more; under SQLite they take turns, so nobody waits here.
          std::unique_lock<std::mutex> lock(mu);
          ++inside;
          cv.notify_all();
          if (pg()) cv.wait_for(lock, std::chrono::seconds(5), [&] { return inside >= 20; });
        }
        Error e = db_->Exec(db_->Pool(), "SELECT 1").error();
        if (e.Is(ErrReentrant())) ++refused;
        return Error();
      });
      if (err) ++failed;
      std::lock_guard<std::mutex> lock(mu);
      ++finished;
      cv.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished == kThreads; })) {
      ADD_FAILURE() << "threads inside transactions still waiting after 60 s";
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), kThreads);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(db_->Count(db_->Pool(), "SELECT COUNT(*) FROM items").value_or(-1), kThreads);
}

// PostgreSQL's text cannot hold a NUL byte and libpq would send the text cut
// at it: such an argument is refused, so neither a write nor a comparison
// ever acts on a shortened value. SQLite keeps the whole text.
TEST_P(HandleTest, TextWithANulByte) {
  const std::string nul("ab\0cd", 5);
  auto id = db_->Insert(db_->Pool(), "items", {"name"}, {nul});
  if (pg()) {
    ASSERT_FALSE(id.ok());
    EXPECT_NE(id.error().Message().find("NUL byte"), std::string::npos) << id.error().Message();
    EXPECT_EQ(db_->Count(db_->Pool(), "SELECT COUNT(*) FROM items").value_or(-1), 0);
    Exec("INSERT INTO items (name) VALUES ('ab')");
    auto match = db_->Count(db_->Pool(), "SELECT COUNT(*) FROM items WHERE name = ?",
                            {std::string("ab\0zz", 5)});
    EXPECT_FALSE(match.ok());
  } else {
    ASSERT_TRUE(id.ok()) << id.error().Message();
    auto row = db_->First(db_->Pool(), "SELECT name FROM items WHERE id = ?", {*id});
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ((*row)->String("name"), nul);
    EXPECT_EQ(db_->Count(db_->Pool(), "SELECT COUNT(*) FROM items WHERE name = ?",
                         {std::string("ab\0zz", 5)})
                  .value_or(-1),
              0);
  }
}

TEST_P(HandleTest, ConcurrentTransactionsAreSerialisedOrPooled) {
  Exec("INSERT INTO items (id, n) VALUES (1, 0)");
  constexpr int kThreads = 8, kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        Error err = db_->Transaction([&](Executor& tx) -> Error {
          // Row lock under PostgreSQL, the one connection under SQLite.
          return db_->Exec(tx, "UPDATE items SET n = n + 1 WHERE id = 1").error();
        });
        if (err) ++failures;
        if (!db_->Count(db_->Pool(), "SELECT n FROM items WHERE id = 1").ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto n = db_->Count(db_->Pool(), "SELECT n FROM items WHERE id = 1");
  EXPECT_EQ(n.value_or(-1), kThreads * kRounds);
}

TEST_P(HandleTest, OneStatementPerCall) {
  auto r = db_->Exec(db_->Pool(), "INSERT INTO items (name) VALUES ('a'); DROP TABLE items");
  EXPECT_FALSE(r.ok());
  auto n = db_->Count(db_->Pool(), "SELECT COUNT(*) FROM items");
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 0);
  // A trailing ";" is fine, and a text without a statement does nothing.
  EXPECT_TRUE(db_->Exec(db_->Pool(), "INSERT INTO items (name) VALUES ('a');").ok());
  for (const char* blank : {"", "  ", "-- nothing"}) {
    auto e = db_->Exec(db_->Pool(), blank);
    EXPECT_TRUE(e.ok()) << e.error().Message();
    auto q = db_->Query(db_->Pool(), blank);
    ASSERT_TRUE(q.ok()) << q.error().Message();
    EXPECT_TRUE(q->empty());
  }
}

TEST_P(HandleTest, ClosedHandleRefusesStatements) {
  EXPECT_OK(db_->Close());
  auto r = db_->Exec(db_->Pool(), "SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "sql: database is closed");
}

INSTANTIATE_TEST_SUITE_P(Dialects, HandleTest, testdb::Dialects(), testdb::DialectName);

}  // namespace
}  // namespace vekplane::dbx
