#include "support/is.h"

#include <gtest/gtest.h>

namespace vekplane::support {
namespace {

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

}  // namespace
}  // namespace vekplane::support
