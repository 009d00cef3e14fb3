/*
 * Exercises null errors, wrapping, detail lookup, identity matching and error propagation through
 * Result.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"
#include "testing/ok.h"

namespace vekplane::base {
namespace {

struct NotFound {
  int status;
};

TEST(ErrorTest, NullAndWrapping) {
  Error none;
  EXPECT_OK(none);
  EXPECT_EQ(none.Message(), "");

  // Prefix gives wrapped a Rep of its own with no detail, so As finds NotFound one step down the
  // cause chain.
  Error base = Error::WithDetail("missing thing", NotFound{404});
  Error wrapped = Error::Prefix("loading: ", base);
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(wrapped.Message(), "loading: missing thing");
  ASSERT_NE(wrapped.As<NotFound>(), nullptr);
  EXPECT_EQ(wrapped.As<NotFound>()->status, 404);
  EXPECT_EQ(wrapped.As<int>(), nullptr);
  EXPECT_TRUE(wrapped.Is(base));
  EXPECT_FALSE(base.Is(wrapped));
  EXPECT_FALSE(wrapped.Is(Error("missing thing")));  // same text, different error
}

Result<int> Half(int v) {
  if (v % 2) return Error("odd");
  return v / 2;
}

// Quarter(8) halves 8 to 4 and 4 to 2. Quarter(6) halves 6 to 3, and the failed Half(3) gives the
// "odd" error that the test expects.
Error Quarter(int v, int* out) {
  VEK_TRY(int h, Half(v));
  VEK_TRY(*out, Half(h));
  return Error();
}

TEST(ResultTest, TryPropagates) {
  int out = 0;
  EXPECT_OK(Quarter(8, &out));
  EXPECT_EQ(out, 2);
  EXPECT_EQ(Quarter(6, &out).Message(), "odd");
  Result<std::string> s = std::string("x");
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(*s, "x");
}

}  // namespace
}  // namespace vekplane::base
