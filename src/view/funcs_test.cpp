/*
 * Tests the template functions end to end. Each case parses a one-template set named "t", executes
 * it with the fixture's root, CSRF token, manifest and data, and compares the output text. Parse
 * and execute failures come back as "ERROR: " plus the message, so error cases compare like
 * ordinary output. Some tests also call Route, Absolute, Is, AssetPath, ParseManifest and
 * stringify directly. Tests may change fixture fields before RunCases, since Run reads them on
 * every call.
 */
#include "view/funcs.h"

#include <gtest/gtest.h>

#include <string>

#include "view/format.h"
#include "view/manifest.h"
#include "view/routes.h"
#include "view/template.h"

namespace vekplane::view {
namespace {

struct Case {
  std::string src;
  std::string want;
};

class FuncsTest : public ::testing::Test {
 protected:
  // A fresh TemplateSet per call keeps definitions from one source out of the next.
  std::string Run(const std::string& src) {
    TemplateSet set;
    if (Error err = set.Parse("t", src)) return "ERROR: " + err.Message();
    std::string out;
    // The context borrows the fixture's strings and manifest, which outlive the Execute call.
    RenderContext ctx{root_, csrf_, &manifest_};
    if (Error err = set.Execute(&out, "t", data_, ctx)) return "ERROR: " + err.Message();
    return out;
  }
  void RunCases(const std::vector<Case>& cases) {
    // The failure message names the source and the root, since several tests change root_.
    for (const Case& c : cases) EXPECT_EQ(Run(c.src), c.want) << c.src << " with root " << root_;
  }

  // No trailing slash here; tests that need one set root_ themselves.
  std::string root_ = "http://panel.test";
  std::string csrf_;
  Manifest manifest_;
  Value data_;
};

// Pairs not used by the path become the query, ordered by key (a before new) with a space as "+".
// Path values are percent-encoded, including "/", while $&+:=@~ stay as they are. A repeated "id"
// keeps the last value and the trailing "odd" is dropped. An unknown route and the dashboard both
// yield the bare root.
TEST_F(FuncsTest, Route) {
  RunCases({
      {R"({{route "web.channel" "id" 5}})", "http://panel.test/channels/5"},
      {R"({{route "web.channel" "id" 5 "tab" "logs"}})", "http://panel.test/channels/5?tab=logs"},
      {R"({{route "web.channels" "new" 1 "a" "x y"}})", "http://panel.test/channels?a=x+y&new=1"},
      {R"({{route "web.channel" "id" "a/b c"}})", "http://panel.test/channels/a%2Fb%20c"},
      {R"({{route "web.channel.watermark" "id" 1 "id" 2 "odd"}})", "http://panel.test/channels/2/watermark"},
      {R"({{route "web.channels" "q" "a&b=c/d"}})", "http://panel.test/channels?q=a%26b%3Dc%2Fd"},
      {R"({{route "web.support" "token" "t$&+:=@~"}})", "http://panel.test/support/t$&+:=@~"},
      {R"({{route "no.such.route"}})", "http://panel.test"},
      {R"({{route "web.dashboard"}})", "http://panel.test"},
  });
  // With an empty root only the path comes back, and the dashboard's path is empty.
  EXPECT_EQ(Route("", "web.channel", Map{{"id", Value(5)}}), "/channels/5");
  EXPECT_EQ(Route("", "web.dashboard", Map{}), "");
  // A root ending in "/" does not give a doubled slash.
  EXPECT_EQ(Route("http://h/base/", "web.login", Map{}), "http://h/base/login");
}

TEST_F(FuncsTest, URLAndAbsolute) {
  // Leading slashes of the path collapse into the root's one, and "/" or "" gives the root with no
  // trailing slash.
  root_ = "http://panel.test/";
  RunCases({
      {R"({{url "/channels"}})", "http://panel.test/channels"},
      {R"({{url "//x/y"}})", "http://panel.test/x/y"},
      {R"({{url "/"}}|{{url ""}})", "http://panel.test|http://panel.test"},
  });
  // With no root, "/" yields "" and a relative path gains a leading slash.
  EXPECT_EQ(Absolute("", "/"), "");
  EXPECT_EQ(Absolute("", "channels"), "/channels");
}

TEST_F(FuncsTest, Is) {
  struct Row {
    std::string path, pattern;
    bool want;
  };
  // A trailing * matches by prefix ("channels*" takes /channels/12 but not /channel). Without it
  // the whole path must match once its leading and trailing slashes are dropped, so "set" misses
  // /settings and "/" matches both "/" and "".
  const std::vector<Row> rows = {
      {"/channels/12", "channels*", true}, {"/", "/", true},        {"/channels", "/", false},
      {"/channels/", "channels", true},    {"", "/", true},          {"/channel", "channels*", false},
      {"/settings", "settings", true},     {"/settings", "set", false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Is(r.path, r.pattern), r.want) << r.path << " " << r.pattern;
    data_ = Value(Map{{"p", Value(r.path)}});
    // Each row also runs through the template function; the patterns hold no quote or backslash,
    // so splicing them into a string literal is exact.
    EXPECT_EQ(Run("{{is .p \"" + r.pattern + "\"}}"), r.want ? "true" : "false");
  }
}

TEST_F(FuncsTest, EqComparesTexts) {
  data_ = Value(Map{{"one", Value(1)}, {"f", Value(1.0)}});
  // .missing equals "", and the double 1.0 prints as "1", so it equals both "1" and the int 1.
  RunCases({
      {R"({{eq 1 "1"}} {{eq .missing ""}} {{eq 1 2}} {{eq .f "1"}} {{eq .one .f}})", "true true false true true"},
      {R"({{if eq .one 1}}yes{{end}})", "yes"},
  });
  EXPECT_EQ(Run(R"({{eq 1 1 1}})"),
            "ERROR: template: t:1:2: executing \"t\": wrong number of args for eq: want 2 got 3");
}

TEST_F(FuncsTest, EscapeAndRaw) {
  // The literal is split after \xff because a hex escape keeps reading hex digits and "b" is one;
  // .bad holds one byte that is not valid UTF-8.
  data_ = Value(Map{{"s", Value("&<>\"'x é")}, {"bad", Value(std::string("a\xff" "b"))}, {"n", Value(2.5)}});
  // The apostrophe becomes &#039; and é passes through unchanged; the invalid byte becomes the
  // three bytes of U+FFFD, and raw leaves every character as written.
  RunCases({
      {"{{e .s}}", "&amp;&lt;&gt;&quot;&#039;x é"},
      {"[{{e .missing}}]", "[]"},
      {"{{e .bad}}", "a\xef\xbf\xbd" "b"},
      {"{{raw .s}}|{{raw .n}}|{{e 12}}", "&<>\"'x é|2.5|12"},
  });
}

TEST_F(FuncsTest, JSONForInlineScripts) {
  data_ = Value(Map{
      {"s", Value("é/</script>")},
      {"emoji", Value("\xf0\x9f\x98\x80")},
      {"html", Value("<a href='x'>&amp;</a>")},
      {"m", Value(Map{{"b", Value(1)}, {"a", Value(List{Value(true), Value()})}})},
  });
  RunCases({
      {"{{json .s}}", R"("\u00e9\/<\/script>")"},
      {"{{json .emoji}}", R"("\ud83d\ude00")"},
      {"{{json .html}}", R"("<a href='x'>&amp;<\/a>")"},
      {"{{json .m}}", R"({"a":[true,null],"b":1})"},
      {"{{json .missing}}", "null"},
  });
}

TEST_F(FuncsTest, CSRF) {
  // A token with a quote and angle brackets exercises the attribute escaping.
  csrf_ = "tok\"<en>";
  RunCases({{"{{csrf}}",
             R"(<input type="hidden" name="_token" value="tok&quot;&lt;en&gt;" autocomplete="off">)"}});
}

TEST_F(FuncsTest, ViteEmitsEachFileOnce) {
  // app-1.css is both the CSS entry's file and in app.js's css list, and extra.css is in both
  // app.js's and other.js's lists; each is expected once. Style preloads come first, then module
  // preloads, stylesheets and scripts; missing.js adds nothing, and "imports" is ignored.
  manifest_ = ParseManifest(R"({
    "resources/css/app.css": {"file": "assets/app-1.css", "src": "resources/css/app.css", "isEntry": true},
    "resources/js/app.js": {"file": "assets/app-2.js", "isEntry": true,
                            "css": ["assets/app-1.css", "assets/extra.css"], "imports": ["x"]},
    "other.js": {"file": "assets/other.js", "css": ["assets/extra.css"]}
  })");
  root_ = "http://panel.test/";
  const std::string base = "http://panel.test/build/assets/";
  RunCases({
      {R"({{vite "resources/css/app.css" "resources/js/app.js" "missing.js" "other.js"}})",
       "<link rel=\"preload\" as=\"style\" href=\"" + base + "app-1.css\" />"
       "<link rel=\"preload\" as=\"style\" href=\"" + base + "extra.css\" />"
       "<link rel=\"modulepreload\" as=\"script\" href=\"" + base + "app-2.js\" />"
       "<link rel=\"modulepreload\" as=\"script\" href=\"" + base + "other.js\" />"
       "<link rel=\"stylesheet\" href=\"" + base + "app-1.css\" />"
       "<link rel=\"stylesheet\" href=\"" + base + "extra.css\" />"
       "<script type=\"module\" src=\"" + base + "app-2.js\"></script>"
       "<script type=\"module\" src=\"" + base + "other.js\"></script>"},
      {R"([{{vite "missing.js"}}])", "[]"},
  });
  // AssetPath gives a root-relative path with no host.
  EXPECT_EQ(AssetPath(manifest_, "resources/js/app.js"), "/build/assets/app-2.js");
  EXPECT_EQ(AssetPath(manifest_, "missing.js"), "");
  // A manifest that does not decode is no manifest at all.
  EXPECT_TRUE(ParseManifest("{nope").empty());
  // One member with a non-string "file" discards the valid "a.js" as well.
  EXPECT_TRUE(ParseManifest(R"({"a.js": {"file": "a.js"}, "b.js": {"file": 3}})").empty());
  // A top-level array is not an object and yields no entries.
  EXPECT_TRUE(ParseManifest("[]").empty());
}

TEST_F(FuncsTest, DictAndInList) {
  data_ = Value(Map{{"ids", Value(List{Value(1), Value("2"), Value(3.5)})}, {"s", Value("1")}});
  // dict prints in map[] form; inList matches "1" against the int 1 and 2 against "2".
  RunCases({
      {R"({{dict "a" 1 "a" 2 "b"}})", "map[a:2]"},
      {R"({{dict 1 "one"}})", "map[1:one]"},
      {R"({{inList "1" .ids}} {{inList 2 .ids}} {{inList "3.5" .ids}} {{inList "x" .ids}})", "true true true false"},
      {R"({{inList 1 .s}} {{inList 1 .missing}})", "false false"},
  });
}

TEST_F(FuncsTest, Old) {
  // Only null gives way to the default: an empty or zero old value stands.
  data_ = Value(Map{{"old", Value(Map{{"name", Value("typed")}, {"gone", Value()}, {"zero", Value(0)},
                                      {"blank", Value("")}})}});
  // "gone" is null and falls back to d; zero and blank stand; an absent field with no default
  // gives "", and the extra "e" is ignored.
  RunCases({
      {R"({{old . "name" "d"}}|{{old . "gone" "d"}}|{{old . "zero" "d"}}|{{old . "blank" "d"}}|)"
       R"({{old . "absent"}}|{{old . "absent" "d" "e"}})",
       "typed|d|0|||d"},
  });
  // When "old" is not a map or Object the default is used.
  data_ = Value(Map{{"old", Value("not a map")}});
  RunCases({{R"({{old . "name" "d"}})", "d"}});
}

TEST_F(FuncsTest, ErrorsAnyAndFirst) {
  // errorsOrder lists "empty" first, which has no messages and is skipped. It omits "profiles.9"
  // and "other", so the order-based searches never reach them.
  data_ = Value(Map{
      {"errors", Value(Map{
                     {"name", Value(List{Value("Name is required."), Value("second")})},
                     {"profiles.0", Value(List{Value("p0")})},
                     {"profiles.2.name", Value(List{Value("p2")})},
                     {"profiles.9", Value(List{Value("unlisted")})},
                     {"other", Value(List{Value("o")})},
                     {"empty", Value(List{})},
                 })},
      {"errorsOrder", Value(List{Value("empty"), Value("profiles.2.name"), Value("name"),
                                 Value("profiles.0")})},
  });
  // The bare call and "profiles.*" both yield p2 because profiles.2.name precedes profiles.0 in
  // the order. Named fields are looked up directly, so "other" is found though unlisted, while
  // "empty" and "x" give "".
  RunCases({
      {R"({{errorsAny .}})", "true"},
      {R"({{errorsFirst .}})", "p2"},
      {R"({{errorsFirst . "profiles.*"}})", "p2"},
      {R"({{errorsFirst . "name"}}|{{errorsFirst . "other"}}|{{errorsFirst . "empty"}}|{{errorsFirst . "x"}})",
       "Name is required.|o||"},
      {R"({{errorsFirst . "x" "other" "name"}})", "o"},
      {R"({{errorsFirst . "prof.*" "name"}})", "Name is required."},
  });
  // "profiles.*" only looks at fields listed in the order.
  data_ = Value(Map{{"errors", Value(Map{{"profiles.9", Value(List{Value("unlisted")})}})},
                    {"errorsOrder", Value(List{Value("name")})}});
  RunCases({{R"([{{errorsFirst . "profiles.*"}}][{{errorsFirst .}}])", "[][]"}});
  data_ = Value(Map{{"errors", Value(Map{})}});
  // An empty errors map gives false and "".
  RunCases({{R"({{errorsAny .}}|{{errorsFirst .}})", "false|"}});
  data_ = Value(Map{{"errors", Value("x")}});
  // A non-map errors member and a missing argument both give false.
  RunCases({{R"({{errorsAny .}}|{{errorsAny .missing}})", "false|false"}});
}

// Doubles switch to exponent form at 1e6 and below 1e-4, and whole values print with no fraction.
// A Number keeps its literal "1.50", and an Object prints its members in insertion order, z before
// a, with its null as <nil>.
TEST(FormatTest, Stringify) {
  struct Row {
    Value v;
    std::string want;
  };
  const std::vector<Row> rows = {
      {Value(), ""},
      {Value(true), "true"},
      {Value(-7), "-7"},
      {Value(1e6), "1e+06"},
      {Value(123456.0), "123456"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(3.0), "3"},
      {Value(Number{"1.50"}), "1.50"},
      {Value(List{Value("a"), Value(List{Value(1)})}), "[a [1]]"},
      {Value(Obj({"z", 1, "a", Value()})), "map[z:1 a:<nil>]"},
  };
  for (const Row& r : rows) EXPECT_EQ(stringify(r.v), r.want);
}

}  // namespace
}  // namespace vekplane::view
