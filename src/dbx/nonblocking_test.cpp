// Inside a NonBlockingScope no statement runs, on both dialects: every
// operation answers WouldBlock at once and writes nothing.

#include <gtest/gtest.h>

#include "base/blocking.h"
#include "dbx/testdb.h"

namespace vekplane::dbx {
namespace {

class NonBlockingTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The table is made before any scope opens, so this setup statement runs normally.
  void SetUp() override {
    db_ = testdb::Open(GetParam());
    ASSERT_TRUE(db_);
    ASSERT_TRUE(db_->Exec(db_->Pool(), "CREATE TABLE watched (id INTEGER, name VARCHAR(20))").ok());
  }
  std::unique_ptr<DB> db_;
};

// Exec, Insert, Query and Transaction are all refused with ErrWouldBlock, and the scope records
// that it blocked something. Once the scope has closed, the count for id 9 is 0, which shows that
// neither the Exec nor the Insert wrote a row.
TEST_P(NonBlockingTest, NothingRunsInsideANonBlockingScope) {
  {
    base::NonBlockingScope scope;
    Result<ExecResult> r = db_->Exec(db_->Pool(), "INSERT INTO watched (id) VALUES (9)");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(base::ErrWouldBlock()));
    EXPECT_TRUE(db_->Insert(db_->Pool(), "watched", {"id"}, {int64_t{9}}).error().Is(base::ErrWouldBlock()));
    EXPECT_TRUE(db_->Query(db_->Pool(), "SELECT * FROM watched").error().Is(base::ErrWouldBlock()));
    EXPECT_TRUE(db_->Transaction([](Executor&) { return Error(); }).Is(base::ErrWouldBlock()));
    EXPECT_TRUE(scope.Blocked());
  }
  Result<int64_t> n = db_->Count(db_->Pool(), "SELECT COUNT(*) FROM watched WHERE id = 9");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
}

INSTANTIATE_TEST_SUITE_P(Dialects, NonBlockingTest, testdb::Dialects(), testdb::DialectName);

}  // namespace
}  // namespace vekplane::dbx
