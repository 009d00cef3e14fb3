/*
 * Checks ParseURL against a table of texts, each with the URL it should give or none when it must
 * be refused. Then checks Hostname and Port on parsed URLs, and LeadingScheme on its own.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <ostream>

#include "base/text.h"

namespace vekplane::base {

// Lets gtest print a URL field by field in failure messages; it sits in URL's namespace so that
// argument-dependent lookup finds it.
void PrintTo(const URL& u, std::ostream* os) {
  *os << "{Scheme " << base::Quote(u.Scheme) << ", Opaque " << base::Quote(u.Opaque) << ", User "
      << base::Quote(u.User) << ", Host " << base::Quote(u.Host) << ", Path "
      << base::Quote(u.Path) << ", RawPath " << base::Quote(u.RawPath) << ", RawQuery "
      << base::Quote(u.RawQuery) << ", Fragment " << base::Quote(u.Fragment) << "}";
}

namespace {

// Several rows follow from ParseURL's order of checks: "a@b@h" splits at the last "@", so User is
// "a@b". "5:z" has no scheme because a scheme must start with a letter, and its first segment then
// holds a colon. "///path" with no scheme starts no authority and stays the path.
TEST(ParseURLTest, ReadsAndRefusesAsGoDoes) {
  // RawPath is set only when EscapePath of the decoded path differs from the text: lower-case
  // "%c3%a9" differs from the upper-case hex EscapePath writes, while "%C3%A9%20x" escapes back
  // the same.
  const struct Case {
    std::string raw;
    // A zone after "%25" has looser rules than the host: an escaped space passes, but an escaped
    // newline, an escaped non-ASCII byte and a plain space are refused, while "%41" without "%25"
    // is judged as host text.
    std::optional<URL> want;  // none: refused
  } cases[] = {
      // Authority, path, query and fragment.
      {"HTTP://user:p%40ss@h:8080/a%20b/c.m3u8?q=1#frag",
       URL{.Scheme = "http", .User = "user:p%40ss", .Host = "h:8080", .Path = "/a b/c.m3u8",
           .RawQuery = "q=1", .Fragment = "frag"}},
      {"http://h", URL{.Scheme = "http", .Host = "h"}},
      {"HTTP://TV.Example", URL{.Scheme = "http", .Host = "TV.Example"}},
      {"Srt+X.1://h/", URL{.Scheme = "srt+x.1", .Host = "h", .Path = "/"}},
      {"//tv.example/path", URL{.Host = "tv.example", .Path = "/path"}},
      {"http:///path", URL{.Scheme = "http", .Path = "/path"}},
      {"///path", URL{.Path = "///path"}},  // no scheme: "///" starts no authority
      {"/media/clip.ts", URL{.Path = "/media/clip.ts"}},
      {"", URL{}},
      {"*", URL{.Path = "*"}},
      {"http://h?x", URL{.Scheme = "http", .Host = "h", .RawQuery = "x"}},
      {"http://h/p?", URL{.Scheme = "http", .Host = "h", .Path = "/p"}},
      {"http://h/p?a?b#c", URL{.Scheme = "http", .Host = "h", .Path = "/p", .RawQuery = "a?b",
                               .Fragment = "c"}},
      // The path keeps its written form when it does not escape back the same.
      {"/a%2Fb", URL{.Path = "/a/b", .RawPath = "/a%2Fb"}},
      {"/caf%c3%a9", URL{.Path = "/caf\xC3\xA9", .RawPath = "/caf%c3%a9"}},
      {"/caf%C3%A9%20x", URL{.Path = "/caf\xC3\xA9 x"}},
      {"http://h/a%2", std::nullopt},
      {"http://tv.example/%zz", std::nullopt},
      // Fragments: escapes checked, control bytes not.
      {"http://h/#a%20b", URL{.Scheme = "http", .Host = "h", .Path = "/", .Fragment = "a b"}},
      {"http://h/#a\x01", URL{.Scheme = "http", .Host = "h", .Path = "/", .Fragment = "a\x01"}},
      {"http://h/a#%zz", std::nullopt},
      {"http://tv.example/#%zz", std::nullopt},
      // Control bytes before the fragment.
      {"http://h/a\n", std::nullopt},
      {"http://h/\x7F", std::nullopt},
      {"http://h/a?\x01", std::nullopt},
      // Scheme, opaque URLs and the colon of a relative path's first segment.
      {":/a", std::nullopt},
      {"://x", std::nullopt},
      {"udp:239.0.0.1:1234", URL{.Scheme = "udp", .Opaque = "239.0.0.1:1234"}},
      {"mailto:someone@example.com", URL{.Scheme = "mailto", .Opaque = "someone@example.com"}},
      {"mailto:%zz", URL{.Scheme = "mailto", .Opaque = "%zz"}},  // opaque text is not decoded
      {"mailto:x#%zz", std::nullopt},
      {"a:b/c:d", URL{.Scheme = "a", .Opaque = "b/c:d"}},
      {"a:b/c", URL{.Scheme = "a", .Opaque = "b/c"}},
      {"c:d/e", URL{.Scheme = "c", .Opaque = "d/e"}},
      {"y:z", URL{.Scheme = "y", .Opaque = "z"}},
      {"ab/c:d", URL{.Path = "ab/c:d"}},
      {"x/y:z", URL{.Path = "x/y:z"}},
      {"a?b:c", URL{.Path = "a", .RawQuery = "b:c"}},
      {"5:z", std::nullopt},
      // Hosts: only non-ASCII bytes (and "%25") may be escaped.
      {"http://caf%C3%A9.example/", URL{.Scheme = "http", .Host = "caf\xC3\xA9.example", .Path = "/"}},
      {"http://caf\xC3\xA9.example/", URL{.Scheme = "http", .Host = "caf\xC3\xA9.example", .Path = "/"}},
      {"http://a%25b/", URL{.Scheme = "http", .Host = "a%b", .Path = "/"}},
      {"http://%41.example/", std::nullopt},
      {"http://h{x}/a", std::nullopt},
      {"http://bad host/", std::nullopt},
      // Ports.
      {"http://tv.example:/", URL{.Scheme = "http", .Host = "tv.example:", .Path = "/"}},
      {"http://h:80x/a", std::nullopt},
      // IPv6 literals and zones: a zone may escape what it could hold plainly.
      {"http://[::1]:8080/x", URL{.Scheme = "http", .Host = "[::1]:8080", .Path = "/x"}},
      {"http://[::1]:/", URL{.Scheme = "http", .Host = "[::1]:", .Path = "/"}},
      {"http://[fe80::1%25eth0]:80/", URL{.Scheme = "http", .Host = "[fe80::1%eth0]:80", .Path = "/"}},
      {"http://[fe80::1%25en%30]/", URL{.Scheme = "http", .Host = "[fe80::1%en0]", .Path = "/"}},
      {"http://[fe80::1%25Local%20Area]/",
       URL{.Scheme = "http", .Host = "[fe80::1%Local Area]", .Path = "/"}},
      {"http://[fe80::1%25a%0Ab]/", std::nullopt},
      {"http://[fe80::1%25a{b]/", std::nullopt},
      {"http://[fe80::1%25a b]/", std::nullopt},
      {"http://[fe80::1%25%C3%A9]/", std::nullopt},
      {"http://[::1%41]/", std::nullopt},  // not a zone: host rules
      {"http://[::1/a", std::nullopt},
      {"http://[::1]x/", std::nullopt},
      // User info.
      {"http://a@b@h/", URL{.Scheme = "http", .User = "a@b", .Host = "h", .Path = "/"}},
      {"http://u:@h/", URL{.Scheme = "http", .User = "u:", .Host = "h", .Path = "/"}},
      {"http://us er@h/a", std::nullopt},
      {"http://u{@h/", std::nullopt},
      {"http://\xC3\xBC@h/", std::nullopt},
      {"http://u%zz@h/", std::nullopt},
      {"http://u:p%2@h/", std::nullopt},
  };
  // EXPECT_EQ compares the optionals: none must meet none, and two URLs compare all eight fields
  // through the defaulted operator==.
  for (const Case& c : cases) {
    EXPECT_EQ(ParseURL(c.raw), c.want) << base::Quote(c.raw);
  }
}

// SplitHostPort takes the port after the last ":" only when all digits follow, so "tv.example:"
// gives an empty port and the bare hostname; brackets are stripped after the port is cut, leaving
// the zone in "fe80::1%eth0".
TEST(ParseURLTest, HostnameAndPort) {
  const struct Case {
    std::string raw, hostname, port;
  } cases[] = {
      {"http://user@h:8080/", "h", "8080"},
      {"http://tv.example:/", "tv.example", ""},
      {"http://[::1]", "::1", ""},
      {"http://[fe80::1%25eth0]:80/", "fe80::1%eth0", "80"},
      {"mailto:a@b", "", ""},
  };
  // An opaque URL such as "mailto:a@b" has an empty Host, so both parts come out empty.
  for (const Case& c : cases) {
    std::optional<URL> u = ParseURL(c.raw);
    // ASSERT_TRUE ends the test when a text fails to parse, before u is dereferenced.
    ASSERT_TRUE(u) << c.raw;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.raw;
    EXPECT_EQ(u->Port(), c.port) << c.raw;
  }
}

// LeadingScheme needs a letter first and a ":" straight after the scheme characters: "1a:x" starts
// with a digit, "/a:b" and " a:b" stop at a byte that is neither, and "ab" never reaches a colon,
// so each gives "".
TEST(LeadingSchemeTest, LetterThenSchemeCharactersUpToColon) {
  const std::pair<std::string, std::string> cases[] = {
      {"RTSP://h", "RTSP"}, {"a+b-c.1:x", "a+b-c.1"}, {":x", ""}, {"1a:x", ""},
      {"/a:b", ""},         {"ab", ""},               {" a:b", ""}, {"", ""},
  };
  for (const auto& [raw, scheme] : cases) EXPECT_EQ(LeadingScheme(raw), scheme) << raw;
}

}  // namespace
}  // namespace vekplane::base
