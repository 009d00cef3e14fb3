/*
 * Runs ParseQuery on one mixed query. The test checks that well-formed pairs arrive in
 * first-appearance order with repeated keys merged. It covers a bad escape, a bare key, an empty
 * key, plus signs, empty pairs and a semicolon, and checks that Encode sorts the keys.
 */
#include "base/values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vekplane::base {
namespace {

TEST(ParseQuery, KeepsWellFormedPairsInOrder) {
  Values v;
  // "bad=%zz" is dropped and sets the error, "c" gives an empty value, "=e" gives an empty key,
  // and "&&" and "s;t=1" are dropped.
  Error err = ParseQuery("b=2&a=1&b=3&bad=%zz&c&=e&x+y=%20z&&s;t=1", &v);
  EXPECT_EQ(err.Message(), "invalid URL escape \"%zz\"");
  std::vector<std::string> keys;
  for (const auto& [k, vals] : v) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c", "", "x y"}));
  EXPECT_EQ(*v.Find("b"), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(v.Get("c"), "");
  EXPECT_EQ(v.Get("x y"), " z");
  EXPECT_FALSE(v.Has("bad"));
  // The empty key sorts first, and a space encodes as "+".
  EXPECT_EQ(v.Encode(), "=e&a=1&b=2&b=3&c=&x+y=+z");

  Values semi;
  EXPECT_EQ(ParseQuery("a=1;b=2", &semi).Message(), "invalid semicolon separator in query");
  EXPECT_TRUE(semi.empty());
}

}  // namespace
}  // namespace vekplane::base
