// What only the SQLite side has: connection pragmas, in-memory databases and
// the files on disk.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "dbx/dbx.h"
#include "testing/testing.h"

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

TEST(SqliteTest, PragmasInAFileURI) {
  std::string dir = testing::TempDir();
  auto db = OpenSqlite("file:" + dir + "/u.sqlite?_pragma=cache_size(-4000)&mode=rwc");
  ASSERT_TRUE(db.ok()) << db.error().Message();
  EXPECT_EQ(Pragma(**db, "cache_size"), "-4000");
  EXPECT_EQ(Pragma(**db, "foreign_keys"), "1");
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

}  // namespace
}  // namespace vekplane::dbx
