#include "support/random.h"

#include <gtest/gtest.h>

#include <set>

namespace vekplane::support {
namespace {

TEST(RandomTest, LengthAndAlphabet) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{40}, size_t{1000}}) {
    std::string s = Random(n);
    ASSERT_EQ(s.size(), n);
    for (char c : s) {
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << c;
    }
  }
  // 62 symbols drawn 20,000 times: every one of them shows up.
  std::set<char> seen;
  for (char c : Random(20000)) seen.insert(c);
  EXPECT_EQ(seen.size(), 62u);
  EXPECT_NE(Random(40), Random(40));
}

}  // namespace
}  // namespace vekplane::support
