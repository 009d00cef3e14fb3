// Write generations on both dialects: which statements count as writes of
// a watched table, and the second count when a transaction ends.

#include "dbx/watch.h"

#include <gtest/gtest.h>

#include "base/blocking.h"
#include "dbx/testdb.h"

namespace vekplane::dbx {
namespace {

// Each test runs once per dialect from testdb::Dialects; the parameter picks the database that
// testdb::Open creates.
class WatchTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = testdb::Open(GetParam());
    ASSERT_TRUE(db_);
    for (const char* t : {"watched", "watched_links", "other"}) {
      ASSERT_TRUE(db_->Exec(db_->Pool(), std::string("CREATE TABLE ") + t + " (id INTEGER, name VARCHAR(20))").ok());
    }
    // Watched with a capital letter while the tables are created in lower case, so the cases also
    // show that names match in any case. It is registered after the CREATE TABLE statements.
    gen_ = &WatchTables(*db_, {"Watched"});
  }
  uint64_t Gen() const { return gen_->load(); }
  std::unique_ptr<DB> db_;
  const std::atomic<uint64_t>* gen_ = nullptr;
};

TEST_P(WatchTest, CountsWritesOfWatchedTablesOnly) {
  struct Case {
    std::string sql;
    bool counts;
  };
  // "watched_links" does not count because the name must stand as a whole word; the INSERT into
  // `other` counts because 'watched' appears as a word in its text, even inside a literal.
  const std::vector<Case> cases = {
      {"INSERT INTO watched (id, name) VALUES (1, 'a')", true},
      {"  update WATCHED set name = 'b' WHERE id = 1", true},
      {"DELETE FROM \"watched\" WHERE id = 2", true},
      {"INSERT INTO other (id, name) VALUES (1, 'watched')", true},  // the name as a word: counted, to be safe
      {"INSERT INTO watched_links (id) VALUES (1)", false},
      {"UPDATE other SET name = 'x'", false},
      {"SELECT * FROM watched", false},
      {"\n  select count(*) from watched", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    uint64_t before = Gen();
    Result<ExecResult> r = db_->Exec(db_->Pool(), c.sql);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // Only whether the generation grew is checked, not by how much.
    EXPECT_EQ(Gen() > before, c.counts);
  }
  uint64_t before = Gen();
  // A module write through Insert counts like raw SQL.
  ASSERT_TRUE(db_->Insert(db_->Pool(), "watched", {"id", "name"}, {int64_t{3}, "c"}).ok());
  EXPECT_GT(Gen(), before);
}

TEST_P(WatchTest, ATransactionCountsAgainWhenItEnds) {
  // `inside` is read after the UPDATE but before the transaction ends, so Gen() > inside shows the
  // second count on both commit and rollback.
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    uint64_t inside = 0;
    Error err = db_->Transaction([&](Executor& tx) -> Error {
      VEK_RETURN_IF_ERROR(db_->Exec(tx, "UPDATE watched SET name = 'd'").error());
      inside = Gen();
      // A non-empty Error ends the transaction without a commit and is handed back, which the
      // check below relies on.
      return commit ? Error() : Error("give up");
    });
    EXPECT_EQ(!err, commit);
    // A reader that took `inside` and read before the end keeps nothing.
    EXPECT_GT(Gen(), inside);
  }
  uint64_t before = Gen();
  // A transaction that writes only an unwatched table leaves the generation unchanged, end
  // included.
  ASSERT_FALSE(db_->Transaction([&](Executor& tx) { return db_->Exec(tx, "UPDATE other SET name = 'e'").error(); }));
  EXPECT_EQ(Gen(), before);
}

TEST_P(WatchTest, NothingRunsInsideANonBlockingScope) {
  uint64_t before = Gen();
  {
    base::NonBlockingScope scope;
    Result<ExecResult> r = db_->Exec(db_->Pool(), "INSERT INTO watched (id) VALUES (9)");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(base::ErrWouldBlock()));
    EXPECT_TRUE(db_->Query(db_->Pool(), "SELECT * FROM watched").error().Is(base::ErrWouldBlock()));
    EXPECT_TRUE(db_->Transaction([](Executor&) { return Error(); }).Is(base::ErrWouldBlock()));
    EXPECT_TRUE(scope.Blocked());
  }
  // The refused insert raised nothing, and the count below shows the row was never written.
  EXPECT_EQ(Gen(), before);
  Result<int64_t> n = db_->Count(db_->Pool(), "SELECT COUNT(*) FROM watched WHERE id = 9");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
}

INSTANTIATE_TEST_SUITE_P(Dialects, WatchTest, testdb::Dialects(), testdb::DialectName);

}  // namespace
}  // namespace vekplane::dbx
