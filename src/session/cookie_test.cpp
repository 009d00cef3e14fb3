/*
 * Table tests pinning ReadCookies and Cookie::String to the exact texts of each case; Read turns
 * the fields into a header and the result into name/value pairs so whole results compare at once.
 */
#include "session/cookie.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vekplane::session {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs Read(const std::vector<std::string>& fields, std::string_view filter = "") {
  base::Header h;
  for (const std::string& f : fields) h.Add("cookie", f);
  Pairs out;
  for (const Cookie& c : ReadCookies(h, filter)) out.emplace_back(c.Name, c.Value);
  return out;
}

TEST(ReadCookiesTest, FollowsGoRules) {
  struct Case {
    std::vector<std::string> fields;
    std::string filter;
    Pairs want;
  } cases[] = {
      {{"Cookie-1=v$1", "c2=v2"}, "", {{"Cookie-1", "v$1"}, {"c2", "v2"}}},
      {{"Cookie-1=v$1", "c2=v2"}, "c2", {{"c2", "v2"}}},
      {{"Cookie-1=v$1; c2=v2"}, "", {{"Cookie-1", "v$1"}, {"c2", "v2"}}},
      {{"  Cookie-1  =  v$1  ;\tc2=v2 ; "}, "", {{"Cookie-1", "  v$1"}, {"c2", "v2"}}},
      {{"Cookie-1=\"v$1\"; c2=\"v2\""}, "", {{"Cookie-1", "v$1"}, {"c2", "v2"}}},
      {{"a=\"\"; b=\"; c=\"x"}, "", {{"a", ""}}},  // a lone or unpaired quote is refused
      {{"noequals; =empty; a b=1; a,b=2; ok=1"}, "", {{"noequals", ""}, {"ok", "1"}}},
      {{"bad=a\\b; bad2=a\x7f; bad3=\xc3\xa9; good=a b,c"}, "", {{"good", "a b,c"}}},
      {{"s=first; s=second"}, "s", {{"s", "first"}, {"s", "second"}}},
      {{";;; ;"}, "", {}},
      {{}, "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read(c.fields, c.filter), c.want) << (c.fields.empty() ? "" : c.fields[0]);
  }
}

TEST(CookieStringTest, WritesAttributesInGoOrder) {
  Time expires = Time::FromUnix(1800000000);  // Fri, 15 Jan 2027 08:00:00 GMT
  struct Case {
    Cookie c;
    std::string want;
  } cases[] = {
      {{"vek-session", "abc", "/", "", expires, true, false, SameSite::kLax},
       "vek-session=abc; Path=/; Expires=Fri, 15 Jan 2027 08:00:00 GMT; HttpOnly; SameSite=Lax"},
      {{"s", "abc", "/admin", ".panel.example.com", expires, true, true, SameSite::kStrict},
       "s=abc; Path=/admin; Domain=panel.example.com; Expires=Fri, 15 Jan 2027 08:00:00 GMT; "
       "HttpOnly; Secure; SameSite=Strict"},
      {{"s", "abc", "", "10.0.0.1", std::nullopt, false, true, SameSite::kNone},
       "s=abc; Domain=10.0.0.1; Secure; SameSite=None"},
      // Invalid domains are dropped; bytes a cookie cannot carry are removed.
      {{"s", "a;b\"c", "/x;y", "bad_domain.com", std::nullopt, false, false, SameSite::kDefault},
       "s=abc; Path=/xy"},
      {{"s", "a b", "", "::1", std::nullopt, false, false, SameSite::kDefault}, "s=\"a b\""},
      {{"s", "", "", "", Time::FromCivil({1600, 12, 31}), false, false, SameSite::kDefault},
       "s="},
      {{"bad name", "v", "/", "", std::nullopt, false, false, SameSite::kLax}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.c.String(), c.want);

  base::Header h;
  SetCookie(h, cases[0].c);
  SetCookie(h, cases[6].c);  // empty text: no field
  EXPECT_EQ(h.Values("Set-Cookie"), std::vector<std::string>{cases[0].want});
}

}  // namespace
}  // namespace vekplane::session
