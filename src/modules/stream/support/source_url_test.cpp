/*
 * Checks which parts parseURL keeps from base::ParseURL, and that lowerScheme touches only a
 * leading scheme.
 */
#include "modules/stream/support/source_url.h"

#include <gtest/gtest.h>

namespace vekplane::modules::stream::support {
namespace {

TEST(ParseURLTest, SchemeAndDecodedPathOrRefusal) {
  struct Case {
    std::string url;
    bool parses;
    std::string scheme, path;
  } cases[] = {
      // What base::ParseURL accepts or refuses is tested with it; here, what
      // is taken from the URL it gives.
      {"HTTP://user:p%40ss@h:8080/a%20b/c.m3u8?q=1#frag", true, "http", "/a b/c.m3u8"},
      {"http://h", true, "http", ""},
      {"udp:239.0.0.1:1234", true, "udp", ""},  // opaque
      {"/media/clip.ts", true, "", "/media/clip.ts"},
      {"http://h:80x/a", false, "", ""},
      {"5:z", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::optional<ParsedURL> got = parseURL(c.url);
    // A refused URL must yield no value; scheme and path are compared only for URLs that parse.
    ASSERT_EQ(got.has_value(), c.parses);
    if (!got) continue;
    EXPECT_EQ(got->Scheme, c.scheme);
    EXPECT_EQ(got->Path, c.path);
  }
}

TEST(LowerSchemeTest, LowersOnlyALeadingScheme) {
  EXPECT_EQ(lowerScheme("RTSP://Cam/Feed"), "rtsp://Cam/Feed");
  EXPECT_EQ(lowerScheme("HTTPS://h/A.m3u8"), "https://h/A.m3u8");
  // Scheme characters other than letters, such as '+', '.' and digits after the first letter, are
  // lowered as part of the scheme.
  EXPECT_EQ(lowerScheme("Srt+X.1://h"), "srt+x.1://h");
  EXPECT_EQ(lowerScheme("/Media/X.ts"), "/Media/X.ts");
  // A leading digit or blank means there is no scheme, so the text comes back unchanged.
  EXPECT_EQ(lowerScheme("1RTSP://h"), "1RTSP://h");
  EXPECT_EQ(lowerScheme(" RTSP://h"), " RTSP://h");
  EXPECT_EQ(lowerScheme(""), "");
}

}  // namespace
}  // namespace vekplane::modules::stream::support
