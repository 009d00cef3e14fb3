#include "base/json_read.h"

#include <gtest/gtest.h>

#include <string>

namespace vekplane::base {
namespace {

TEST(ReadJSON, GivesMapsListsAndDoubles) {
  Result<Value> v = ReadJSON(R"( {"b": [1, -2.5e3, 1e-400, true, null, "x\u00e9"], "a": {"n": 9007199254740993},
                                  "a": {"n": 0.1}} )");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  Map inner{{"n", 0.1}};  // the repeated key keeps its last value
  Value want(Map{{"a", Value(inner)},
                 {"b", Value(List{1.0, -2500.0, 0.0, true, Value(), "x\xc3\xa9"})}});
  EXPECT_EQ(*v, want);
}

TEST(ReadJSON, InvalidUTF8BecomesReplacementCharacter) {
  Result<Value> v = ReadJSON("{\"k\xff\": \"a\xc3\"}");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(*v, Value(Map{{"k\xef\xbf\xbd", "a\xef\xbf\xbd"}}));
}

TEST(ReadJSON, Refusals) {
  for (std::string bad : {"", "{", "[1,]", "{\"a\":1} x", "1e400", "-1e400", "nul", "'a'"}) {
    EXPECT_FALSE(ReadJSON(bad).ok()) << bad;
  }
}

TEST(ReadJSON, DepthLimit) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(ReadJSON(nested(kMaxJSONDepth)).ok());
  EXPECT_FALSE(ReadJSON(nested(kMaxJSONDepth + 1)).ok());
}

}  // namespace
}  // namespace vekplane::base
