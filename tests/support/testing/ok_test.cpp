/*
 * Checks that each OK macro passes on its expected outcome and otherwise fails, naming the
 * expression and the error's text.
 */
#include "testing/ok.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace vekplane::testing {
namespace {

TEST(OkMacrosTest, PassOnSuccess) {
  EXPECT_OK(Error());
  ASSERT_OK(Result<int>(7));
  EXPECT_NOT_OK(Error("boom"));
  ASSERT_NOT_OK(Result<int>(Error("no row")));
}

TEST(OkMacrosTest, FailuresNameTheExpressionAndTheErrorsText) {
  // The expected text holds the expression as written, quotes included, so it must match the
  // argument character for character.
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(Error("disk full")), "Error(\"disk full\") failed: disk full");
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(Result<int>(Error("no row"))), "failed: no row");
  EXPECT_FATAL_FAILURE(ASSERT_OK(Error("disk full")), "failed: disk full");
  EXPECT_NONFATAL_FAILURE(EXPECT_NOT_OK(Error()), "Error() succeeded; an error was expected");
  EXPECT_FATAL_FAILURE(ASSERT_NOT_OK(Result<int>(1)), "succeeded; an error was expected");
}

}  // namespace
}  // namespace vekplane::testing
