// The catalogue's version on both dialects: a bump makes every mark taken
// before it stale and none taken after; on SQLite a commit to the file by
// another connection (another process's, in effect) does too, also one
// whose transaction was open when the mark was taken, while reads leave
// marks fresh.

#include "app/catalogue_version.h"

#include <gtest/gtest.h>

#include "app/testapp.h"
#include "dbx/testdb.h"
#include "testing/ok.h"

namespace vekplane::app {
namespace {

class CatalogueVersionTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CatalogueVersionTest, ABumpMakesEarlierMarksStale) {
  std::unique_ptr<App> a = testapp::NewMigrated(GetParam());
  ASSERT_TRUE(a);
  CatalogueVersion& v = a->Catalogue;
  const CatalogueVersion::Mark before = v.Now();
  ASSERT_TRUE(v.Fresh(before));
  ASSERT_TRUE(a->Q.Count("SELECT COUNT(*) FROM channels").ok());
  EXPECT_TRUE(v.Fresh(before));
  v.Bump();
  EXPECT_FALSE(v.Fresh(before));
  const CatalogueVersion::Mark after = v.Now();
  EXPECT_TRUE(v.Fresh(after));
  // A failed write bumps as well: its commit may have gone through.
  EXPECT_TRUE(v.AfterWrite(Error("connection lost during commit")));
  EXPECT_FALSE(v.Fresh(after));
  Result<int> ok = v.AfterWrite(Result<int>(7));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
}

TEST_P(CatalogueVersionTest, AnotherConnectionsCommitToTheFileMakesMarksStale) {
  if (GetParam() != "sqlite") GTEST_SKIP() << "another process's writes on PostgreSQL wait out the cache time";
  std::unique_ptr<App> a = testapp::NewMigrated(GetParam());
  ASSERT_TRUE(a);
  const CatalogueVersion& v = a->Catalogue;
  Result<std::unique_ptr<dbx::DB>> opened = dbx::OpenSqlite(a->Config.DB.Database);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  dbx::DB& other = **opened;

  const CatalogueVersion::Mark before = v.Now();
  ASSERT_TRUE(other.Query(other.Pool(), "SELECT * FROM channels").ok());
  EXPECT_TRUE(v.Fresh(before));
  ASSERT_TRUE(other.Exec(other.Pool(), "INSERT INTO settings (key, value) VALUES ('a', '1')").ok());
  EXPECT_FALSE(v.Fresh(before));

  // A reader that took its mark while the write was still open keeps
  // nothing it read then.
  CatalogueVersion::Mark inside;
  ASSERT_OK(other.Transaction([&](dbx::Executor& tx) -> Error {
    VEK_RETURN_IF_ERROR(other.Exec(tx, "UPDATE settings SET value = '2' WHERE key = 'a'").error());
    inside = v.Now();
    return Error();
  }));
  EXPECT_FALSE(v.Fresh(inside));
  EXPECT_TRUE(v.Fresh(v.Now()));
  (void)other.Close();
}

INSTANTIATE_TEST_SUITE_P(Dialects, CatalogueVersionTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::app
