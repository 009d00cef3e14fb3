/*
 * Table-driven tests fix how normalize renders a Value as a tagged string (null, bool, num, dur,
 * str, json) and when differs reports a path config as changed. They also check how SyncResult
 * merges per-name actions. In the normalize table, durations written in several spellings collapse
 * to one count of seconds, so configs written in different forms compare equal. In the differs
 * table, each existing map starts from a shared set of defaults with one key overridden.
 */
#include "modules/stream/compare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/stream/sync_result.h"

namespace vekplane::modules::stream {
namespace {

// 72h, 72h0m0s, 3d and 259200s all give dur:259200 (72 × 3600 = 3 × 86400). Text that does not
// parse as a duration stays str:, including a bare "1" and units in the wrong order. Maps and Obj
// both render with keys sorted, and an integer is shown as 1.0.
TEST(NormalizeTest, Forms) {
  struct Case {
    Value value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Value(), "null"},
      {Value(true), "bool:true"},
      {Value(false), "bool:false"},
      {Value(int64_t{-7}), "num:-7"},
      {Value(5.0), "num:5"},
      {Value(0.25), "num:0.25"},
      {Value("72h"), "dur:259200"},
      {Value("72h0m0s"), "dur:259200"},
      {Value("3d"), "dur:259200"},
      {Value("259200s"), "dur:259200"},
      {Value("1d1h0m0s"), "dur:90000"},
      {Value("1m30s"), "dur:90"},
      {Value("1.5s"), "dur:1.5"},
      {Value("250ms"), "dur:0.25"},
      {Value("1ms"), "dur:0.001"},
      {Value(""), "str:"},
      {Value("1"), "str:1"},
      {Value("publisher"), "str:publisher"},
      {Value("1h1d"), "str:1h1d"},  // units out of order are no duration
      {Value(Map{{"b", Value(int64_t{1})}, {"a", Value("x")}}), "json:{\"a\":\"x\",\"b\":1.0}"},
      {Value(Obj({"b", 1, "a", "x"})), "json:{\"a\":\"x\",\"b\":1.0}"},
      {Value(List{Value(int64_t{1}), Value(2.0)}), "json:[1.0,2.0]"},
  };
  // The Case has no name, so each failure is labelled with its expected string instead.
  for (const Case& c : cases) EXPECT_EQ(normalize(&c.value), c.want) << c.want;
  EXPECT_EQ(normalize(nullptr), "null");
}

// These cases show that keys only in existing are ignored, except runOnInit and runOnOnline. Those
// two count as a difference when existing holds non-empty text, true or a nonzero number, even if
// desired omits them. Empty text, false, zero and null pass as unset.
TEST(DiffersTest, Cases) {
  const Map defaults = {{"source", Value("publisher")}, {"runOnInit", Value("")},
                        {"runOnOnline", Value("")},     {"record", Value(false)},
                        {"recordDeleteAfter", Value("1d")}};
  // Copies the defaults and overwrites one key, so each case differs from the baseline in a single
  // field.
  auto with = [&defaults](std::string key, Value v) {
    Map m = defaults;
    m.insert_or_assign(std::move(key), std::move(v));
    return m;
  };
  struct Case {
    const char* name;
    Map existing;
    Map desired;
    bool want;
  };
  // 3d and 72h both normalize to 259200 seconds, so they match. 1d is 86400 and differs. The
  // number 1.0 against the text "1" differs because normalize tags them num: and str:.
  const std::vector<Case> cases = {
      {"same", defaults, {{"source", Value("publisher")}, {"record", Value(false)}}, false},
      {"MediaMTX's duration form", with("recordDeleteAfter", Value("3d")),
       {{"recordDeleteAfter", Value("72h")}}, false},
      {"Go's duration form", with("recordDeleteAfter", Value("72h0m0s")),
       {{"recordDeleteAfter", Value("72h")}}, false},
      {"other duration", with("recordDeleteAfter", Value("1d")), {{"recordDeleteAfter", Value("72h")}},
       true},
      {"text against number", with("record", Value(1.0)), {{"record", Value("1")}}, true},
      {"missing key", Map{{"source", Value("publisher")}}, {{"record", Value(false)}}, true},
      {"leftover runOnInit", with("runOnInit", Value("ffmpeg -i x")), {{"source", Value("publisher")}}, true},
      {"leftover runOnOnline", with("runOnOnline", Value("ffmpeg")), {{"source", Value("publisher")}}, true},
      {"runOnInit true", with("runOnInit", Value(true)), {{"source", Value("publisher")}}, true},
      {"runOnInit number", with("runOnInit", Value(2.0)), {{"source", Value("publisher")}}, true},
      {"runOnInit empty", with("runOnInit", Value("")), {{"source", Value("publisher")}}, false},
      {"runOnInit false", with("runOnInit", Value(false)), {{"source", Value("publisher")}}, false},
      {"runOnInit zero", with("runOnInit", Value(0.0)), {{"source", Value("publisher")}}, false},
      {"runOnInit null", with("runOnInit", Value()), {{"source", Value("publisher")}}, false},
      {"desired command equal", with("runOnInit", Value("ffmpeg")), {{"runOnInit", Value("ffmpeg")}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(differs(c.existing, c.desired), c.want) << c.name;
}

// Merge keeps a's position for names it already has and appends b's new names after them. A later
// Set on the same name replaces the action, so live/a stays first but reads replace. ToObject
// keeps the order that Names reports, and Get on an unknown name gives nullopt.
TEST(SyncResultTest, KeepsFirstPositionAndLatestAction) {
  SyncResult a;
  a.Set("live/a", kSyncAdd);
  a.Set("live/b", kSyncUnchanged);
  SyncResult b;
  b.Set("live/c", kSyncDelete);
  b.Set("live/a", kSyncReplace);
  a.Merge(b);
  EXPECT_EQ(a.Names(), (std::vector<std::string>{"live/a", "live/b", "live/c"}));
  EXPECT_EQ(a.Len(), 3u);
  EXPECT_EQ(a.Get("live/a"), "replace");
  EXPECT_EQ(a.Get("live/x"), std::nullopt);
  EXPECT_EQ(a.ToObject().Keys(), a.Names());
  EXPECT_EQ(*a.ToObject().Get("live/c"), Value("delete"));
  EXPECT_EQ(a.ToMap().size(), 3u);
}

}  // namespace
}  // namespace vekplane::modules::stream
