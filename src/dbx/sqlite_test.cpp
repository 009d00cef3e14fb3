// What only the SQLite side has: connection pragmas, in-memory databases and
// the files on disk.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <atomic>
#include <cstdio>

#include "dbx/dbx.h"
#include "testing/testing.h"
#include "testing/ok.h"

namespace vekplane::dbx {
namespace {

std::string Pragma(DB& db, const std::string& name) {
  auto row = db.First(db.Pool(), "PRAGMA " + name);
  if (!row.ok() || !*row) return "<" + row.error().Message() + ">";
  return AsString((*row)->At(0));
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(SqliteTest, DefaultPragmas) {
  auto db = OpenSqlite(":memory:");
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(Pragma(**db, "foreign_keys"), "1");
  EXPECT_EQ(Pragma(**db, "busy_timeout"), "5000");
}

TEST(SqliteTest, ConfiguredPragmasRunInOrder) {
  std::string dir = testing::TempDir();
  Options o;
  o.Database = dir + "/db.sqlite";
  o.ForeignKeys = false;
  o.BusyTimeout = "1234";
  o.JournalMode = "WAL";
  o.Synchronous = "NORMAL";
  auto db = Open(o);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  EXPECT_EQ(Pragma(**db, "foreign_keys"), "0");
  EXPECT_EQ(Pragma(**db, "busy_timeout"), "1234");
  EXPECT_EQ(Pragma(**db, "journal_mode"), "wal");
  EXPECT_EQ(Pragma(**db, "synchronous"), "1");
}

TEST(SqliteTest, ConfiguredOpenDefaultsToTheWriteAheadLog) {
  struct Case {
    std::string journal, synchronous;        // configured
    std::string wantJournal, wantSynchronous;  // as SQLite reports them
  } cases[] = {
      {"", "", "wal", "1"},
      {"DELETE", "FULL", "delete", "2"},
      {"", "OFF", "wal", "0"},
  };
  const std::string dir = testing::TempDir();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journal + "/" + c.synchronous);
    Options o;
    o.Database = dir + "/defaults" + std::to_string(n++) + ".sqlite";
    o.JournalMode = c.journal;
    o.Synchronous = c.synchronous;
    auto db = Open(o);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    EXPECT_EQ(Pragma(**db, "journal_mode"), c.wantJournal);
    EXPECT_EQ(Pragma(**db, "synchronous"), c.wantSynchronous);
  }
  // Without configuration the file keeps the mode it was given.
  auto plain = OpenSqlite(dir + "/defaults0.sqlite");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(Pragma(**plain, "journal_mode"), "wal");
  auto fresh = OpenSqlite(dir + "/unconfigured.sqlite");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(Pragma(**fresh, "journal_mode"), "delete");
}

// In write-ahead-log mode the pool's SELECTs run beside the writer: they
// answer while a transaction holds it, and see what was committed only.
TEST(SqliteTest, SelectsRunBesideAnOpenTransactionInTheWriteAheadLog) {
  const std::string dir = testing::TempDir();
  for (const std::string journal : {"", "DELETE"}) {
    SCOPED_TRACE("journal " + journal);
    Options o;
    o.Database = dir + "/beside" + journal + ".sqlite";
    o.JournalMode = journal;
    auto opened = Open(o);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    DB& db = **opened;
    ASSERT_TRUE(db.Exec(db.Pool(), "CREATE TABLE t (v INTEGER)").ok());
    ASSERT_TRUE(db.Exec(db.Pool(), "INSERT INTO t (v) VALUES (1)").ok());

    std::atomic<int> seen{-1};
    std::thread reader;
    Error err = db.Transaction([&](Executor& tx) -> Error {
      if (Error e = db.Exec(tx, "INSERT INTO t (v) VALUES (2)").error()) return e;
      // This thread holds the writer: its pool reads are refused, never
      // answered from another connection.
      EXPECT_TRUE(db.Count(db.Pool(), "SELECT COUNT(*) FROM t").error().Is(ErrReentrant()));
      reader = std::thread([&] {
        Result<int64_t> n = db.Count(db.Pool(), "SELECT COUNT(*) FROM t");
        seen = n.ok() ? static_cast<int>(*n) : -2;
      });
      if (journal.empty()) {
        reader.join();
        EXPECT_EQ(seen.load(), 1);  // the open transaction's row is not seen
      } else {
        // The one connection is the transaction's: the read waits for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(seen.load(), -1);
      }
      return Error();
    });
    ASSERT_OK(err) << err.Message();
    Result<int64_t> after = db.Count(db.Pool(), "SELECT COUNT(*) FROM t");
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, 2);
    if (reader.joinable()) {
      reader.join();
      EXPECT_EQ(seen.load(), 2);  // it ran once the transaction had committed
    }
  }
}

TEST(SqliteTest, PragmasInAFileURI) {
  std::string dir = testing::TempDir();
  auto db = OpenSqlite("file:" + dir + "/u.sqlite?_pragma=cache_size(-4000)&mode=rwc");
  ASSERT_TRUE(db.ok()) << db.error().Message();
  EXPECT_EQ(Pragma(**db, "cache_size"), "-4000");
  EXPECT_EQ(Pragma(**db, "foreign_keys"), "1");
}

// The raised size holds while fn runs, on the pool and inside a
// transaction, and the size the connection had (not SQLite's default) is
// back afterwards, whatever fn returned; a larger size is left alone.
TEST(SqliteTest, WithPageCacheRaisesTheSizeForTheWorkAndPutsItBack) {
  auto db = OpenSqlite("file:" + testing::TempDir() + "/cache.sqlite?_pragma=cache_size(-3000)&mode=rwc");
  ASSERT_TRUE(db.ok()) << db.error().Message();
  DB& d = **db;
  auto sizeOn = [&](Executor& ex) {
    auto n = d.Count(ex, "PRAGMA cache_size");
    return n.ok() ? std::to_string(*n) : n.error().Message();
  };
  struct Case {
    const char* name;
    std::string had;     // set before, "" to keep the configured -3000
    int64_t kib;
    std::string during;  // read inside fn
    bool fail;
  } cases[] = {
      {"raised", "", 8192, "-8192", false},
      {"raised again", "", 8192, "-8192", false},  // the same statements once more
      {"raised, fn fails", "", 8192, "-8192", true},
      {"given in pages", "1000", 8192, "-8192", false},  // 1000 pages of 4 KiB < 8 MiB
      {"already larger, in pages", "4000", 8192, "4000", false},
      {"already larger, in KiB", "-9000", 8192, "-9000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.had.empty()) {
      ASSERT_OK(d.Exec(d.Pool(), "PRAGMA cache_size = " + c.had).error());
    }
    const std::string had = sizeOn(d.Pool());
    int runs = 0;
    Error err = d.WithPageCache(d.Pool(), c.kib, [&]() -> Error {
      ++runs;
      EXPECT_EQ(sizeOn(d.Pool()), c.during);
      return c.fail ? Error("refused") : Error();
    });
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(err.Message(), c.fail ? "refused" : "");
    EXPECT_EQ(sizeOn(d.Pool()), had);

    err = d.Transaction([&](Executor& tx) -> Error {
      return d.WithPageCache(tx, c.kib, [&]() -> Error {
        EXPECT_EQ(sizeOn(tx), c.during);
        return c.fail ? Error("refused") : Error();
      });
    });
    EXPECT_EQ(err.Message(), c.fail ? "refused" : "");
    EXPECT_EQ(sizeOn(d.Pool()), had);
  }
}

TEST(SqliteTest, APragmaValueCannotCarryAnotherStatement) {
  Options o;
  o.Database = ":memory:";
  o.JournalMode = "WAL); CREATE TABLE t (x";
  auto db = Open(o);
  ASSERT_TRUE(db.ok());
  auto r = (*db)->Exec((*db)->Pool(), "SELECT 1");
  EXPECT_FALSE(r.ok());
}

TEST(SqliteTest, EachMemoryOpenIsItsOwnDatabase) {
  auto a = OpenSqlite(":memory:");
  auto b = OpenSqlite(":memory:");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE((*a)->Exec((*a)->Pool(), "CREATE TABLE t (x INTEGER)").ok());
  ASSERT_TRUE((*a)->Exec((*a)->Pool(), "INSERT INTO t VALUES (1)").ok());
  auto n = (*a)->Count((*a)->Pool(), "SELECT COUNT(*) FROM t");
  EXPECT_EQ(n.value_or(-1), 1);  // the content lives as long as the handle
  auto missing = (*b)->Count((*b)->Pool(), "SELECT COUNT(*) FROM t");
  EXPECT_FALSE(missing.ok());
}

TEST(SqliteTest, FolderAndFileAreOwnerOnly) {
  std::string dir = testing::TempDir();
  std::string path = dir + "/a/b/database.sqlite";
  auto db = OpenSqlite(path);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(ModeOf(dir + "/a"), 0700u);
  EXPECT_EQ(ModeOf(dir + "/a/b"), 0700u);
  EXPECT_EQ(ModeOf(path), 0u);  // opened lazily: no file yet
  ASSERT_TRUE((*db)->Exec((*db)->Pool(), "CREATE TABLE t (x INTEGER)").ok());
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(SqliteTest, UnreachableFileFailsTheFirstStatementNotTheOpen) {
  std::string dir = testing::TempDir();
  std::string blocker = dir + "/plain-file";
  FILE* f = fopen(blocker.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  auto db = OpenSqlite(blocker + "/x.sqlite");  // a folder that cannot be made
  ASSERT_TRUE(db.ok()) << db.error().Message();
  auto r = (*db)->Exec((*db)->Pool(), "SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "unable to open database file");
}

// A new database file is the owner's alone, and so are the journal files
// SQLite makes beside it, whichever way the file is named.
TEST(SqliteTest, FileURIsCreateOwnerOnlyFiles) {
  mode_t old_mask = umask(022);
  std::string dir = testing::TempDir();
  struct Case {
    std::string name;    // the file, under dir
    std::string target;  // what DB_DATABASE holds
  } cases[] = {
      {"plain.db", dir + "/plain.db"},
      {"uri.db", "file:" + dir + "/uri.db"},
      {"slashes.db", "file://" + dir + "/slashes.db"},
      {"local.db", "file://localhost" + dir + "/local.db?mode=rwc"},
      {"with space.db", "file:" + dir + "/with%20space.db?cache=private"},
  };
  for (const Case& c : cases) {
    Options o;
    o.Database = c.target;
    o.JournalMode = "WAL";
    auto db = Open(o);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    ASSERT_TRUE((*db)->Exec((*db)->Pool(), "CREATE TABLE t (x INTEGER)").ok()) << c.target;
    // The -wal and -shm files live while the connection is open.
    for (std::string suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(ModeOf(dir + "/" + c.name + suffix), 0600u) << c.target << suffix;
    }
  }
  umask(old_mask);
}

// Two processes on one file, each running transactions that read and then
// write (a console command beside the server): with the write lock taken
// at BEGIN every transaction waits out the other's instead of failing, and
// none of the increments is lost.
class TwoProcessTest : public ::testing::TestWithParam<std::string> {};

TEST_P(TwoProcessTest, ReadThenWriteTransactionsWaitForEachOther) {
  constexpr int kRounds = 300;
  Options o;
  o.Database = testing::TempDir() + "/shared.sqlite";
  o.JournalMode = GetParam() == "default" ? "" : GetParam();
  o.Synchronous = "OFF";  // the locking is what is tried here, not the disk
  {
    auto db = Open(o);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    ASSERT_TRUE((*db)->Exec((*db)->Pool(), "CREATE TABLE counter (n INTEGER NOT NULL)").ok());
    ASSERT_TRUE((*db)->Exec((*db)->Pool(), "INSERT INTO counter (n) VALUES (0)").ok());
  }  // closed: the children open their own connections

  pid_t children[2];
  for (pid_t& pid : children) {
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      auto db = Open(o);
      for (int i = 0; db.ok() && i < kRounds; ++i) {
        DB& d = **db;
        Error err = d.Transaction([&](Executor& tx) -> Error {
          VEK_TRY(int64_t n, d.Count(tx, "SELECT n FROM counter"));
          return d.Exec(tx, "UPDATE counter SET n = ?", {n + 1}).error();
        });
        if (err) ++failures;
      }
      _exit(db.ok() ? std::min(failures, 100) : 101);
    }
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed transactions in one process";
  }
  auto db = Open(o);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ((*db)->Count((*db)->Pool(), "SELECT n FROM counter").value_or(-1), 2 * kRounds);
}

INSTANTIATE_TEST_SUITE_P(JournalModes, TwoProcessTest, ::testing::Values("default", "DELETE"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace vekplane::dbx
