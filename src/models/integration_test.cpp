// Integration key and webhook endpoint records: the JSON string-list
// columns, scope and pattern matching, and the queries of both tables over
// the real schema on SQLite and PostgreSQL.

#include "models/integration.h"

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "config/config.h"
#include "models/crypt.h"
#include "models/testrecords.h"
#include "testing/ok.h"

namespace vekplane::models {
namespace {

using testrecords::At;
using testrecords::CountingExecutor;

// Encoding escapes only the quote here, passing "/" and UTF-8 through. Every decode case that is
// not an array made only of strings (a bare string, a mixed array, a truncated array, an object)
// yields an empty list.
TEST(JSONStringsTest, WritesAndReadsLists) {
  EXPECT_EQ(EncodeJSONStrings({}), "[]");
  EXPECT_EQ(EncodeJSONStrings({"channels", "epg"}), "[\"channels\",\"epg\"]");
  EXPECT_EQ(EncodeJSONStrings({"a/b", "caf\xC3\xA9", "q\""}), "[\"a/b\",\"caf\xC3\xA9\",\"q\\\"\"]");
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"[\"channel.*\",\"line.created\"]", {"channel.*", "line.created"}},
      {" [ ] ", {}},
      {"", {}},
      {"null", {}},
      {"\"*\"", {}},
      {"[\"*\", 1]", {}},
      {"[\"*\"", {}},
      {"{\"a\":\"b\"}", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeJSONStrings(c.text), c.want) << c.text;
}

// Matching is case-sensitive in both directions, "*" works only as a whole scope, and an empty
// list denies even an empty scope.
TEST(IntegrationKeyTest, Allows) {
  struct Case {
    std::vector<std::string> scopes;
    std::string asked;
    bool want;
  } cases[] = {
      {{"*"}, "stats", true},
      {{"channels"}, "channels", true},
      {{"channels"}, "stats", false},
      {{"channels"}, "Channels", false},
      {{"Channels"}, "channels", false},
      {{"epg", "stats"}, "stats", true},
      {{}, "stats", false},
      {{}, "", false},
      {{"*x"}, "stats", false},
  };
  for (const Case& c : cases) {
    IntegrationKey k;
    k.Scopes = c.scopes;
    EXPECT_EQ(k.Allows(c.asked), c.want) << EncodeJSONStrings(c.scopes) << " " << c.asked;
  }
}

// "channel.*" needs the dot, so "channelonline" is rejected, while "*" accepts even an empty type.
TEST(WebhookEndpointTest, ListensTo) {
  struct Case {
    std::vector<std::string> events;
    std::string type;
    bool want;
  } cases[] = {
      {{"channel.*"}, "channel.online", true},
      {{"channel.*"}, "channel.failover", true},
      {{"channel.*"}, "line.created", false},
      {{"channel.*"}, "channelonline", false},
      {{"*"}, "update.applied", true},
      {{"*"}, "", true},
      {{"line.created"}, "line.created", true},
      {{"line.created"}, "line.deleted", false},
      {{"update.*", "epg.failed"}, "epg.failed", true},
      {{}, "channel.online", false},
  };
  for (const Case& c : cases) {
    WebhookEndpoint e;
    e.Events = c.events;
    EXPECT_EQ(e.ListensTo(c.type), c.want) << EncodeJSONStrings(c.events) << " " << c.type;
  }
}

class IntegrationDBTest : public testrecords::RecordsTest {
 protected:
  // Resets the key after each test so one test's key does not carry into the next.
  void TearDown() override { SetAppKey(""); }

  // Changes only App.Key on a copy of the current config and installs that copy, leaving every
  // other setting as it was.
  static void SetAppKey(const std::string& key) {
    config::Config c = *config::Get();
    c.App.Key = key;
    config::Set(c);
  }

  // The token hash is hashToken of the prefix, so the prefix also serves as the token the lookups
  // hash. Scopes default to ["*"] unless extra sets them.
  int64_t NewKey(const std::string& name, const std::string& prefix, Attrs extra = {}) {
    extra.Set("name", name).Set("token_hash", hashToken(prefix)).Set("token_prefix", prefix);
    if (!extra.Has("scopes")) extra.Set("scopes", "[\"*\"]");
    return Insert("integration_keys", extra);
  }
  // Inserts the row directly rather than through CreateWebhookEndpoint, so the secret is stored
  // exactly as given, unencrypted. The default url ends in the endpoint's name, which the url
  // search below relies on.
  int64_t NewEndpoint(const std::string& name, Attrs extra = {}) {
    extra.Set("name", name);
    if (!extra.Has("url")) extra.Set("url", "http://127.0.0.1:9/" + name);
    if (!extra.Has("secret")) extra.Set("secret", "whsec_" + name);
    if (!extra.Has("events")) extra.Set("events", "[\"*\"]");
    return Insert("webhook_endpoints", extra);
  }
  int64_t NewUser(const std::string& email) {
    Attrs a;
    a.Set("name", email).Set("email", email).Set("password", "x");
    return Insert("users", a);
  }
};

// Three keys: one live, one inactive, one soft-deleted.
TEST_P(IntegrationDBTest, KeyLookupsSkipInactiveAndRevoked) {
  const int64_t live = NewKey("live", "vek_live0000");
  NewKey("off", "vek_off00000", Attrs().Set("is_active", false));
  const int64_t gone = NewKey("gone", "vek_gone0000");
  ASSERT_OK(SoftDeleteIntegrationKey(q_, gone));

  auto found = FindActiveIntegrationKeyByHash(q_, hashToken("vek_live0000"));
  ASSERT_TRUE(found.ok()) << found.error().Message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->ID, live);
  EXPECT_EQ((*found)->Scopes, std::vector<std::string>{"*"});
  // The inactive and the revoked key are both absent from the hash lookup.
  for (const char* token : {"vek_off00000", "vek_gone0000"}) {
    auto none = FindActiveIntegrationKeyByHash(q_, hashToken(token));
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value()) << token;
  }
  // Lookup by id does not check is_active, but it still hides the revoked key.
  auto byID = FindIntegrationKey(q_, gone);
  ASSERT_TRUE(byID.ok());
  EXPECT_FALSE(byID->has_value());
}

TEST_P(IntegrationDBTest, KeyListFiltersAndSearchesWithWildcards) {
  const int64_t a = NewKey("alpha", "vek_a1b2c3d4");
  const int64_t b = NewKey("beta", "vek_x_y_z_00", Attrs().Set("is_active", false));
  const int64_t c = NewKey("gamma", "vek_gamma000");
  const int64_t d = NewKey("deleted alpha", "vek_del00000");
  ASSERT_OK(SoftDeleteIntegrationKey(q_, d));

  auto ids = [&](IntegrationKeyFilters f) {
    // A perPage of 0 comes back as 15, and every key fits on that page, so Total equals the item
    // count.
    auto page = ListIntegrationKeys(q_, f, 1, 0);
    EXPECT_TRUE(page.ok()) << page.error().Message();
    std::vector<int64_t> out;
    for (const IntegrationKey& k : page->Items) out.push_back(k.ID);
    EXPECT_EQ(page->PerPage, 15);
    EXPECT_EQ(page->Total, static_cast<int64_t>(out.size()));
    return out;
  };
  // The deleted key d is missing and the rest come newest first.
  EXPECT_EQ(ids({}), (std::vector<int64_t>{c, b, a}));
  // "deleted alpha" would match too, but it is soft-deleted.
  EXPECT_EQ(ids({"alpha", std::nullopt}), (std::vector<int64_t>{a}));
  EXPECT_EQ(ids({"", false}), (std::vector<int64_t>{b}));
  EXPECT_EQ(ids({"", true}), (std::vector<int64_t>{c, a}));
  // "_" is any one character, in the name or the prefix.
  EXPECT_EQ(ids({"g_mma", std::nullopt}), (std::vector<int64_t>{c}));
  // "_" matches any one character, yet only b's prefix has an "x" right after "vek" plus one
  // character.
  EXPECT_EQ(ids({"vek_x", std::nullopt}), (std::vector<int64_t>{b}));
}

TEST_P(IntegrationDBTest, TouchLeavesUpdatedAtAndCreatorsMayBeGone) {
  // Rows are inserted at 9:00, and the touch at 10:00 then shows last_used_at moving while
  // updated_at stays at 9:00.
  clock::ScopedFakeTime fake(At(2026, 10, 15, 9, 0, 0));
  const int64_t user = NewUser("admin@example.test");
  const int64_t other = NewUser("gone@example.test");
  const int64_t k1 = NewKey("k1", "vek_k1000000", Attrs().Set("created_by", user));
  const int64_t k2 = NewKey("k2", "vek_k2000000", Attrs().Set("created_by", other));
  NewKey("k3", "vek_k3000000");
  // The schema clears created_by when the user goes.
  ASSERT_TRUE(q_.Exec("DELETE FROM users WHERE id = ?", {other}).ok());

  fake.Set(At(2026, 10, 15, 10, 0, 0));
  ASSERT_OK(TouchIntegrationKey(q_, k1, std::optional<std::string>("203.0.113.9")));
  auto k = FindIntegrationKey(q_, k1);
  ASSERT_TRUE(k.ok() && k->has_value());
  EXPECT_EQ((*k)->LastUsedAt, At(2026, 10, 15, 10, 0, 0));
  EXPECT_EQ((*k)->LastUsedIP, "203.0.113.9");
  EXPECT_EQ((*k)->UpdatedAt, At(2026, 10, 15, 9, 0, 0));

  auto page = ListIntegrationKeys(q_, {}, 1, 15);
  ASSERT_TRUE(page.ok());
  CountingExecutor counter = Counter();
  // One statement for three keys: k3 has no creator and k2's creator column was cleared, so only
  // k1's creator is queried.
  ASSERT_OK(LoadIntegrationKeyCreators(Through(counter), page->Items));
  EXPECT_EQ(counter.statements, 1);
  for (const IntegrationKey& key : page->Items) {
    EXPECT_TRUE(key.CreatedByLoaded);
    if (key.ID == k1) {
      ASSERT_TRUE(key.CreatedByUser.has_value());
      EXPECT_EQ(key.CreatedByUser->Email, "admin@example.test");
    } else {
      EXPECT_FALSE(key.CreatedByUser.has_value()) << key.ID;
    }
    // The deleted user's id is gone from the row itself, not only from the loaded user.
    if (key.ID == k2) {
      EXPECT_FALSE(key.CreatedBy.has_value());
    }
  }
}

TEST_P(IntegrationDBTest, SecretColumnIsEncryptedWhileAppKeyIsSet) {
  // The "plain" endpoint is written with no key set, so its secret is stored as given.
  SetAppKey("");
  const int64_t plain = NewEndpoint("plain");
  Attrs create;
  create.Set("name", "sealed")
      .Set("url", "http://127.0.0.1:9/s")
      .Set("secret", "whsec_sealed")
      .Set("events", "[]");
  // From here on, secrets written through Create and Update are encrypted.
  SetAppKey("base64:" + std::string("AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1="));
  auto created = CreateWebhookEndpoint(q_, create);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  ASSERT_TRUE(created->has_value());
  // The returned record holds the opened secret even though the column holds the encrypted form.
  EXPECT_EQ((*created)->Secret, "whsec_sealed");
  EXPECT_TRUE((*created)->Events.empty());

  auto stored = [&](int64_t id) {
    auto row = q_.First("SELECT secret FROM webhook_endpoints WHERE id = ?", {id});
    EXPECT_TRUE(row.ok() && row->has_value());
    return (*row)->String("secret");
  };
  EXPECT_TRUE(stored((*created)->ID).starts_with("enc:"));
  // Written in the clear before APP_KEY was set: still read as it stands.
  EXPECT_EQ(stored(plain), "whsec_plain");
  auto p = FindWebhookEndpoint(q_, plain);
  ASSERT_TRUE(p.ok() && p->has_value());
  EXPECT_EQ((*p)->Secret, "whsec_plain");
  EXPECT_FALSE((*p)->SecretUndecryptable);

  Attrs rotate;
  rotate.Set("secret", "whsec_rotated");
  // Rotating through Update encrypts the new secret under the current key.
  ASSERT_OK(UpdateWebhookEndpoint(q_, plain, rotate));
  EXPECT_TRUE(stored(plain).starts_with("enc:"));
  p = FindWebhookEndpoint(q_, plain);
  EXPECT_EQ((*p)->Secret, "whsec_rotated");

  // A different key cannot open the stored secret, so the read flags it and hands back the stored
  // text unchanged.
  SetAppKey("another key");
  p = FindWebhookEndpoint(q_, plain);
  EXPECT_TRUE((*p)->SecretUndecryptable);
  EXPECT_EQ((*p)->Secret, stored(plain));
}

TEST_P(IntegrationDBTest, DeletedEndpointIsFoundNowhere) {
  const int64_t a = NewEndpoint("a");
  const int64_t off = NewEndpoint("off", Attrs().Set("is_active", false));
  const int64_t gone = NewEndpoint("gone");
  const int64_t b = NewEndpoint("b");
  ASSERT_OK(SoftDeleteWebhookEndpoint(q_, gone));

  auto active = ActiveWebhookEndpoints(q_, std::nullopt);
  ASSERT_TRUE(active.ok()) << active.error().Message();
  std::vector<int64_t> ids;
  for (const WebhookEndpoint& e : *active) ids.push_back(e.ID);
  // The inactive and the deleted endpoints are skipped, and the rest come in ascending id order.
  EXPECT_EQ(ids, (std::vector<int64_t>{a, b}));
  for (int64_t id : {off, gone}) {
    auto one = ActiveWebhookEndpoints(q_, id);
    ASSERT_TRUE(one.ok());
    EXPECT_TRUE(one->empty()) << id;
  }
  auto one = ActiveWebhookEndpoints(q_, b);
  ASSERT_TRUE(one.ok() && one->size() == 1u);

  auto found = FindWebhookEndpoint(q_, gone);
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->has_value());
  auto list = ListWebhookEndpoints(q_, {"", std::nullopt}, 1, 15);
  ASSERT_TRUE(list.ok());
  // The total counts the inactive endpoint but not the deleted one.
  EXPECT_EQ(list->Total, 3);
  auto search = ListWebhookEndpoints(q_, {"9/o", std::nullopt}, 1, 15);  // over the url
  ASSERT_TRUE(search.ok());
  ASSERT_EQ(search->Items.size(), 1u);
  EXPECT_EQ(search->Items[0].ID, off);
  // True only for the row that exists and is deleted.
  EXPECT_EQ(WebhookSoftDeleted(q_, gone).value_or(false), true);
  EXPECT_EQ(WebhookSoftDeleted(q_, a).value_or(true), false);
}

TEST_P(IntegrationDBTest, FailureCountsInTheDatabaseAndUpdatesWriteOnlyTheirColumns) {
  clock::ScopedFakeTime fake(At(2026, 10, 15, 9, 0, 0));
  // failures_count starts at 2 through the direct insert, so two recorded failures must bring it
  // to 4.
  const int64_t id = NewEndpoint("e", Attrs().Set("failures_count", 2));
  fake.Set(At(2026, 10, 15, 9, 5, 0));
  ASSERT_OK(RecordWebhookFailure(q_, id, 503, clock::Now(), "HTTP 503 busy"));
  // A failure without a status clears the earlier 503, and its error text replaces the previous
  // one.
  ASSERT_OK(RecordWebhookFailure(q_, id, std::nullopt, clock::Now(), "request timed out"));
  auto e = FindWebhookEndpoint(q_, id);
  ASSERT_TRUE(e.ok() && e->has_value());
  EXPECT_EQ((*e)->FailuresCount, 4);
  EXPECT_FALSE((*e)->LastStatus.has_value());
  EXPECT_EQ((*e)->LastError, "request timed out");
  EXPECT_EQ((*e)->LastCalledAt, At(2026, 10, 15, 9, 5, 0));
  EXPECT_EQ((*e)->UpdatedAt, At(2026, 10, 15, 9, 5, 0));

  fake.Set(At(2026, 10, 15, 9, 6, 0));
  Attrs off;
  off.Set("is_active", false);
  // Updating only is_active leaves the name, secret, events and count as they were, and moves
  // updated_at to 9:06.
  ASSERT_OK(UpdateWebhookEndpoint(q_, id, off));
  auto after = FindWebhookEndpoint(q_, id);
  ASSERT_TRUE(after.ok() && after->has_value());
  EXPECT_FALSE((*after)->IsActive);
  EXPECT_EQ((*after)->Name, "e");
  EXPECT_EQ((*after)->Secret, "whsec_e");
  EXPECT_EQ((*after)->Events, std::vector<std::string>{"*"});
  EXPECT_EQ((*after)->FailuresCount, 4);
  EXPECT_EQ((*after)->UpdatedAt, At(2026, 10, 15, 9, 6, 0));
}

// Runs each TEST_P once per dialect that Dialects() yields, naming each run with DialectName.
INSTANTIATE_TEST_SUITE_P(Dialects, IntegrationDBTest, dbx::testdb::Dialects(),
                         dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::models
