// Which channels a viewer reaches: one table over the real schema on both
// dialects, each case answered by one statement.

#include "models/reach.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/testrecords.h"

namespace vekplane::models {
namespace {

class ReachTest : public testrecords::RecordsTest {};

// Builds one catalogue and seven tokens. For each case it then checks the slugs in order and that
// exactly one statement ran.
TEST_P(ReachTest, ChannelsReachedByTokenOrNone) {
  // Catalogue order is sort order, then name: bravo and delta (1) before
  // alpha (2) before golf (3).
  const int64_t alpha = NewChannel("alpha", Attrs().Set("is_public", true).Set("sort_order", 2));
  const int64_t bravo = NewChannel("bravo", Attrs().Set("sort_order", 1));
  // charlie is public but disabled, so no case reaches it, not even through the closed bouquet
  // that holds only charlie.
  const int64_t charlie = NewChannel(
      "charlie", Attrs().Set("is_public", true).Set("is_enabled", false).Set("sort_order", 0));
  const int64_t delta = NewChannel("delta", Attrs().Set("sort_order", 1));
  // echo is public and enabled but soft-deleted just below, so it drops out of the no-token answer
  // and out of news.
  const int64_t echo = NewChannel("echo", Attrs().Set("is_public", true).Set("sort_order", 0));
  NewChannel("golf", Attrs().Set("is_public", true).Set("sort_order", 3));
  SoftDelete("channels", echo);

  // Links the channels in the order given, so a bouquet's link order can differ from catalogue
  // order.
  auto bouquet = [&](const std::string& name, std::vector<int64_t> channels) {
    int64_t id = NewBouquet(name);
    for (int64_t c : channels) Link("bouquet_channel", "bouquet_id", id, "channel_id", c);
    return id;
  };
  // Listed in the bouquet against catalogue order, to show the answer is
  // sorted rather than in link order.
  const int64_t sports = bouquet("sports", {delta, bravo});
  const int64_t news = bouquet("news", {delta, alpha, charlie, echo});
  // Two empty bouquets let onlyEmpty have live bouquets and still reach nothing, unlike a token
  // with no bouquets at all.
  const int64_t empty = bouquet("empty", {});
  const int64_t emptyToo = bouquet("empty too", {});
  const int64_t closed = bouquet("closed", {charlie});
  // gone holds bravo but is soft-deleted, so deletedBouquet counts as having no live bouquet and
  // reaches every enabled channel.
  const int64_t gone = bouquet("gone", {bravo});
  SoftDelete("bouquets", gone);

  auto token = [&](const std::string& text, std::vector<int64_t> bouquets) {
    AccessToken t;
    t.ID = NewToken(text);
    t.Token = text;
    for (int64_t b : bouquets) Link("access_token_bouquet", "access_token_id", t.ID, "bouquet_id", b);
    return t;
  };
  const AccessToken open = token("open", {});
  // sports and news share delta. The union keeps bravo, delta and alpha (charlie is disabled, echo
  // is deleted), with delta listed once.
  const AccessToken two = token("two", {sports, news});
  const AccessToken onlyEmpty = token("only-empty", {empty, emptyToo});
  const AccessToken disabledOnly = token("disabled-only", {closed});
  const AccessToken oneBouquet = token("one-bouquet", {sports});
  const AccessToken deletedBouquet = token("deleted-bouquet", {gone});
  const AccessToken emptyAndSports = token("empty-and-sports", {empty, sports});

  struct Case {
    const char* name;
    const AccessToken* token;
    std::vector<std::string> want;
  } cases[] = {
      {"no token: enabled public channels only", nullptr, {"alpha", "golf"}},
      {"no bouquets: every enabled channel", &open, {"bravo", "delta", "alpha", "golf"}},
      {"two bouquets sharing a channel: union, once each", &two, {"bravo", "delta", "alpha"}},
      {"only empty bouquets: none", &onlyEmpty, {}},
      {"a disabled channel in the bouquet: not reached", &disabledOnly, {}},
      {"public channel outside the bouquets: not reached", &oneBouquet, {"bravo", "delta"}},
      {"only a deleted bouquet: no bouquet left, every enabled channel", &deletedBouquet,
       {"bravo", "delta", "alpha", "golf"}},
      {"an empty bouquet beside a full one adds nothing", &emptyAndSports, {"bravo", "delta"}},
  };
  for (const Case& tc : cases) {
    // A fresh counter for each case, so statements counts only this case's call, including the
    // no-token path through Channels.
    testrecords::CountingExecutor ex = Counter();
    auto got = ChannelsReachedBy(Through(ex), tc.token);
    ASSERT_TRUE(got.ok()) << tc.name << ": " << got.error().Message();
    std::vector<std::string> slugs;
    for (const Channel& c : *got) slugs.push_back(c.Slug);
    EXPECT_EQ(slugs, tc.want) << tc.name;
    EXPECT_EQ(ex.statements, 1) << tc.name;
  }

  // Loaded bouquets are not trusted for the scope: the links are what counts.
  AccessToken loaded = oneBouquet;
  // Bouquets are flagged loaded but none are set. The answer is still bravo and delta, because the
  // scope comes from the links read by the token id.
  loaded.BouquetsLoaded = true;  // loaded, and (wrongly) empty
  auto got = ChannelsReachedBy(q_, &loaded);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 2u);
}

TEST_P(ReachTest, ADatabaseErrorIsReturned) {
  NewChannel("alpha");
  testrecords::CountingExecutor ex = Counter();
  // Both the token path and the no-token path must return the executor's failure as a non-ok
  // result.
  ex.failOn = "channels";
  AccessToken t;
  t.ID = NewToken("t");
  EXPECT_FALSE(ChannelsReachedBy(Through(ex), &t).ok());
  EXPECT_FALSE(ChannelsReachedBy(Through(ex), nullptr).ok());
}

// Runs each test once for each dialect from Dialects(), named by DialectName.
INSTANTIATE_TEST_SUITE_P(Dialects, ReachTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::models
