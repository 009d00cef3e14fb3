/*
 * Tests the JSON encoder from json.h under its three escapings, covering strings, numbers, layout,
 * key order, deep nesting and the time helpers. Most checks compare Encode with fixed expected
 * text. StringsAgreeWithTheRulesAtEveryOffset instead compares Encode with ReferenceString, which
 * restates the escaping rules one character at a time, so the encoder's block-wise paths are
 * checked at every offset. The tests share only kMixed and ReferenceString and do not depend on
 * each other's order.
 */
#include "httpx/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/crypto.h"
#include "base/json_read.h"
#include "base/text.h"
#include "testing/testing.h"

namespace vekplane::httpx {
namespace {

// One string holding every character class the escapings treat apart:
// / < > & ' " é U+1F600 tab U+0001 DEL and an invalid byte.
const std::string kMixed = "/<>&'\"\xC3\xA9\xF0\x9F\x98\x80\t\x01\x7F\xFF";

TEST(EncodeTest, StringUnderEachEscaping) {
  EXPECT_EQ(Encode(kMixed, APIEscaping),
            R"("\/\u003C\u003E\u0026\u0027\u0022\u00e9\ud83d\ude00\t\u0001)"
            "\x7F"
            R"(\ufffd")");
  EXPECT_EQ(Encode(kMixed, ErrorEscaping),
            R"("/<>&'\"\u00e9\ud83d\ude00\t\u0001)"
            "\x7F"
            R"(\ufffd")");
  EXPECT_EQ(Encode(kMixed, PlainEscaping),
            "\"/<>&'\\\"\xC3\xA9\xF0\x9F\x98\x80\\t\\u0001\x7F\xFF\"");
}

TEST(EncodeTest, ControlCharactersAndBackslash) {
  // The length 7 is passed so the trailing NUL is kept; the const char* constructor would stop at
  // it.
  const std::string s = std::string("\\\b\f\n\r\x1F\x00", 7);
  const std::string want = R"("\\\b\f\n\r\u001f\u0000")";
  for (Escaping e : {APIEscaping, ErrorEscaping, PlainEscaping}) EXPECT_EQ(Encode(s, e), want);
  // Keys take the same string form as values.
  EXPECT_EQ(Encode(Obj({"a/\xC3\xA9", 1}), APIEscaping), R"({"a\/\u00e9":1})");
  EXPECT_EQ(Encode(Obj({"a/\xC3\xA9", 1}), PlainEscaping), "{\"a/\xC3\xA9\":1}");
  // Escapes in the middle of a long plain run, and a cut sequence at the end.
  EXPECT_EQ(Encode("abc\"def\xE2\x82", APIEscaping), R"("abc\u0022def\ufffd\ufffd")");
  EXPECT_EQ(Encode("\xE2\x82\xAC", APIEscaping), R"("\u20ac")");
}

// The string form written one character at a time, as the rules read: the
// encoder's block-wise fast paths must agree with it wherever a special
// byte or a multi-byte character falls.
std::string ReferenceString(std::string_view s, Escaping e) {
  auto u = [](std::string& out, char32_t c) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += base::HexDigit(c >> shift);
  };
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    // The text is walked one decoded character at a time, so the reference has no notion of
    // blocks.
    base::Rune r = base::DecodeRune(s, i);
    const char32_t c = r.r;
    if (c == '"') {
      out += e.HexEscapeHTML ? "\\u0022" : "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '/' && e.EscapeSlash) {
      out += "\\/";
    } else if (e.HexEscapeHTML && (c == '<' || c == '>' || c == '&' || c == '\'')) {
      out += c == '<' ? "\\u003C" : c == '>' ? "\\u003E" : c == '&' ? "\\u0026" : "\\u0027";
    } else if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      out += c == '\b' ? "\\b" : c == '\f' ? "\\f" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
    } else if (c < 0x20) {
      u(out, c);
    } else if (c < 0x80 || !e.EscapeNonASCII) {
      out.append(s.substr(i, r.width));
    } else if (c < 0x10000) {
      u(out, c);
    } else {
      u(out, 0xD800 + ((c - 0x10000) >> 10));
      u(out, 0xDC00 + (c & 0x3FF));
    }
    i += r.width;
  }
  return out + "\"";
}

// Each special is put at every offset of an x-run of length 0 to 40. It is tried alone and again
// with a second copy, so specials land at every position of any run the encoder handles in blocks.
TEST(EncodeTest, StringsAgreeWithTheRulesAtEveryOffset) {
  const std::string specials[] = {
      "\"", "\\", "/", "<", "&", "'", "\n", std::string(1, '\0'), "\x1F", "\x7F",
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\xE2\x82", "\xC3",
  };
  for (Escaping e : {APIEscaping, ErrorEscaping, PlainEscaping}) {
    for (size_t len = 0; len <= 40; ++len) {
      const std::string plain(len, 'x');
      ASSERT_EQ(Encode(plain, e), ReferenceString(plain, e));
      for (const std::string& special : specials) {
        for (size_t at = 0; at <= len; ++at) {
          std::string s = plain;
          s.insert(at, special);
          ASSERT_EQ(Encode(s, e), ReferenceString(s, e)) << base::Quote(s);
          // at + 4 <= len leaves room for three x's between the two specials; with len 4 and at 0,
          // the copy goes after the first special plus "xxx".
          if (at + 4 <= len) {  // a second special a few bytes later
            s.insert(at + special.size() + 3, special);
            ASSERT_EQ(Encode(s, e), ReferenceString(s, e)) << base::Quote(s);
          }
        }
      }
    }
  }
  // Long texts cross the writer's 4 KiB chunks with characters of every
  // width falling on the boundary.
  for (size_t pad = 4090; pad <= 4100; ++pad) {
    // Padding from 4090 to 4100 moves the 4-, 2- and 3-byte characters and the invalid byte across
    // the 4096-byte mark one offset at a time.
    std::string s(pad, 'a');
    s += "\xF0\x9F\x98\x80\xC3\xA9<\xE2\x82\xAC\xFF";
    // Each 0xC3 is followed by another lead byte, never a continuation, so this is a run of 5000
    // single-byte errors spanning further chunks.
    s += std::string(5000, '\xC3');
    for (Escaping e : {APIEscaping, PlainEscaping}) {
      ASSERT_EQ(Encode(s, e), ReferenceString(s, e)) << pad;
      // Using the same text as key and value checks that keys go through the same chunk handling
      // as values.
      ASSERT_EQ(Encode(Obj({s, s}), e), "{" + ReferenceString(s, e) + ":" + ReferenceString(s, e) + "}");
    }
  }
}

TEST(EncodeTest, Numbers) {
  // Doubles always show a fraction and are never written in exponent form: 1e21 is spelled out in
  // full and 1e-7 as 0.0000001. NaN and both infinities become 0. The float 0.1f widens to a
  // double whose shortest form has 17 digits. Number text such as "1.50" is written verbatim.
  const std::pair<Value, std::string> cases[] = {
      {3.0, "3.0"},
      {0.5, "0.5"},
      {2.5, "2.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {std::nan(""), "0"},
      {std::numeric_limits<double>::infinity(), "0"},
      {-std::numeric_limits<double>::infinity(), "0"},
      {1e21, "1000000000000000000000.0"},
      {1e-7, "0.0000001"},
      {1e23, "100000000000000000000000.0"},
      {1.2345678901234569e23, "123456789012345690000000.0"},
      {-1.5e-10, "-0.00000000015"},
      {0.1f, "0.10000000149011612"},
      {3, "3"},
      {int64_t{-9223372036854775807} - 1, "-9223372036854775808"},
      {Number{"1.50"}, "1.50"},
      {true, "true"},
      {nullptr, "null"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(Encode(v, APIEscaping), want);
}

TEST(EncodeTest, PrettyLayout) {
  Value v = Obj({
      "message", "Bad",
      "errors", Obj({"name", List{"required", "short"}}),
      "empty_object", Object(),
      "empty_list", List{},
      "empty_map", Map{},
  });
  // ErrorEscaping also selects pretty output, with four-space indents and ": " after keys; empty
  // containers stay {} or [] on one line.
  EXPECT_EQ(Encode(v, ErrorEscaping),
            "{\n"
            "    \"message\": \"Bad\",\n"
            "    \"errors\": {\n"
            "        \"name\": [\n"
            "            \"required\",\n"
            "            \"short\"\n"
            "        ]\n"
            "    },\n"
            "    \"empty_object\": {},\n"
            "    \"empty_list\": [],\n"
            "    \"empty_map\": {}\n"
            "}");
  EXPECT_EQ(Encode(Obj({"message", "x"}), ErrorEscaping), "{\n    \"message\": \"x\"\n}");
  EXPECT_EQ(Encode(Object(), ErrorEscaping), "{}");
  EXPECT_EQ(Encode(List{}, ErrorEscaping), "[]");
  EXPECT_EQ(Encode(v, PlainEscaping),
            R"({"message":"Bad","errors":{"name":["required","short"]},)"
            R"("empty_object":{},"empty_list":[],"empty_map":{}})");
}

TEST(EncodeTest, MapsSortedObjectsInOrder) {
  Map m{{"b", 1}, {"a", 2}, {"B", 3}, {"\xC3\xA9", 4}, {"z", 5}};
  // Map keys sort by bytes: 'B' (0x42) precedes 'a', and é, whose lead byte is 0xC3, comes after
  // 'z'. Object keeps insertion order.
  EXPECT_EQ(Encode(m, PlainEscaping), "{\"B\":3,\"a\":2,\"b\":1,\"z\":5,\"\xC3\xA9\":4}");
  Object o = Obj({"b", 1, "a", 2, "B", 3});
  EXPECT_EQ(Encode(o, PlainEscaping), R"({"b":1,"a":2,"B":3})");
  // Nested: a map inside an object inside a list keeps each its own rule.
  Value nested = List{Obj({"z", Map{{"y", 1}, {"x", 2}}, "a", List{Object(), Map{}}})};
  EXPECT_EQ(Encode(nested, APIEscaping), R"([{"z":{"x":2,"y":1},"a":[{},{}]}])");

  // A repeated key overwrites the value in its first position. On the next line, a trailing key
  // with no value is dropped.
  Object built = Obj({"a", 1, "b", 2, "a", 3});  // repeated key keeps its place
  EXPECT_EQ(Encode(built, PlainEscaping), R"({"a":3,"b":2})");
  EXPECT_EQ(Encode(Obj({"a", 1, "b"}), PlainEscaping), R"({"a":1})");
  // Set on an existing key keeps its place, and Delete removes b, leaving a then c.
  built.Set("c", 4).Set("a", nullptr);
  built.Delete("b");
  EXPECT_EQ(Encode(built, PlainEscaping), R"({"a":null,"c":4})");
}

TEST(EncodeTest, NestingAsDeepAsInputAllowsInBoundedStack) {
  // Encoded, copied and destroyed on a stack far smaller than recursion
  // through every level would take.
  std::string open, close;
  // Lists and objects alternate up to base::kMaxJSONDepth levels, the depth ReadJSON accepts.
  // close is reversed below so the brackets shut in the reverse of their opening order.
  for (size_t i = 0; i < base::kMaxJSONDepth; ++i) {
    if (i % 2 == 0) {
      open += "[1,";
      close += "]";
    } else {
      open += R"({"k":)";
      close += "}";
    }
  }
  const std::string text = open + "\"leaf\"" + std::string(close.rbegin(), close.rend());
  // numbers_as_text keeps each 1 as Number text, so encoding writes it back unchanged.
  Result<Value> v = base::ReadJSON(text, {.numbers_as_text = true});
  ASSERT_TRUE(v.ok()) << v.error().Message();
  // The value is moved into the lambda, so encoding, copying and destruction all run on the 128
  // KiB stack. The copy is reset-checked by clearing deep first and then encoding copy.
  testing::RunWithStack(128 * 1024, [&text, deep = std::move(*v)]() mutable {
    EXPECT_EQ(Encode(deep, PlainEscaping), text);
    Value copy = deep;
    deep = Value();
    EXPECT_EQ(Encode(copy, PlainEscaping), text);
  });
}

TEST(TimeTextsTest, TimestampAndISO8601) {
  // 03:04:05.1234567 on 2 January 2026 at UTC+2.
  Time t = Time::FromCivil({2026, 1, 2, 3, 4, 5, 123456700}, 2 * 3600);
  // Timestamp moves the time to UTC, so 03:04 at UTC+2 becomes 01:04, and cuts 123456700 ns to
  // .123456. ISO8601 and RFC3339 drop the fraction and write +00:00.
  EXPECT_EQ(Timestamp(t), Value("2026-01-02T01:04:05.123456Z"));
  // A missing time becomes an empty Value, which is encoded as null on the last line.
  EXPECT_EQ(Timestamp(std::nullopt), Value());
  EXPECT_EQ(ISO8601(t), "2026-01-02T01:04:05+00:00");
  EXPECT_EQ(RFC3339(t), "2026-01-02T01:04:05+00:00");
  EXPECT_EQ(Encode(Obj({"at", Timestamp(std::nullopt)}), APIEscaping), R"({"at":null})");
}

}  // namespace
}  // namespace vekplane::httpx
