#include "support/truncate.h"

#include <gtest/gtest.h>

namespace vekplane::support {
namespace {

TEST(TruncateTest, Characters) {
  const std::string five = "a\xC3\xA9" "cde";  // "aécde"
  EXPECT_EQ(Truncate(five, 2), "a\xC3\xA9");
  EXPECT_EQ(Truncate(five, 5), five);
  EXPECT_EQ(Truncate(five, 0), "");
  EXPECT_EQ(Truncate(five, -1), five);
  const std::string long_text(500, 'x');
  EXPECT_EQ(Truncate(long_text, 500), long_text);
  EXPECT_EQ(Truncate(long_text, 499), std::string(499, 'x'));
  EXPECT_EQ(Truncate("\xF0\x9F\x98\x80" "b", 1), "\xF0\x9F\x98\x80");
}

TEST(TruncateTest, InvalidBytes) {
  // Three characters: "a", an invalid byte, and a cut two-byte sequence.
  const std::string bad = "a\xFF\xC3";
  EXPECT_EQ(Truncate(bad, 3), bad);  // fits: unchanged, byte for byte
  EXPECT_EQ(Truncate(bad, 2), "a\xEF\xBF\xBD");
  EXPECT_EQ(Truncate(bad, -5), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(Truncate("\xED\xA0\x80xy", 3), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

}  // namespace
}  // namespace vekplane::support
