/*
 * Tests TemplateSet by parsing a source as template "t", running it and comparing one output
 * string, with any parse or execution error folded into that string as "ERROR: " plus its message.
 * Most tests are tables run through RunCases. The tests on layered sets and on a failed Parse
 * build TemplateSets directly, because they need more than one set or more than one Parse.
 * Together the tests fix trim markers, truth, variable scope, range order, with,
 * define/block/template, printing and the exact text of parse and execution errors.
 */
#include "view/template.h"
#include "testing/ok.h"

#include <gtest/gtest.h>

#include <string>

namespace vekplane::view {
namespace {

// One row of a table: a source, the data used as dot and "$", and the exact expected output or
// "ERROR: " message.
struct Case {
  std::string src;
  Value data;
  std::string want;
};

// Parses `src` as template "t" and runs it; a parse or execution error comes
// back as its message prefixed with "ERROR: ".
std::string Exec(const std::string& src, const Value& data = Value()) {
  // A fresh set per call, so a definition made by one case can never satisfy a template call in
  // another.
  TemplateSet set;
  if (Error err = set.Parse("t", src)) return "ERROR: " + err.Message();
  std::string out;
  // A default RenderContext; the `e csrf` case below shows its token rendering as an empty value.
  if (Error err = set.Execute(&out, "t", data, RenderContext{})) return "ERROR: " + err.Message();
  return out;
}

void RunCases(const std::vector<Case>& cases) {
  // Streams the source on mismatch, so a failing row names its own template.
  for (const Case& c : cases) EXPECT_EQ(Exec(c.src, c.data), c.want) << c.src;
}

// A "-" marker only trims when a space follows it: "{{-3}}" is the number -3, and "{{- 1 -}}" eats
// white space, including "\r\n", on both sides.
TEST(TemplateTest, TrimMarkersAndComments) {
  RunCases({
      {"a  \n\t{{- 1 -}} \r\n b", {}, "a1b"},
      {"a {{- 1}} b", {}, "a1 b"},
      {"a {{1 -}} b", {}, "a 1b"},
      {"a {{-3}} b", {}, "a -3 b"},  // no space after "-": a negative number
      {"a {{3 }} b", {}, "a 3 b"},
      {"x\n  {{- /* note */ -}}\n  y", {}, "xy"},
      {"x{{/* a\nmulti-line }} note */}}y", {}, "xy"},
      {"{{- \"only\" -}}", {}, "only"},
  });
}

// Each row runs twice: with w true a false v lands in the else-if branch ("W"), and with w false
// it falls to else ("F").
TEST(TemplateTest, IfElseIfElseUsesGoTruth) {
  Map empty_map;
  struct Row {
    Value v;
    bool truth;
  };
  // Go-style truth: zero, "", nil and empty list, map or Object are false, while "0", a list
  // holding 0 and a map holding only nil are true.
  const std::vector<Row> rows = {
      {Value(false), false}, {Value(true), true},     {Value(0), false},
      {Value(7), true},      {Value(0.0), false},     {Value(0.25), true},
      {Value(""), false},    {Value("0"), true},      {Value(), false},
      {Value(List{}), false}, {Value(List{Value(0)}), true}, {Value(Map{}), false},
      {Value(Map{{"a", Value()}}), true}, {Value(Object()), false},
      {Value(Obj({"a", 1})), true},
  };
  for (const Row& row : rows) {
    Map data{{"v", row.v}, {"w", Value(true)}};
    // On failure, prints how the row's value renders, to tell the rows apart.
    EXPECT_EQ(Exec("{{if .v}}T{{else if .w}}W{{else}}F{{end}}", Value(data)), row.truth ? "T" : "W")
        << Exec("{{.v}}", Value(data));
    data["w"] = Value(false);
    EXPECT_EQ(Exec("{{if .v}}T{{else if .w}}W{{else}}F{{end}}", Value(data)), row.truth ? "T" : "F");
    // A missing key counts as false, the same as nil.
    EXPECT_EQ(Exec("{{if .missing}}T{{else}}F{{end}}", Value(data)), "F");
  }
}

// ":=" inside a block shadows only within it, while "=" in range writes the outer $x, so the last
// element 5 survives; a variable declared in if's pipeline is also visible in else, hence "<0>".
TEST(TemplateTest, VariablesAreScopedToTheirBlock) {
  RunCases({
      {"{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", {}, "21"},
      {"{{$x := 1}}{{range .}}{{$x = .}}{{end}}{{$x}}", Value(List{Value(4), Value(5)}), "5"},
      {"{{if $v := .}}[{{$v}}]{{else}}<{{$v}}>{{end}}", Value("a"), "[a]"},
      {"{{if $v := .}}[{{$v}}]{{else}}<{{$v}}>{{end}}", Value(0), "<0>"},
      {"{{with $v := .}}{{$v}}{{.}}{{end}}", Value("w"), "ww"},
      {"{{$x := \"unset\"}}{{$x}}", {}, "unset"},
  });
  // A variable declared inside a block does not exist after it, nor in
  // another template.
  EXPECT_EQ(Exec("{{if true}}{{$y := 1}}{{end}}{{$y}}"),
            "ERROR: template: t:1: undefined variable \"$y\"");
  // The body of define is a separate template that cannot see $z; the message has no column and no
  // "executing", so it is raised by Parse even though "d" is never called.
  EXPECT_EQ(Exec("{{$z := 1}}{{define \"d\"}}{{$z}}{{end}}"),
            "ERROR: template: t:1: undefined variable \"$z\"");
  // "=" needs an earlier ":="; it never declares a variable.
  EXPECT_EQ(Exec("{{$w = 1}}"), "ERROR: template: t:1: undefined variable \"$w\"");
}

// Map keys range in byte order, so "B" (0x42) comes before "a" and "b", giving "B0a1b2"; "$" stays
// the root data inside nested ranges.
TEST(TemplateTest, RangeOverListsAndSortedMaps) {
  Map data{
      {"title", Value("T")},
      {"items", Value(List{Value("a"), Value("b")})},
      {"m", Value(Map{{"b", Value(2)}, {"a", Value(1)}, {"B", Value(0)}})},
      {"o", Value(Obj({"z", 1, "y", 2}))},
      {"none", Value(List{})},
  };
  Value d(data);
  RunCases({
      {"{{range .items}}<{{.}}{{$.title}}>{{end}}", d, "<aT><bT>"},
      {"{{range $i, $e := .items}}{{$i}}={{$e}};{{end}}", d, "0=a;1=b;"},
      {"{{range $e := .items}}{{$e}}{{end}}", d, "ab"},
      {"{{range $k, $v := .m}}{{$k}}{{$v}}{{end}}", d, "B0a1b2"},
      {"{{range .m}}{{.}}{{end}}", d, "012"},
      {"{{range $k, $v := .o}}{{$k}}{{$v}}{{end}}", d, "z1y2"},  // an Object keeps its order
      {"{{range .none}}x{{else}}empty{{end}}", d, "empty"},
      {"{{range .missing}}x{{else}}nothing{{end}}", d, "nothing"},
      {"{{range .items}}{{range $.items}}{{.}}{{end}}|{{end}}", d, "ab|ab|"},
  });
  // Ranging over a string fails at run time; execution errors carry line:column and the template
  // being executed, unlike parse errors.
  EXPECT_EQ(Exec("{{range .title}}x{{end}}", d),
            "ERROR: template: t:1:2: executing \"t\": range can't iterate over T");
}

TEST(TemplateTest, WithElse) {
  // In else, dot is still the outer data, so ".empty" resolves there and prints "".
  Value d(Map{{"u", Value(Map{{"Name", Value("Ann")}})}, {"empty", Value("")}});
  RunCases({
      {"{{with .u}}{{.Name}}{{else}}none{{end}}", d, "Ann"},
      {"{{with .missing}}{{.Name}}{{else}}none{{end}}", d, "none"},
      {"{{with .empty}}x{{else}}[{{.empty}}]{{end}}", d, "[]"},
  });
}

TEST(TemplateTest, DefineBlockAndTemplate) {
  Value d(Map{{"name", Value("n")}, {"v", Value(Map{{"k", Value("inner")}})}});
  // {{template "x"}} without data runs with nil dot, which prints nothing; inside a called
  // template "$" is the passed data, so "$.k" is "inner".
  RunCases({
      {R"({{define "x"}}[{{.}}]{{end}}{{template "x" "a"}}{{template "x"}})", d, "[a][]"},
      {R"({{define "x"}}{{.k}}/{{$.k}}{{end}}{{template "x" .v}})", d, "inner/inner"},
      {R"({{define "p"}}{{.size}}-{{.n}}{{end}}{{template "p" (dict "size" "sm" "n" 2)}})", d, "sm-2"},
      {R"({{block "b" .name}}default {{.}}{{end}})", d, "default n"},
      {R"({{define "x"}}X{{end}}{{define "y"}}{{template "x"}}Y{{end}}{{template "y"}})", d, "XY"},
  });
  // A page set's definitions replace the base's block default only there;
  // a definition with nothing in it replaces nothing.
  TemplateSet base;
  ASSERT_OK(base.Parse("layout", R"(<{{block "title" .}}Default{{end}}>)"));
  TemplateSet page(&base);
  ASSERT_OK(page.Parse("page", R"({{define "title"}}Mine{{end}}{{template "layout" .}})"));
  TemplateSet blank(&base);
  ASSERT_OK(blank.Parse("blank", "{{define \"title\"}} \n {{/* c */}} {{end}}{{template \"layout\" .}}"));
  std::string a, b, c;
  ASSERT_OK(page.Execute(&a, "page", Value(), RenderContext{}));
  ASSERT_OK(blank.Execute(&b, "blank", Value(), RenderContext{}));
  // The base still renders its own default, so the page's override never reached the shared layout
  // tree.
  ASSERT_OK(base.Execute(&c, "layout", Value(), RenderContext{}));
  EXPECT_EQ(a, "<Mine>");
  EXPECT_EQ(b, "<Default>");
  EXPECT_EQ(c, "<Default>");
}

// Numbers print as %g (1e6 as "1e+06"), a Number keeps its text ("1.50"), and nil prints "<nil>"
// inside a list; and/or return the deciding operand, and a piped value becomes the last argument,
// so "1 | and 0" is "and 0 1", giving 0.
TEST(TemplateTest, PipelinesFieldsAndPrinting) {
  Value d(Map{
      {"s", Value("a<b")},
      {"i", Value(-42)},
      {"f", Value(1e6)},
      {"h", Value(0.5)},
      {"n", Value(Number{"1.50"})},
      {"l", Value(List{Value(1), Value("x"), Value()})},
      {"m", Value(Map{{"k", Value(Map{{"deep", Value(true)}})}})},
  });
  RunCases({
      {"{{.s | e}}", d, "a&lt;b"},
      {"{{.i}} {{.f}} {{.h}} {{.n}} {{.l}}", d, "-42 1e+06 0.5 1.50 [1 x <nil>]"},
      {"{{.m.k.deep}}|{{.m.k.missing.more}}|{{.nothing}}", d, "true||"},
      {"{{.m}}", d, "map[k:map[deep:true]]"},
      {"{{(dict \"a\" (dict \"b\" 5)).a.b}}", d, "5"},
      {"{{$x := .m}}{{$x.k.deep}}", d, "true"},
      {"{{\"x\\ty\\u00e9\"}}{{`raw\\n`}}", d, "x\ty\xc3\xa9raw\\n"},
      {"{{and 1 0 2}}|{{and 1 2}}|{{or 0 \"\" \"x\"}}|{{or 0 \"\"}}|{{not .missing}}", d, "0|2|x||true"},
      {"{{1 | and 0}}|{{0 | or 3}}|{{true | and 1}}", d, "0|3|true"},
      {"{{or 1 (ne 1 \"x\")}}", d, "1"},  // short circuit: the failing ne never runs
      {"{{ne 1 2}} {{ne \"a\" \"a\"}} {{ne .missing \"x\"}} {{ne nil nil}}", d, "true false true false"},
      {"{{e csrf}}", d, "&lt;input type=&quot;hidden&quot; name=&quot;_token&quot; value=&quot;&quot; "
                        "autocomplete=&quot;off&quot;&gt;"},
  });
  // ne between int and string is an error, unlike a missing value against a string, which gives
  // true above.
  EXPECT_EQ(Exec("{{ne 1 \"1\"}}", d),
            "ERROR: template: t:1:2: executing \"t\": error calling ne: incompatible types for comparison");
  // A field on a string is an error, while a field on a missing map key prints empty.
  EXPECT_EQ(Exec("{{.s.x}}", d),
            "ERROR: template: t:1:2: executing \"t\": can't evaluate field x in type string");
  EXPECT_EQ(Exec("\n{{e}}", d),
            "ERROR: template: t:2:2: executing \"t\": wrong number of args for e: want 1 got 0");
}

TEST(TemplateTest, ParseErrors) {
  // The depth case nests 300 parentheses, past the parser's limit of 256.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a {{.x", "template: t:1: unclosed action"},
      {"{{if .x}}a", "template: t:1: unexpected EOF"},
      {"{{end}}", "template: t:1: unexpected {{end}}"},
      {"{{else}}", "template: t:1: unexpected {{else}}"},
      {"\n\n{{nope 1}}", "template: t:3: function \"nope\" not defined"},
      {"{{if}}{{end}}", "template: t:1: missing value for if"},
      {"{{12ab}}", "template: t:1: bad number syntax: \"12ab\""},
      {"{{\"open}}", "template: t:1: unterminated quoted string"},
      {"{{/* open }}", "template: t:1: unclosed comment"},
      {"{{(1}}", "template: t:1: unclosed left paren"},
      {"{{1)}}", "template: t:1: unexpected right paren"},
      {"{{.a | .b}}", "template: t:1: non executable command in pipeline stage 2"},
      {"{{nil}}", "template: t:1: nil is not a command"},
      {"{{\"a\" 1}}", "template: t:1: can't give argument to non-function"},
      {"{{range .}}{{else if .}}{{end}}", "template: t:1: unexpected <if> in range"},
      {"{{if $a, $b := .}}{{end}}", "template: t:1: too many declarations in if"},
      {"{{template .x}}", "template: t:1: unexpected \".x\" in template clause"},
      {"{{if true}}{{define \"x\"}}{{end}}{{end}}", "template: t:1: unexpected <define> in command"},
      {"{{define \"x\"}}a{{end}}{{define \"x\"}}b{{end}}",
       "template: t:1: template: multiple definition of template \"x\""},
      {"{{#}}", "template: t:1: bad character U+0023 '#'"},
      {"{{" + std::string(300, '(') + "1" + std::string(300, ')') + "}}",
       "template: t:1: exceeded maximum template depth (256)"},
  };
  // Each source follows an empty comment, which adds no line, so the expected line numbers are
  // those of src itself.
  for (const auto& [src, want] : cases) EXPECT_EQ(Exec("{{/* */}}" + src), "ERROR: " + want) << src;
}

TEST(TemplateTest, ExecutionErrors) {
  // A missing template is found only when called at run time, not by Parse.
  EXPECT_EQ(Exec("ok {{template \"nope\" .}}"),
            "ERROR: template: t:1:5: executing \"t\": template \"nope\" not defined");
  // Unbounded recursion stops with an error instead of exhausting the stack.
  std::string deep = Exec(R"({{define "r"}}{{template "r" .}}{{end}}{{template "r"}})");
  // Recursion is capped at 1000 calls at run time, separate from the parser's limit of 256.
  EXPECT_NE(deep.find("exceeded maximum template depth (1000)"), std::string::npos) << deep;
  // A failed Parse leaves the set as it was.
  TemplateSet set;
  ASSERT_OK(set.Parse("t", R"({{define "x"}}old{{end}})"));
  // A true Error means failure; this source defines "x" and then fails at {{if}}, so the earlier
  // "x" must still render "old".
  EXPECT_TRUE(set.Parse("u", R"({{define "x"}}new{{end}}{{if}})"));
  std::string out;
  ASSERT_OK(set.Execute(&out, "x", Value(), RenderContext{}));
  EXPECT_EQ(out, "old");
}

}  // namespace
}  // namespace vekplane::view
