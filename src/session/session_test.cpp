/*
 * Tests Session on its own, with no store: null versus absent keys, defaults, Pull and Forget, id
 * reading from whole doubles, All as a JSON copy, flash bookkeeping and the replacement of
 * identifier and token. The PrintTo overload in the vekplane namespace makes gtest print Values as
 * JSON in failure messages, found by argument-dependent lookup. Two helpers give the "_flash"
 * object and build the expected one from new and old key lists.
 */
#include "session/session.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>

#include "httpx/json.h"

namespace vekplane {
// Failure messages show values as JSON.
inline void PrintTo(const Value& v, std::ostream* os) { *os << httpx::Encode(v, httpx::PlainEscaping); }
}  // namespace vekplane

namespace vekplane::session {
namespace {

Value FlashLists(const Session& s) { return s.Get("_flash"); }
Value Lists(List fresh, List old) { return Value(Map{{"new", Value(fresh)}, {"old", Value(old)}}); }

TEST(SessionTest, GetHasPullAndNull) {
  Session s;
  s.Put("nothing", nullptr);
  s.Put("name", "ann");
  s.Put("id", 5);
  EXPECT_EQ(s.Get("nothing", "default"), Value());  // present, so not the default
  EXPECT_FALSE(s.Has("nothing"));
  EXPECT_EQ(s.Get("missing", "default"), Value("default"));
  EXPECT_EQ(s.GetString("name"), "ann");
  // A number under the key gives "" from GetString, not its text form.
  EXPECT_EQ(s.GetString("id"), "");
  EXPECT_EQ(s.Pull("name", "x"), Value("ann"));
  EXPECT_FALSE(s.Has("name"));
  // Pull already removed the key, so the second Pull falls back to the default.
  EXPECT_EQ(s.Pull("name", "x"), Value("x"));
  s.Forget("id");
  // The null entry survives in All even though Has reports it as absent.
  EXPECT_EQ(s.All(), (Map{{"nothing", Value()}}));
}

// Ids come back from the stored JSON as doubles.
TEST(SessionTest, GetIDTakesWholeNumbersOnly) {
  // Each case pairs a stored value with the id GetID should give: 1e19 lies past int64's range and
  // 7.5 is fractional, so both give none, as do text and null.
  struct Case {
    Value v;
    std::optional<int64_t> want;
  } cases[] = {
      {Value(7), 7}, {Value(7.0), 7}, {Value(-3.0), -3}, {Value(7.5), std::nullopt},
      {Value(1e19), std::nullopt}, {Value("7"), std::nullopt}, {Value(), std::nullopt},
  };
  for (const Case& c : cases) {
    Session s;
    s.Put("id", c.v);
    // The value's JSON goes into the failure message so that failing cases can be told apart.
    EXPECT_EQ(s.GetID("id"), c.want) << httpx::Encode(c.v, httpx::PlainEscaping);
  }
  EXPECT_EQ(Session().GetID("missing"), std::nullopt);
}

TEST(SessionTest, AllIsAJSONCopy) {
  Session s;
  s.Put("user", Value(Obj({"id", 5, "roles", List{"admin"}})));
  Map all = s.All();
  // The integer 5 comes back as 5.0 and the Obj as a Map, which shows that All goes through JSON.
  EXPECT_EQ(all, (Map{{"user", Value(Map{{"id", 5.0}, {"roles", Value(List{"admin"})}})}}));
  // Clearing the copy must leave the session's own data in place.
  all.clear();
  EXPECT_TRUE(s.Has("user"));
}

TEST(SessionTest, FlashListsKeepEachKeyOnce) {
  Session s;
  s.Flash("status", "saved");
  // The second flash replaces the value but does not list status a second time.
  s.Flash("status", "saved again");
  s.Flash("errors", List{"bad"});
  EXPECT_EQ(FlashLists(s), Lists({"status", "errors"}, {}));
  EXPECT_EQ(s.Get("status"), Value("saved again"));
}

TEST(SessionTest, FlashListsIgnoreForeignShapes) {
  Session s;
  // A text under "_flash" is discarded, and Flash starts from empty lists.
  s.Put("_flash", "not an object");
  s.Flash("a", 1);
  EXPECT_EQ(FlashLists(s), Lists({"a"}, {}));
  s.Put("_flash", Value(Map{{"new", Value(List{1, "b", Value(), "a"})}, {"old", "x"}}));
  // "a" is already listed, so "new" stays as it was; "old" was no list and
  // becomes an empty one.
  s.Flash("a", 2);
  EXPECT_EQ(FlashLists(s),
            Value(Map{{"new", Value(List{1, "b", Value(), "a"})}, {"old", Value(List{})}}));
}

TEST(SessionTest, RegenerateAndInvalidateChangeIdentifierAndToken) {
  Session s;
  s.ID = "original";
  s.Put("_token", "t0");
  s.Put("user_id", 5);
  s.Regenerate();
  // Regenerate keeps the data but replaces identifier and token with random text kIDLength long.
  EXPECT_EQ(s.ID.size(), kIDLength);
  EXPECT_NE(s.ID, "original");
  EXPECT_EQ(s.Token().size(), kIDLength);
  EXPECT_TRUE(s.Has("user_id"));
  std::string before = s.ID;
  std::string token = s.Token();
  s.Invalidate();
  EXPECT_NE(s.ID, before);
  EXPECT_NE(s.Token(), token);
  EXPECT_EQ(s.All().size(), 1u);  // only "_token"
  // Identifiers and tokens may hold letters and digits only.
  for (char c : s.ID + s.Token()) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

}  // namespace
}  // namespace vekplane::session
