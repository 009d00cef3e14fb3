#ifndef VEKPLANE_TESTING_OK_H_
#define VEKPLANE_TESTING_OK_H_

// ASSERT_OK / EXPECT_OK for an Error or a Result<T>, and their opposites:
//
//   ASSERT_OK(store.Put(key, value));     // fails printing the error's message
//   EXPECT_OK(ParseThing(text));
//   EXPECT_NOT_OK(Validate(bad_input));   // an error is what is expected
//
// Apart from testing/testing.h, which stays free of gtest so that code
// outside the vekplane namespace can name vekplane::testing without
// ambiguity.

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/result.h"

namespace vekplane::testing {

// The predicate-formatters behind ASSERT_OK and its kin.
inline const Error& ErrorOf(const Error& error) { return error; }
template <class T>
const Error& ErrorOf(const Result<T>& result) {
  return result.error();
}

template <class T>
::testing::AssertionResult IsOk(const char* expr, const T& outcome) {
  const Error& error = ErrorOf(outcome);
  if (error.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << error.Message();
}

template <class T>
::testing::AssertionResult IsNotOk(const char* expr, const T& outcome) {
  if (!ErrorOf(outcome).ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " succeeded; an error was expected";
}

}  // namespace vekplane::testing

// Success of an Error (null) or a Result<T> (holding a value); on failure the
// message names the expression and gives the error's text.
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::vekplane::testing::IsOk, expr)
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::vekplane::testing::IsOk, expr)
#define ASSERT_NOT_OK(expr) ASSERT_PRED_FORMAT1(::vekplane::testing::IsNotOk, expr)
#define EXPECT_NOT_OK(expr) EXPECT_PRED_FORMAT1(::vekplane::testing::IsNotOk, expr)

#endif  // VEKPLANE_TESTING_OK_H_
