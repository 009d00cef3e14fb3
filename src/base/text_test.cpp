/*
 * Unit tests, written for GoogleTest, for the text helpers declared in base/text.h. Most tests
 * fill a table of inputs and expected outputs, loop over it, and stream the Quote form of the
 * input into the failure message, so the other tests rely on Quote for readable output even when
 * the input holds invalid bytes. Error cases compare the whole message text, so any change to a
 * helper's wording breaks them.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vekplane::base {
namespace {

// Each case is decoded from index 0. Every failure mode (a lone continuation byte, an overlong or
// surrogate form, a value above U+10FFFF, a cut sequence) must give U+FFFD of width 1. A caller
// stepping by width then moves one byte and retries at the next one.
TEST(UTF8Test, DecodeRune) {
  struct Case {
    std::string in;
    char32_t r;
    size_t width;
  };
  // Only the empty input gives width 0, which is how a caller detects the end of the input as
  // distinct from a bad byte.
  const Case cases[] = {
      {"", kReplacementChar, 0},
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},      // an encoded U+FFFD is valid
      {"\xE0\xA0\x80", 0x800, 3},       // smallest three-byte form
      {"\xED\x9F\xBF", 0xD7FF, 3},      // just below the surrogates
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", kReplacementChar, 1},     // continuation byte alone
      {"\xFF", kReplacementChar, 1},
      {"\xC0\x80", kReplacementChar, 1},  // overlong NUL
      {"\xC1\xBF", kReplacementChar, 1},
      {"\xE0\x9F\xBF", kReplacementChar, 1},      // overlong three-byte
      {"\xF0\x8F\xBF\xBF", kReplacementChar, 1},  // overlong four-byte
      {"\xED\xA0\x80", kReplacementChar, 1},      // surrogate U+D800
      {"\xED\xBF\xBF", kReplacementChar, 1},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", kReplacementChar, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kReplacementChar, 1},
      {"\xC3", kReplacementChar, 1},              // cut sequences
      {"\xE2\x82", kReplacementChar, 1},
      {"\xF0\x9F\x98", kReplacementChar, 1},
      {"\xC3(", kReplacementChar, 1},
      {"\xE2(\xA1", kReplacementChar, 1},
  };
  for (const Case& tc : cases) {
    Rune r = DecodeRune(tc.in);
    EXPECT_EQ(r.r, tc.r) << Quote(tc.in);
    EXPECT_EQ(r.width, tc.width) << Quote(tc.in);
  }
  // The index argument starts decoding in the middle of the text. An index equal to the size
  // counts as the end and gives width 0.
  EXPECT_EQ(DecodeRune("ab\xC3\xA9", 2).r, 0xE9u);
  EXPECT_EQ(DecodeRune("ab", 2).width, 0u);
}

// Decoding runs backward from `end`. A continuation byte that no valid lead byte claims yields
// width 1, so a reverse scan steps back one byte at a time; the run of five continuation bytes
// checks that the search gives up rather than forming a character.
TEST(UTF8Test, DecodeLastRune) {
  const std::tuple<std::string, char32_t, size_t> cases[] = {
      {"a\xC3\xA9", 0xE9, 2},
      {"a\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC3\xA9\x80", kReplacementChar, 1},  // extra continuation byte
      {"a\xC3", kReplacementChar, 1},         // cut at the end
      {"\x80\x80\x80\x80\x80", kReplacementChar, 1},
      {"ab", 'b', 1},
  };
  for (const auto& [s, r, width] : cases) {
    Rune got = DecodeLastRune(s, s.size());
    EXPECT_EQ(got.r, r) << Quote(s);
    EXPECT_EQ(got.width, width) << Quote(s);
  }
  EXPECT_EQ(DecodeLastRune("", 0).width, 0u);
}

// For the count: "a" is 1, each of the two cut bytes is 1, and "b" is 1, which gives 4.
TEST(UTF8Test, CountValidateReplace) {
  EXPECT_EQ(RuneCount("a\xE2\x82" "b"), 4u);  // the cut sequence is two characters
  EXPECT_EQ(RuneCount("\xC3\xA9\xF0\x9F\x98\x80"), 2u);
  EXPECT_TRUE(ValidUTF8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(ValidUTF8("caf\xC3"));
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));
  // Each bad byte is replaced on its own, so two adjacent bad bytes become two replacement
  // characters, not one.
  EXPECT_EQ(ToValidUTF8("a\xFF\xFE" "b\xC3\xA9"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xC3\xA9");
  EXPECT_EQ(ToRunes("a\xFF\xC3\xA9"), (std::u32string{'a', kReplacementChar, 0xE9}));
  // AppendRune writes the encoded U+FFFD for a surrogate (0xD800) and for 0x110000, so the last
  // two inputs add two three-byte replacement sequences to the expected text.
  std::string out;
  for (char32_t r : {char32_t{'x'}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600},
                     char32_t{0xD800}, char32_t{0x110000}}) {
    AppendRune(out, r);
  }
  EXPECT_EQ(out, "x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Only runes in the Unicode space set are trimmed. Zero-width space, the byte order mark and the
// control bytes 0x1C and 0x1F stay. An invalid byte decodes as U+FFFD, which is not space, so
// trimming stops at it.
TEST(TextTest, TrimSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\n\v\f\r x \r\n", "x"},
      {"\xC2\x85" "a b\xC2\xA0", "a b"},          // U+0085, U+00A0
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},        // U+3000
      {"\xE2\x80\xA8x\xE2\x80\xA9\xE2\x80\x8A", "x"},  // U+2028, U+2029, U+200A
      {"\xE1\x9A\x80x\xE2\x80\xAF\xE2\x81\x9F", "x"},  // U+1680, U+202F, U+205F
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // nor the byte order mark
      {"\x1Cx\x1F", "\x1Cx\x1F"},
      {" \xFF ", "\xFF"},
      {" \xC2 ", "\xC2"},  // a cut sequence is not white space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << Quote(in);
}

// ToLower maps each rune one to one, so a multi-byte capital can become a multi-byte or ASCII
// lower form. ToLowerASCII changes only A-Z and leaves the non-ASCII bytes untouched.
TEST(TextTest, CaseMapping) {
  EXPECT_EQ(ToLower("\xC3\x89TOILE \xC4\xB0 \xE2\x84\xAA \xD0\x96 \xCE\xA3"),
            "\xC3\xA9toile i k \xD0\xB6 \xCF\x83");
  EXPECT_EQ(ToLowerRune(0xD7), 0xD7u);  // the multiplication sign has no case
  EXPECT_EQ(ToUpperRune(0xE9), 0xC9u);
  EXPECT_EQ(ToLowerASCII("AbC\xC3\x89"), "abc\xC3\x89");
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  // Texts of different length never compare equal, even when one is a prefix of the other.
  EXPECT_FALSE(EqualFoldASCII("a", "ab"));
}

// An empty separator splits after each UTF-8 character, not after each byte. An empty input gives
// one empty element. ReplaceAll with an empty `from` returns the input unchanged.
TEST(TextTest, SplitJoinReplace) {
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Split("a\xC3\xA9", ""), (std::vector<std::string>{"a", "\xC3\xA9"}));
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(ReplaceAll("aaa", "a", "bb"), "bbbbbb");
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
}

// Only an optional sign followed by decimal digits is accepted; leading zeros and "-0" are fine.
// Spaces, underscores, base prefixes and a fraction are all refused. The int64 limits are checked
// from both sides.
TEST(NumbersTest, ParseInt) {
  const std::pair<std::string, int64_t> ok[] = {
      {"0", 0}, {"+5", 5}, {"-3", -3}, {"-0", 0}, {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& [in, want] : ok) {
    Result<int64_t> got = ParseInt(in);
    ASSERT_TRUE(got.ok()) << in << ": " << got.error().Message();
    EXPECT_EQ(*got, want);
  }
  // The input inside each message is written with Quote, so a bad byte appears there as \xff.
  const std::pair<std::string, std::string> bad[] = {
      {" 10 ", R"(strconv.ParseInt: parsing " 10 ": invalid syntax)"},
      {"", R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"+", R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {"--1", R"(strconv.ParseInt: parsing "--1": invalid syntax)"},
      {"1_000", R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0x10", R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"1.0", R"(strconv.ParseInt: parsing "1.0": invalid syntax)"},
      {"\xFF", R"(strconv.ParseInt: parsing "\xff": invalid syntax)"},
      {"9223372036854775808", R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999", R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      // Overflow of 64 unsigned bits stops the reading before the bad byte...
      {"99999999999999999999x", R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
      // ...while a value that fits them is read to the end first.
      {"9223372036854775808x", R"(strconv.ParseInt: parsing "9223372036854775808x": invalid syntax)"},
  };
  for (const auto& [in, msg] : bad) {
    Result<int64_t> got = ParseInt(in);
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(got.error().Message(), msg);
  }
}

// Long digit strings combine with the exponent without losing range. For example, "1" with 300
// zeros is 1e300, and e-10 makes it 1e290. With e-700 it becomes 1e-400, which underflows to 0.
TEST(NumbersTest, ParseFloat) {
  const std::pair<std::string, double> ok[] = {
      {"1.5", 1.5}, {"-2", -2}, {".5", 0.5}, {"5.", 5}, {"+1e3", 1000}, {"1E-2", 0.01},
      {"0x1p-2", 0.25}, {"0X1.8P1", 3}, {"1e-400", 0}, {"inf", INFINITY}, {"-Infinity", -INFINITY},
      {"+INF", INFINITY},
      // Underflow is 0 whatever the exponent's sign says.
      {"0." + std::string(400, '0') + "1", 0}, {"-0." + std::string(400, '0') + "1e5", -0.0},
      {"0.0000000001e-99999999999999999999999", 0}, {"1" + std::string(300, '0') + "e-700", 0},
      {"1" + std::string(300, '0') + "e-10", 1e290},
  };
  for (const auto& [in, want] : ok) {
    Result<double> got = ParseFloat(in);
    ASSERT_TRUE(got.ok()) << in << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << in;
  }
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  // A hex mantissa without a "p" exponent is refused, as are a sign before "nan", a cut
  // "infinity", a comma and underscores.
  for (std::string in : {"", " 1", "1 ", "1e", "e5", ".", "+-1", "0x1", "1_000", "infin", "-nan",
                         "1,5", "nan1"}) {
    Result<double> got = ParseFloat(in);
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(got.error().Message(), "strconv.ParseFloat: parsing " + Quote(in) + ": invalid syntax");
  }
  // Overflow is an error whatever the exponent's sign says.
  for (std::string in : {std::string("1e400"), "1" + std::string(400, '0') + "e-10",
                         std::string("-0.0001e99999999999999999999"), "0." + std::string(400, '0') + "1e800",
                         "00" + std::string(320, '9') + ".5"}) {
    // Each input must overflow. "1" with 400 zeros and e-10 is 1e390. 400 zeros after the point
    // and then "1e800" is 1e-401 × 1e800, which is 1e399. 320 nines after two leading zeros is
    // about 1e320; the leading zeros add nothing.
    Result<double> got = ParseFloat(in);
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(got.error().Message(), "strconv.ParseFloat: parsing " + Quote(in) + ": value out of range");
  }
}

// The shortest round-trip digits are padded with zeros instead of using an exponent.
// 1.2345678901234569e23 keeps its 17 significant digits and adds 7 zeros, for 24 in all. 5e-324 is
// "0." followed by 323 zeros and then "5", which is 326 bytes; its negative takes 327, the figure
// used for the buffer size.
TEST(NumbersTest, FormatFloatPositional) {
  const std::pair<double, std::string> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {100, "100"},
      {123.456, "123.456"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {1e23, "100000000000000000000000"},
      {1.2345678901234569e23, "123456789012345690000000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {12345678901234567890.0, "12345678901234567000"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {NAN, "NaN"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatFloatPositional(d), want);
}

// The exponent form appears when the decimal exponent is 6 or more or below -4, and the exponent
// has at least two digits. 1234567 has exponent 6, giving "1.234567e+06"; 123456 has exponent 5
// and stays plain. 0.0001 has exponent -4 and stays plain; 1e-5 does not.
TEST(NumbersTest, FormatFloatV) {
  const std::pair<double, std::string> cases[] = {
      {1e6, "1e+06"},         {123456, "123456"},    {1234567, "1.234567e+06"},
      {1.5e-7, "1.5e-07"},    {100000, "100000"},    {0.0001, "0.0001"},
      {1e-5, "1e-05"},        {3, "3"},              {2.5, "2.5"},
      {-0.0, "-0"},           {0.0, "0"},            {123456.7, "123456.7"},
      {1e21, "1e+21"},        {1e100, "1e+100"},     {-1.25e-300, "-1.25e-300"},
      {0.1, "0.1"},           {NAN, "NaN"},          {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatFloatV(d), want) << want;
  EXPECT_EQ(FormatInt(-42), "-42");
}

// The same input shows how the two tables differ. Path escaping keeps & = + : @ $ and writes a
// space as %20. Query escaping escapes all of those and writes a space as "+". Non-ASCII text is
// escaped byte by byte with upper-case hex.
TEST(EscapeTest, PathAndQuery) {
  EXPECT_EQ(PathEscape("a b/c?d&e=f+g:h@i$j,k;l#m%n"), "a%20b%2Fc%3Fd&e=f+g:h@i$j%2Ck%3Bl%23m%25n");
  EXPECT_EQ(PathEscape("-_.~!*'()\xC3\xA9"), "-_.~%21%2A%27%28%29%C3%A9");
  EXPECT_EQ(QueryEscape("a b/c?d&e=f+g:h@i$j,k;l#m%n"),
            "a+b%2Fc%3Fd%26e%3Df%2Bg%3Ah%40i%24j%2Ck%3Bl%23m%25n");
  EXPECT_EQ(QueryEscape("-_.~\xC3\xA9\x01"), "-_.~%C3%A9%01");

  // Lower-case hex digits are accepted. Only `plus_space` decides whether "+" becomes a space.
  EXPECT_EQ(*Unescape("a%20b+c%C3%a9", true), "a b c\xC3\xA9");
  EXPECT_EQ(*Unescape("a%20b+c", false), "a b+c");
  const std::pair<std::string, std::string> bad[] = {
      {"%zz", R"(invalid URL escape "%zz")"},
      {"ab%4", R"(invalid URL escape "%4")"},
      {"ab%", R"(invalid URL escape "%")"},
      {"%4g1", R"(invalid URL escape "%4g")"},
  };
  // The message quotes the bad escape, at most "%" and the two bytes after it: "%4g1" reports
  // "%4g". An escape cut off at the end reports what is left of it.
  for (const auto& [in, msg] : bad) EXPECT_EQ(Unescape(in, true).error().Message(), msg) << in;
}

TEST(EscapeTest, Quote) {
  const std::pair<std::string, std::string> cases[] = {
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\a\b\f\n\r\t\v\x00\x1F\x7F", 10), R"("\a\b\f\n\r\t\v\x00\x1f\x7f")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\xFF" "a\xC3", R"("\xffa\xc3")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},        // a real U+FFFD prints
      {"\xC2\xA0\xC2\x85", R"("\u00a0\u0085")"},    // no-break space, NEL
      {"\xE2\x80\x8B\xEF\xBB\xBF", R"("\u200b\ufeff")"},
      {"\xEE\x80\x80", R"("\ue000")"},             // private use
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
      {"'", R"("'")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
}

// An empty path cleans to ".". A ".." above the root is dropped for an absolute path but kept for
// a relative one.
TEST(PathTest, CleanAndJoin) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},          {"/", "/"},           {".", "."},           {"./", "."},
      {"a/b/../c", "a/c"}, {"a/./b/.", "a/b"},   {"//a//b/", "/a/b"},  {"/../a", "/a"},
      {"/..", "/"},        {"../../a", "../../a"}, {"a/../..", ".."},  {"abc/..", "."},
      {"a/b/c/../../..", "."}, {"../a/..", ".."}, {"/a/b/../../../c", "/c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  // JoinPath skips empty elements and cleans the result. If every element is empty, the result is
  // "" rather than ".".
  EXPECT_EQ(JoinPath({".", "storage"}), "storage");
  EXPECT_EQ(JoinPath({"/srv/vek/", "database", "database.sqlite"}), "/srv/vek/database/database.sqlite");
  EXPECT_EQ(JoinPath({"a", "", "b/"}), "a/b");
  EXPECT_EQ(JoinPath({"/srv", "../etc"}), "/etc");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinConfined("/srv/p", "watermarks/7-1.png").value_or(""), "/srv/p/watermarks/7-1.png");
  EXPECT_EQ(JoinConfined("/srv/p", "a/../b//c/.").value_or(""), "/srv/p/b/c");
  // An empty relative path gives the root itself.
  EXPECT_EQ(JoinConfined("/srv/p", "").value_or("x"), "/srv/p");
  // The last input is built with an explicit length of 3 because a plain literal would end at the
  // NUL byte, and the NUL check would never be reached.
  for (std::string_view bad : {std::string_view(".."), std::string_view("../p2/x"),
                               std::string_view("a/../../x"), std::string_view("/etc/passwd"),
                               std::string_view("x\0y", 3)}) {
    EXPECT_FALSE(JoinConfined("/srv/p", bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace vekplane::base
