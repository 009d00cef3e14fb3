// Access token records: usability, the channel scope (failing closed when
// the bouquets were never loaded), the cached attribute map through the
// JSON cache, and the token queries over the real schema on SQLite and
// PostgreSQL.

#include "models/access_token.h"

#include <gtest/gtest.h>

#include <chrono>

#include "cache/memory.h"
#include "clock/clock.h"
#include "models/testrecords.h"
#include "testing/ok.h"

namespace vekplane::models {
namespace {

using testrecords::At;

// Channels carry only their ids, which is all the scope checks read; ChannelsLoaded is set to
// match what LoadBouquetChannels would leave behind.
Bouquet WithChannels(std::vector<int64_t> ids) {
  Bouquet b;
  b.ChannelsLoaded = true;
  for (int64_t id : ids) {
    Channel c;
    c.ID = id;
    b.Channels.push_back(c);
  }
  return b;
}

// An empty Active optional matches tokens in both states.
AccessTokenFilters Filters(std::optional<bool> active, std::string search = "") {
  AccessTokenFilters f;
  f.Active = active;
  f.Search = std::move(search);
  return f;
}

Channel Chan(int64_t id) {
  Channel c;
  c.ID = id;
  return c;
}

// With the clock pinned at 12:00:00, every case compares against a known now; the boundary cases
// are an expiry exactly at now (usable) and one second or one nanosecond before it (not usable).
TEST(AccessTokenTest, IsUsableAtTheExpiryBoundary) {
  const Time now = At(2026, 10, 15, 12, 0, 0);
  clock::ScopedFakeTime fake(now);
  struct Case {
    const char* name;
    bool active;
    std::optional<Time> expires;
    bool want;
  } cases[] = {
      {"inactive, no expiry", false, std::nullopt, false},
      {"inactive, future expiry", false, now.AddSeconds(60), false},
      {"active, no expiry", true, std::nullopt, true},
      {"active, expiry now", true, now, true},
      {"active, expiry one second ago", true, now.AddSeconds(-1), false},
      {"active, expiry one nanosecond ago", true, now.Add(std::chrono::nanoseconds(-1)), false},
  };
  for (const Case& tc : cases) {
    AccessToken t;
    t.IsActive = tc.active;
    t.ExpiresAt = tc.expires;
    EXPECT_EQ(t.IsUsable(), tc.want) << tc.name;
  }
  // The same token is checked again after the fake clock moves forward: usable at its expiry
  // instant, unusable one second later.
  AccessToken t;
  t.IsActive = true;
  t.ExpiresAt = now;
  fake.Advance(std::chrono::seconds(1));  // the same token, a second later
  EXPECT_FALSE(t.IsUsable());
}

// Separates "no bouquets" (empty optional, every channel allowed) from "bouquets without channels"
// (empty list, nothing allowed); in the third case channel 5 sits in both bouquets and is listed
// once, while 9 is in neither.
TEST(AccessTokenTest, ChannelScopeNoneAgainstEmpty) {
  struct Case {
    const char* name;
    std::vector<Bouquet> bouquets;
    std::optional<std::vector<int64_t>> want;
    bool allows5, allows9;
  } cases[] = {
      {"no bouquets: unrestricted", {}, std::nullopt, true, true},
      {"one empty bouquet: nothing", {WithChannels({})}, std::vector<int64_t>{}, false, false},
      {"bouquets merge in order of first appearance",
       {WithChannels({3, 5}), WithChannels({5, 8})},
       std::vector<int64_t>{3, 5, 8},
       true,
       false},
  };
  for (const Case& tc : cases) {
    AccessToken t;
    t.Bouquets = tc.bouquets;
    // Without this flag every call below would return ErrBouquetsNotLoaded.
    t.BouquetsLoaded = true;
    auto ids = t.AllowedChannelIDs();
    ASSERT_TRUE(ids.ok()) << tc.name;
    EXPECT_EQ(*ids, tc.want) << tc.name;
    auto five = t.AllowsChannel(Chan(5));
    auto nine = t.AllowsChannel(Chan(9));
    ASSERT_TRUE(five.ok() && nine.ok()) << tc.name;
    EXPECT_EQ(*five, tc.allows5) << tc.name;
    EXPECT_EQ(*nine, tc.allows9) << tc.name;
  }
}

// A default-constructed token has both an empty list and an unloaded flag; both scope calls must
// fail with the shared error and its message.
TEST(AccessTokenTest, UnloadedTokenIsDenied) {
  AccessToken t;  // bouquets never loaded: an empty list, which would read as unrestricted
  auto ids = t.AllowedChannelIDs();
  ASSERT_FALSE(ids.ok());
  EXPECT_TRUE(ids.error().Is(ErrBouquetsNotLoaded()));
  EXPECT_EQ(ids.error().Message(), "access token bouquets not loaded");
  auto allows = t.AllowsChannel(Chan(1));
  ASSERT_FALSE(allows.ok());
  EXPECT_TRUE(allows.error().Is(ErrBouquetsNotLoaded()));
}

class AccessTokenDBTest : public testrecords::RecordsTest {};

// The hidden channel is soft-deleted but linked to b1, and the dropped bouquet is soft-deleted but
// linked to the restricted token; neither may widen the scope after loading.
TEST_P(AccessTokenDBTest, RestrictedTokenSeesOnlyItsBouquetsChannels) {
  int64_t news = NewChannel("news");
  int64_t sport = NewChannel("sport");
  int64_t films = NewChannel("films");
  int64_t hidden = NewChannel("hidden");
  SoftDelete("channels", hidden);
  int64_t b1 = NewBouquet("first");
  int64_t b2 = NewBouquet("second");
  int64_t dropped = NewBouquet("dropped");
  SoftDelete("bouquets", dropped);
  ASSERT_OK(SyncBouquetChannels(q_, b1, {sport, news, hidden}));
  ASSERT_OK(SyncBouquetChannels(q_, dropped, {films}));

  int64_t restricted = NewToken("restricted");
  int64_t open = NewToken("open");
  int64_t emptyScope = NewToken("empty-scope");
  // Both syncs run in one transaction, as the header advises for writes that belong with a token.
  ASSERT_OK(q_.Transaction([&](Q tx) -> Error {
    VEK_RETURN_IF_ERROR(SyncAccessTokenBouquets(tx, restricted, {b1, dropped}));
    return SyncAccessTokenBouquets(tx, emptyScope, {b2});
  }));

  std::vector<AccessToken> tokens;
  for (int64_t id : {restricted, open, emptyScope}) {
    auto t = FindAccessToken(q_, id);
    ASSERT_TRUE(t.ok() && *t);
    tokens.push_back(**t);
  }
  // Straight from the database, nothing is loaded: every check is denied.
  for (const AccessToken& t : tokens) {
    EXPECT_FALSE(t.AllowsChannel(Chan(films)).ok()) << t.Token;
  }

  // The counter wraps q_ and counts the statements that pass through it.
  auto counter = Counter();
  ASSERT_OK(LoadBouquets(Through(counter), tokens));
  EXPECT_EQ(counter.statements, 2);  // bouquets, then all their channels at once

  const AccessToken& r = tokens[0];
  ASSERT_TRUE(r.BouquetsLoaded);
  // The soft-deleted bouquet is filtered out by the load query even though its link row remains.
  ASSERT_EQ(r.Bouquets.size(), 1u);  // the deleted bouquet is not carried
  EXPECT_EQ(r.Bouquets[0].ID, b1);
  EXPECT_TRUE(r.Bouquets[0].ChannelsLoaded);
  auto ids = r.AllowedChannelIDs();
  ASSERT_TRUE(ids.ok());
  // News comes before sport although b1 was synced with sport first; hidden is soft-deleted and
  // films is reachable only through the dropped bouquet, so both are missing.
  EXPECT_EQ(*ids, (std::optional<std::vector<int64_t>>(std::vector<int64_t>{news, sport})));
  // Token 1 has no links and may see films; token 2 has only b2, which holds no channels, so news
  // is denied.
  struct Check {
    size_t token;
    int64_t channel;
    bool want;
  } checks[] = {
      {0, news, true},  {0, sport, true}, {0, films, false}, {0, hidden, false},
      {1, films, true}, {2, news, false},
  };
  for (const Check& c : checks) {
    auto allowed = tokens[c.token].AllowsChannel(Chan(c.channel));
    ASSERT_TRUE(allowed.ok()) << allowed.error().Message();
    EXPECT_EQ(*allowed, c.want) << tokens[c.token].Token << " channel " << c.channel;
  }
  auto none = tokens[1].AllowedChannelIDs();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  auto empty = tokens[2].AllowedChannelIDs();
  ASSERT_TRUE(empty.ok() && *empty);
  EXPECT_TRUE((*empty)->empty());

  // Unlike the loaded scope, the raw link rows still include the dropped bouquet.
  auto raw = BouquetIDsOfToken(q_, restricted);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, (std::vector<int64_t>{b1, dropped}));  // raw links, deleted bouquet included
  auto noLinks = BouquetIDsOfToken(q_, open);
  ASSERT_TRUE(noLinks.ok());
  EXPECT_TRUE(noLinks->empty());
}

// A bouquet query that fails must not leave a half-loaded token that would read as unrestricted.
TEST_P(AccessTokenDBTest, FailedLoadKeepsTokensFailingClosed) {
  int64_t id = NewToken("t");
  auto t = FindAccessToken(q_, id);
  ASSERT_TRUE(t.ok() && *t);
  std::vector<AccessToken> tokens{**t};

  auto failing = Counter();
  // Makes any statement that mentions the link table fail, which includes the single bouquet
  // query.
  failing.failOn = "access_token_bouquet";
  EXPECT_TRUE(LoadBouquets(Through(failing), tokens));
  EXPECT_FALSE(tokens[0].BouquetsLoaded);
  EXPECT_FALSE(tokens[0].AllowsChannel(Chan(1)).ok());

  // An empty span returns without touching the database.
  std::vector<AccessToken> noTokens;
  auto counter = Counter();
  ASSERT_OK(LoadBouquets(Through(counter), noTokens));
  EXPECT_EQ(counter.statements, 0);
}

// The fake clock fixes created_at and updated_at; "full" sets every optional column and "bare"
// only the required ones, so both the present and the null paths go through the cache.
TEST_P(AccessTokenDBTest, AttributesRoundTripThroughTheJSONCache) {
  clock::ScopedFakeTime fake(At(2026, 10, 15, 8, 30, 0));
  Attrs full;
  full.Set("name", "Full").Set("token", "tok-full").Set("is_active", false)
      .Set("expires_at", At(2027, 1, 2, 3, 4, 5)).Set("max_sessions", 3)
      .Set("notes", "vip").Set("last_used_at", At(2026, 10, 1, 0, 0, 1));
  Attrs bare;
  bare.Set("name", "Bare").Set("token", "tok-bare");
  cache::Memory store;
  for (Attrs* a : {&full, &bare}) {
    auto created = CreateAccessToken(q_, *a);
    ASSERT_TRUE(created.ok() && *created) << created.error().Message();
    const AccessToken& t = **created;

    Map attrs = t.Attributes();
    std::vector<std::string> keys;
    for (const auto& [k, v] : attrs) keys.push_back(k);
    // The keys come back sorted alphabetically rather than in the order Attributes inserted them.
    EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "deleted_at", "expires_at", "id",
                                              "is_active", "last_used_at", "max_sessions", "name",
                                              "notes", "token", "updated_at"}));
    EXPECT_EQ(attrs.at("created_at"), Value("2026-10-15 08:30:00"));

    // The memory cache stores the map through JSON, the same path real cached tokens take.
    ASSERT_OK(store.Put("token:" + t.Token, attrs, std::chrono::seconds(60)));
    std::optional<Value> cached = store.Get("token:" + t.Token);
    ASSERT_TRUE(cached && cached->is_map());
    ASSERT_TRUE(cached->Find("id")->is_double());  // JSON numbers come back as doubles
    AccessToken back = accessTokenFromRow(*cached->if_map());

    EXPECT_EQ(back.ID, t.ID);
    EXPECT_EQ(back.Name, t.Name);
    EXPECT_EQ(back.Token, t.Token);
    EXPECT_EQ(back.IsActive, t.IsActive);
    EXPECT_EQ(back.ExpiresAt, t.ExpiresAt);
    EXPECT_EQ(back.MaxSessions, t.MaxSessions);
    EXPECT_EQ(back.Notes, t.Notes);
    EXPECT_EQ(back.LastUsedAt, t.LastUsedAt);
    EXPECT_EQ(back.DeletedAt, t.DeletedAt);
    EXPECT_EQ(back.CreatedAt, t.CreatedAt);
    EXPECT_EQ(back.UpdatedAt, t.UpdatedAt);
    EXPECT_FALSE(back.BouquetsLoaded);
    // The map rebuilt from the decoded token equals the original, so integers that came back as
    // doubles decode to the same values.
    EXPECT_EQ(back.Attributes(), attrs);
  }
  auto f = FindAccessTokenByToken(q_, "tok-full");
  ASSERT_TRUE(f.ok() && *f);
  EXPECT_FALSE((*f)->IsActive);
  EXPECT_EQ((*f)->MaxSessions, 3);
  EXPECT_EQ((*f)->ExpiresAt, At(2027, 1, 2, 3, 4, 5));
  auto b = FindAccessTokenByToken(q_, "tok-bare");
  ASSERT_TRUE(b.ok() && *b);
  Map bareAttrs = (*b)->Attributes();
  // Optional columns left unset on create appear as explicit nulls in the map, not as missing
  // keys.
  for (const char* k : {"expires_at", "max_sessions", "notes", "last_used_at", "deleted_at"}) {
    EXPECT_TRUE(bareAttrs.at(k).is_null()) << k;
  }
  EXPECT_TRUE((*b)->IsActive);  // schema default
  EXPECT_FALSE((*b)->MaxSessions);
  EXPECT_FALSE((*b)->Notes);
}

// The expiry is written and read back through the database before the clock is compared, so the
// boundary holds on stored values and not only in memory.
TEST_P(AccessTokenDBTest, ExpiryReadBackAtTheBoundary) {
  const Time expiry = At(2026, 10, 15, 12, 0, 0);
  Attrs a;
  a.Set("expires_at", expiry);
  int64_t id = NewToken("boundary", a);
  auto t = FindAccessToken(q_, id);
  ASSERT_TRUE(t.ok() && *t);
  clock::ScopedFakeTime fake(expiry);
  EXPECT_TRUE((*t)->IsUsable());
  fake.Set(expiry.AddSeconds(1));
  EXPECT_FALSE((*t)->IsUsable());
}

// Alpha and charlie are inactive and gone is soft-deleted; ids grow in creation order, so newest
// first lists c, b, a.
TEST_P(AccessTokenDBTest, ListFindCountAndSoftDelete) {
  Attrs off;
  off.Set("is_active", false);
  int64_t a = NewToken("alpha", off);
  int64_t b = NewToken("bravo");
  int64_t c = NewToken("charlie", off);
  int64_t gone = NewToken("gone");
  SoftDelete("access_tokens", gone);

  auto ids = [](const Page<AccessToken>& p) {
    std::vector<int64_t> out;
    for (const AccessToken& t : p.Items) out.push_back(t.ID);
    return out;
  };
  // Search matches a substring of either the name or the token; "arl" hits only charlie's token.
  struct Case {
    const char* name;
    AccessTokenFilters f;
    std::vector<int64_t> want;
  } cases[] = {
      {"all, newest first", Filters({}), {c, b, a}},
      {"switched off", Filters(false), {c, a}},
      {"active", Filters(true), {b}},
      {"search in token", Filters({}, "arl"), {c}},
      {"search in name", Filters({}, "line b"), {b}},
      {"deleted never listed", Filters({}, "gone"), {}},
  };
  for (const Case& tc : cases) {
    auto page = ListAccessTokens(q_, tc.f, 1, 15);
    ASSERT_TRUE(page.ok()) << page.error().Message();
    EXPECT_EQ(ids(*page), tc.want) << tc.name;
    EXPECT_EQ(page->Total, static_cast<int64_t>(tc.want.size())) << tc.name;
  }

  auto byID = FindAccessToken(q_, gone);
  ASSERT_TRUE(byID.ok());
  EXPECT_FALSE(*byID);
  auto byText = FindAccessTokenByToken(q_, "gone");
  ASSERT_TRUE(byText.ok());
  EXPECT_FALSE(*byText);
  // Lookups are exact: a different case does not match, and a soft-deleted token does not exist.
  for (auto [text, want] : {std::pair{"bravo", true}, {"gone", false}, {"BRAVO", false}}) {
    auto e = AccessTokenExists(q_, text);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(*e, want) << text;
  }
  auto active = CountActiveAccessTokens(q_);
  ASSERT_TRUE(active.ok());
  // Gone was active when it was deleted, which shows the count ignores soft-deleted rows.
  EXPECT_EQ(*active, 1);  // bravo; the deleted active one is not counted

  // Reusing an existing token text makes the insert fail.
  Attrs dup;
  dup.Set("name", "again").Set("token", "bravo");
  EXPECT_FALSE(CreateAccessToken(q_, dup).ok());

  // A link is created first so that the hard delete has a link row to cascade away.
  int64_t bouquet = NewBouquet("b");
  ASSERT_OK(SyncAccessTokenBouquets(q_, b, {bouquet}));
  Attrs rename;
  rename.Set("name", "renamed");
  ASSERT_OK(UpdateAccessToken(q_, b, rename));
  auto renamed = FindAccessToken(q_, b);
  ASSERT_TRUE(renamed.ok() && *renamed);
  EXPECT_EQ((*renamed)->Name, "renamed");
  ASSERT_OK(ForceDeleteAccessToken(q_, b));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM access_token_bouquet"), 0);  // cascaded
}

// Runs each database test once for every dialect returned by testdb::Dialects.
INSTANTIATE_TEST_SUITE_P(Dialects, AccessTokenDBTest, dbx::testdb::Dialects(),
                         dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::models
