/*
 * Checks both directions against fixed text pairs, and that malformed text is refused.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace vekplane::base {
namespace {

TEST(Base64, RoundTripsAndMatchesRFC4648) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
               {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    EXPECT_EQ(Base64Decode(c.encoded), c.plain) << c.encoded;
  }
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy"), "foobar");
}

TEST(Base64, RefusesMalformedText) {
  // Each is refused for its own reason: a length that is not a multiple of four, an '=' before the
  // last group or too early in it, or a byte outside the alphabet.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v-A==", "Zg==Zg==", "Zm=v", "Zm9_"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vekplane::base
