#include "base/value.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_read.h"
#include "testing/testing.h"

namespace vekplane::base {
namespace {

// The stack the deep cases run on: far less than recursion through
// kMaxJSONDepth levels needs, ample for a walk with its own stack.
constexpr size_t kSmallStack = 128 * 1024;

// Lists, maps and Objects in turn, kMaxJSONDepth levels, around "leaf"; each
// list also holds a number beside the nested value.
Value Deep() {
  Value v("leaf");
  for (size_t i = 0; i < base::kMaxJSONDepth; ++i) {
    if (i % 3 == 0) {
      List l;
      l.push_back(std::move(v));
      l.push_back(Value(int64_t{7}));
      v = Value(std::move(l));
    } else if (i % 3 == 1) {
      Map m;
      m.emplace("k", std::move(v));
      v = Value(std::move(m));
    } else {
      Object o;
      o.Set("o", std::move(v));
      v = Value(std::move(o));
    }
  }
  return v;
}

// The innermost value, and how many containers lead to it (checked against
// the order Deep builds them in).
Value* Leaf(Value& v, size_t& levels) {
  Value* p = &v;
  levels = 0;
  while (true) {
    const size_t from_top = base::kMaxJSONDepth - 1 - levels;
    if (List* l = p->if_list()) {
      EXPECT_EQ(from_top % 3, 0u);
      EXPECT_EQ(l->back(), Value(int64_t{7}));
      p = &l->front();
    } else if (Map* m = p->if_map()) {
      EXPECT_EQ(from_top % 3, 1u);
      p = &m->at("k");
    } else if (Object* o = p->if_object()) {
      EXPECT_EQ(from_top % 3, 2u);
      p = o->GetMutable("o");
    } else {
      return p;
    }
    ++levels;
  }
}

TEST(ValueTest, DeepValuesCopyAndDieInBoundedStack) {
  testing::RunWithStack(kSmallStack, [] {
    Value a = Deep();
    Value b = a;
    size_t levels = 0;
    *Leaf(a, levels) = Value("changed");
    EXPECT_EQ(levels, base::kMaxJSONDepth);
    EXPECT_EQ(*Leaf(b, levels), Value("leaf"));  // the copy is its own
    EXPECT_EQ(levels, base::kMaxJSONDepth);
    b = a;
    EXPECT_EQ(*Leaf(b, levels), Value("changed"));
    Value c(Map{{"deep", a}, {"flat", Value(List{1, 2})}});
    EXPECT_EQ(*Leaf(c.if_map()->at("deep"), levels), Value("changed"));
    EXPECT_EQ(c.if_map()->at("flat"), Value(List{1, 2}));
    // a, b and c are destroyed here, on the small stack.
  });
}

TEST(ValueTest, CopiesAreDeepAndIndependent) {
  Value a(Map{{"l", Value(List{Value(Map{{"x", 1}}), "s"})},
              {"o", Value(Obj({"z", 1, "a", Value(List{Value(List{})})}))}});
  Value b = a;
  EXPECT_EQ(a, b);
  a.if_map()->at("l").if_list()->front().if_map()->at("x") = Value(2);
  EXPECT_NE(a, b);
  EXPECT_EQ(b.if_map()->at("l").if_list()->front(), Value(Map{{"x", 1}}));
  EXPECT_EQ(b.if_map()->at("o").if_object()->Keys(), (std::vector<std::string>{"z", "a"}));
}

}  // namespace
}  // namespace vekplane::base
