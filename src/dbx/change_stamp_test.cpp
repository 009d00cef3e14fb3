// The change stamp of an SQLite file in both journal families: reads leave
// it alone; a commit of this connection, or of another connection to the
// same file, moves it; an in-memory database always reads the same.

#include "dbx/change_stamp.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dbx/dbx.h"
#include "testing/testing.h"
#include "testing/ok.h"

namespace vekplane::dbx {
namespace {

class ChangeStampTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ChangeStampTest, MovesWithEveryCommitOnly) {
  const std::string path = testing::TempDir() + "/stamp.sqlite";
  Options o;
  o.JournalMode = GetParam();
  Result<std::unique_ptr<DB>> opened = OpenSqlite(path, &o);
  ASSERT_TRUE(opened.ok());
  DB& db = **opened;
  ASSERT_TRUE(db.Exec(db.Pool(), "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)").ok());
  std::shared_ptr<const ChangeStamp> stamp = ChangeStamp::ForSqlite(path);
  EXPECT_EQ(stamp, ChangeStamp::ForSqlite("file:" + path + "?cache=private"));  // one per file

  std::optional<ChangeStamp::Value> before = stamp->Read();
  ASSERT_TRUE(before);
  ASSERT_TRUE(db.Query(db.Pool(), "SELECT * FROM t").ok());
  EXPECT_EQ(stamp->Read(), before) << "a read moved it";

  ASSERT_TRUE(db.Exec(db.Pool(), "INSERT INTO t (name) VALUES ('a')").ok());
  std::optional<ChangeStamp::Value> own = stamp->Read();
  ASSERT_TRUE(own);
  EXPECT_NE(own, before) << "this connection's commit";

  // Another connection (another process, as far as SQLite can tell).
  {
    Result<std::unique_ptr<DB>> other = OpenSqlite(path, &o);
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE((*other)->Exec((*other)->Pool(), "UPDATE t SET name = 'b'").ok());
    (void)(*other)->Close();
  }
  std::optional<ChangeStamp::Value> outside = stamp->Read();
  ASSERT_TRUE(outside);
  EXPECT_NE(outside, own) << "another connection's commit";

  // A transaction that commits nothing moves nothing.
  EXPECT_OK(db.Transaction([&](Executor& tx) { return db.Query(tx, "SELECT * FROM t").error(); }));
  EXPECT_EQ(stamp->Read(), outside);
  (void)db.Close();
}

INSTANTIATE_TEST_SUITE_P(JournalModes, ChangeStampTest, ::testing::Values("DELETE", "WAL"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

TEST(ChangeStampMemoryTest, InMemoryReadsTheSame) {
  std::shared_ptr<const ChangeStamp> stamp = ChangeStamp::ForSqlite(":memory:");
  std::optional<ChangeStamp::Value> v = stamp->Read();
  ASSERT_TRUE(v);
  EXPECT_EQ(stamp->Read(), v);
  EXPECT_TRUE(ChangeStamp::ForSqlite("/nonexistent-folder/x.sqlite")->Read() == std::nullopt);
}

}  // namespace
}  // namespace vekplane::dbx
