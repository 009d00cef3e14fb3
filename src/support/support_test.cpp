#include <gtest/gtest.h>

#include <set>

#include "support/is.h"
#include "support/random.h"
#include "support/truncate.h"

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

TEST(IsTest, Wildcards) {
  struct Case {
    std::string pattern, value;
    bool want;
  };
  const Case cases[] = {
      {"channel.online", "channel.online", true},
      {"channel.*", "channel.online", true},
      {"channel.*", "channel.", true},
      {"channel.*", "channelonline", false},  // "." is literal
      {"channel.*", "Channel.online", false},
      {"Channel.online", "channel.online", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"*.failed", "epg.failed", true},
      {"*.failed", "epg.failed.again", false},
      {"*.*", "a.b", true},
      {"a*b*c", "a--b--c", true},
      {"a*b*c", "a--c--b", false},
      {"c(+)?", "c(+)?", true},
      {"[a-z]*", "x", false},
      {"a\\*", "a\\bc", true},  // a backslash in the pattern is literal
      {"x*", "x\ny", false},    // "*" does not cross a line break
      {"*", "a\nb", false},
      {"x\\y", "x\\y", true},
      {"*", "a\xFF", true},  // an invalid byte is still one character
      {"\xFF*", "\xFF" "a", false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Is(tc.pattern, tc.value), tc.want) << '"' << tc.pattern << "\" vs \"" << tc.value << '"';
  }
}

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
