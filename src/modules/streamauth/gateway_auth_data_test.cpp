/*
 * Table tests for the viewer URI parser, the session key and the query escaper. Each parse case
 * lists the expected fields, or only ok=false for a refusal. The loop checks presence first and
 * compares fields only when the parse succeeds. The address and agent passed in must come back
 * unchanged.
 */
#include "modules/streamauth/gateway_auth_data.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace vekplane::modules::streamauth {
namespace {

using QueryMap = std::map<std::string, std::string, std::less<>>;

// The fields after ok have defaults, so a refused case lists only its name, URI and false.
struct ParseCase {
  const char* name;
  std::string uri;
  bool ok;
  std::string kind{};
  std::optional<std::string> token{};
  std::string leaf{};
  std::string file{};
  QueryMap query{};
};

TEST(GatewayAuthDataTest, ParsesViewerURIs) {
  // A relative URI keeps its escapes, so an escape in the leaf or file is refused, while an
  // absolute URL is split after decoding. A ';' or a bad escape in the query empties the whole
  // map.
  const ParseCase cases[] = {
      {"live without token", "/live/news/index.m3u8", true, "live", std::nullopt, "news", "index.m3u8"},
      {"live with token", "/live/t0k/news_hd/seg-1.ts", true, "live", "t0k", "news_hd", "seg-1.ts"},
      {"dvr list", "/dvr/t0k/news/list", true, "dvr", "t0k", "news", "list"},
      {"two segments", "/live/index.m3u8", false},
      {"five segments", "/live/a/b/news/index.m3u8", false},
      {"kind in capitals", "/LIVE/news/index.m3u8", false},
      {"other kind", "/vod/news/index.m3u8", false},
      {"leaf starting with _", "/live/_news/index.m3u8", false},
      {"leaf with a capital", "/live/News/index.m3u8", false},
      {"percent in the file", "/live/news/index%2Em3u8", false},
      {"file with a space", "/live/news/a b", false},
      {"doubled slashes", "//live//t0k///news//index.m3u8", true, "live", "t0k", "news", "index.m3u8"},
      {"escaped leaf, relative", "/live/news%2Fx/index.m3u8", false},
      // An absolute URL is read by its decoded path: the escaped slash
      // makes a segment boundary.
      {"escaped leaf, absolute", "http://gw.example/live/news%2Fx/index.m3u8", true, "live", "news", "x",
       "index.m3u8"},
      {"absolute with query", "https://gw.example/dvr/news/get?start=a&duration=5", true, "dvr", std::nullopt,
       "news", "get", {{"start", "a"}, {"duration", "5"}}},
      {"repeated start keeps the last", "/dvr/news/list?start=1&start=2&end=3", true, "dvr", std::nullopt, "news",
       "list", {{"start", "2"}, {"end", "3"}}},
      {"keys with [ dropped", "/dvr/news/list?start=1&a[]=2&b[x]=3", true, "dvr", std::nullopt, "news", "list",
       {{"start", "1"}}},
      {"; keeps nothing", "/dvr/news/list?start=1;end=2&x=3", true, "dvr", std::nullopt, "news", "list", {}},
      {"bad escape keeps nothing", "/dvr/news/list?start=1&end=%zz", true, "dvr", std::nullopt, "news", "list", {}},
      {"escape in the token", "/live/ab%43d/news/index.m3u8", true, "live", "abCd", "news", "index.m3u8"},
      {"bad escape in the token kept", "/live/ab%zz/news/index.m3u8", true, "live", "ab%zz", "news",
       "index.m3u8"},
      {"plus in the token stays", "/live/a+b/news/index.m3u8", true, "live", "a+b", "news", "index.m3u8"},
      {"query plus is a space", "/dvr/news/get?start=a+b%2B", true, "dvr", std::nullopt, "news", "get",
       {{"start", "a b+"}}},
      {"empty", "", false},
      {"question mark alone", "?", false},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<GatewayAuthData> d = GatewayAuthDataFromOriginalURI(c.uri, "203.0.113.9", "ua");
    // ASSERT stops the case on a wrong accept or refuse, before d is dereferenced.
    ASSERT_EQ(d.has_value(), c.ok);
    if (!d) continue;
    EXPECT_EQ(d->Kind, c.kind);
    EXPECT_EQ(d->Token, c.token);
    EXPECT_EQ(d->Leaf, c.leaf);
    EXPECT_EQ(d->File, c.file);
    EXPECT_EQ(d->Query, c.query);
    EXPECT_EQ(d->IP, "203.0.113.9");
    EXPECT_EQ(d->UserAgent, "ua");
  }
}

// a and b differ only after the first 120 bytes of the agent, so their keys match. c changes the
// address, and d changes the agent's 120th byte, so both keys differ.
TEST(GatewayAuthDataTest, SessionKeyIsAddressAndFirst120BytesOfAgent) {
  GatewayAuthData a{.IP = "203.0.113.9", .UserAgent = std::string(120, 'x') + "one"};
  GatewayAuthData b{.IP = "203.0.113.9", .UserAgent = std::string(120, 'x') + "other"};
  GatewayAuthData c{.IP = "203.0.113.10", .UserAgent = a.UserAgent};
  GatewayAuthData d{.IP = "203.0.113.9", .UserAgent = std::string(119, 'x') + "y"};
  EXPECT_EQ(a.SessionKey(), b.SessionKey());
  EXPECT_NE(a.SessionKey(), c.SessionKey());
  EXPECT_NE(a.SessionKey(), d.SessionKey());
  // sha1("1.2.3.4|curl")
  GatewayAuthData e{.IP = "1.2.3.4", .UserAgent = "curl"};
  // A fixed digest pins the exact text hashed (address, bar, agent) and the lower-case hex output.
  EXPECT_EQ(e.SessionKey(), "36e0e811ef9501b02f740ca31111c1d826e7cc55");
}

TEST(GatewayAuthDataTest, Rfc3986) {
  EXPECT_EQ(rfc3986("live/news_hd"), "live%2Fnews_hd");
  // Both ':' and '+' are escaped, so the plus cannot be read back as a space.
  EXPECT_EQ(rfc3986("2026-03-01T10:00:00+02:00"), "2026-03-01T10%3A00%3A00%2B02%3A00");
  EXPECT_EQ(rfc3986("a b~.-_Z9"), "a%20b~.-_Z9");
  // Each UTF-8 byte is escaped on its own, and '*' is escaped too, since it is outside the
  // unreserved set.
  EXPECT_EQ(rfc3986("\xC3\xA9*"), "%C3%A9%2A");
}

}  // namespace
}  // namespace vekplane::modules::streamauth
