/*
 * Checks that Header matches names case-insensitively, keeps duplicates in order, and that Set
 * collapses them into the first field's place and spelling.
 */
#include "base/header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vekplane::base {
namespace {

TEST(Header, CaseInsensitiveMultiMap) {
  Header h;
  h.Add("Accept", "a");
  h.Add("X-One", "1");
  h.Add("accept", "b");
  EXPECT_EQ(h.Get("ACCEPT"), "a");
  EXPECT_EQ(h.Values("accept"), (std::vector<std::string>{"a", "b"}));
  h.Set("Accept", "c");
  EXPECT_EQ(h.Values("accept"), (std::vector<std::string>{"c"}));
  EXPECT_EQ(h.begin()->name, "Accept");
  h.Del("x-one");
  EXPECT_FALSE(h.Has("X-One"));
  EXPECT_EQ(h.size(), 1u);
}

}  // namespace
}  // namespace vekplane::base
