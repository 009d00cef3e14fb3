/*
 * Tests ReadJSON in its default double mode and with numbers_as_text. The cases cover the shape of
 * decoded values, repeated keys, invalid UTF-8, exponents too long for the parser, refused inputs
 * and the nesting limit.
 */
#include "base/json_read.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vekplane::base {
namespace {

TEST(ReadJSON, GivesMapsListsAndDoubles) {
  // 1e-400 underflows to 0.0. The first "a", with its integer beyond double precision, is replaced
  // by the second "a".
  Result<Value> v = ReadJSON(R"( {"b": [1, -2.5e3, 1e-400, true, null, "x\u00e9"], "a": {"n": 9007199254740993},
                                  "a": {"n": 0.1}} )");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  Map inner{{"n", 0.1}};  // the repeated key keeps its last value
  Value want(Map{{"a", Value(inner)},
                 {"b", Value(List{1.0, -2500.0, 0.0, true, Value(), "x\xc3\xa9"})}});
  EXPECT_EQ(*v, want);
}

TEST(ReadJSON, InvalidUTF8BecomesReplacementCharacter) {
  // \xff inside the key and the lone lead byte \xc3 before the closing quote each read as U+FFFD,
  // which is encoded as EF BF BD.
  Result<Value> v = ReadJSON("{\"k\xff\": \"a\xc3\"}");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(*v, Value(Map{{"k\xef\xbf\xbd", "a\xef\xbf\xbd"}}));
}

TEST(ReadJSON, ExponentsBeyondTheReadersInt) {
  // Exponents too long for the parser's int are read like any other number:
  // underflow is 0, overflow out of range, and the text form keeps them.
  struct {
    std::string in;
    std::optional<double> want;  // nullopt: out of range
  } cases[] = {
      {"[1e-99999999999]", 0.0},
      {"[-0.5E-0000000000000000000001]", -0.05},
      {"[1e99999999999]", std::nullopt},
      {"[1e+2147483648]", std::nullopt},
      {"[\"1e99999999999\", 2e-000000000000000001]", 0.2},
  };
  // The string "1e99999999999" is left alone because only numbers outside strings are tamed. The
  // long exponent of 2e-000…1 is worth -1, which gives 0.2.
  for (const auto& tc : cases) {
    Result<Value> v = ReadJSON(tc.in);
    if (!tc.want) {
      ASSERT_FALSE(v.ok()) << tc.in;
      EXPECT_EQ(v.error().Message(), "json: number out of range");
      continue;
    }
    ASSERT_TRUE(v.ok()) << tc.in << ": " << v.error().Message();
    EXPECT_EQ(v->if_list()->back(), Value(*tc.want)) << tc.in;
  }
  // "x e0000000000" sits inside a string, and its 'e' follows a space rather than a digit, so it
  // keeps its text.
  std::string text = R"({"a":1e99999999999,"s":"x e0000000000","b":[-2.5E-00000000000000000003,1e5,1E+123456789012]})";
  Result<Value> v = ReadJSON(text, {.numbers_as_text = true});
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(*v, Value(Map{{"a", Value(Number{"1e99999999999"})},
                          {"s", Value("x e0000000000")},
                          {"b", Value(List{Value(Number{"-2.5E-00000000000000000003"}), Value(Number{"1e5"}),
                                           Value(Number{"1E+123456789012"})})}}));
  // Restoring long exponents does not hide syntax errors: the trailing comma still fails.
  EXPECT_FALSE(ReadJSON("[1e99999999999,]", {.numbers_as_text = true}).ok());
}

TEST(ReadJSON, Refusals) {
  // 1e400 and -1e400 fail because they are out of the double range in the default mode.
  for (std::string bad : {"", "{", "[1,]", "{\"a\":1} x", "1e400", "-1e400", "nul", "'a'"}) {
    EXPECT_FALSE(ReadJSON(bad).ok()) << bad;
  }
}

TEST(ReadJSON, DepthLimit) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Exactly kMaxJSONDepth levels pass; one more fails.
  EXPECT_TRUE(ReadJSON(nested(kMaxJSONDepth)).ok());
  EXPECT_FALSE(ReadJSON(nested(kMaxJSONDepth + 1)).ok());
}

}  // namespace
}  // namespace vekplane::base
