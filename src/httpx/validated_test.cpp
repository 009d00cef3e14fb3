/*
 * Checks Validated's presence rules, loose scalar conversions, defaults, slice readers and uploads
 * against one shared sample.
 */
#include "httpx/validated.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vekplane::httpx {
namespace {

// The sample mixes null, number, text, list, map, empty text and an upload, so the readers meet
// each of these kinds of value.
Validated Sample() {
  Validated v;
  v.Set("name", "  Main  ");
  v.Set("none", nullptr);
  v.Set("count", Number{"12"});
  v.Set("flag", "on");
  v.Set("ids", List{"1", "2", "x"});
  v.Set("mixed", List{Number{"3"}, 4, "5"});
  v.Set("single", "7");
  v.Set("picked", Map{{"a", "1"}, {"b", "2"}});
  v.Set("tags", List{"a", "b", "a", "", "c", ""});
  v.Set("empty", "");
  v.SetFile("logo", UploadedFile::InMemory("logo.png", {}, "x"));
  return v;
}

TEST(ValidatedTest, PresenceAndScalars) {
  Validated v = Sample();
  EXPECT_TRUE(v.Has("none"));
  EXPECT_FALSE(v.IsSet("none"));
  EXPECT_FALSE(v.Has("gone"));
  EXPECT_FALSE(v.IsSet("gone"));
  EXPECT_TRUE(v.IsSet("name"));
  EXPECT_EQ(v.Get("gone"), Value());

  EXPECT_EQ(v.String("name"), "  Main  ");
  EXPECT_EQ(v.Trimmed("name"), "Main");
  EXPECT_EQ(v.Trimmed("gone"), "");
  EXPECT_EQ(v.Int("count"), 12);
  EXPECT_EQ(v.Int("gone"), 0);
  EXPECT_TRUE(v.Bool("flag"));
  EXPECT_FALSE(v.Bool("gone"));
  EXPECT_TRUE(v.IsEmptyString("empty"));
  // A null value converts to the empty text, just like an empty string.
  EXPECT_TRUE(v.IsEmptyString("none"));
  EXPECT_FALSE(v.IsEmptyString("name"));

  EXPECT_EQ(v.StringOr("none", "def"), "def");
  EXPECT_EQ(v.StringOr("gone", "def"), "def");
  // An empty text counts as set, so it is returned instead of the default.
  EXPECT_EQ(v.StringOr("empty", "def"), "");
  EXPECT_EQ(v.IntOr("none", 15), 15);
  EXPECT_EQ(v.IntOr("count", 15), 12);
  EXPECT_TRUE(v.BoolOr("gone", true));
  // The empty text counts as set and converts to false, so the default true is not used.
  EXPECT_FALSE(v.BoolOr("empty", true));
}

TEST(ValidatedTest, Slices) {
  Validated v = Sample();
  // The non-numeric element "x" converts to 0 instead of being dropped.
  EXPECT_EQ(v.IntSlice("ids"), (std::vector<int64_t>{1, 2, 0}));
  EXPECT_EQ(v.IntSlice("mixed"), (std::vector<int64_t>{3, 4, 5}));
  EXPECT_TRUE(v.IntSlice("gone").empty());
  EXPECT_TRUE(v.IntSlice("none").empty());
  EXPECT_EQ(v.IntSlice("single"), (std::vector<int64_t>{7}));
  // Map values come in no fixed order, so the result is sorted before comparing.
  std::vector<int64_t> picked = v.IntSlice("picked");
  std::sort(picked.begin(), picked.end());
  EXPECT_EQ(picked, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(v.StringSlice("mixed"), (std::vector<std::string>{"3", "4", "5"}));
  // Repeated empty texts are removed too, and first occurrences keep their order.
  EXPECT_EQ(v.UniqueStrings("tags"), (std::vector<std::string>{"a", "b", "", "c"}));
}

TEST(ValidatedTest, Uploads) {
  Validated v = Sample();
  ASSERT_NE(v.File("logo"), nullptr);
  EXPECT_EQ(v.File("logo")->Filename, "logo.png");
  EXPECT_EQ(v.File("name"), nullptr);
  EXPECT_TRUE(v.Has("logo"));
  EXPECT_TRUE(v.IsSet("logo"));
  // An upload is no text: it reads as the empty text, not as the default.
  EXPECT_EQ(v.StringOr("logo", "def"), "");
  // The upload lives only in files_, so Values() does not contain it.
  EXPECT_FALSE(v.Values().count("logo"));
}

}  // namespace
}  // namespace vekplane::httpx
