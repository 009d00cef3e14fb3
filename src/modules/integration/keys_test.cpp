// Integration key and webhook endpoint use cases on SQLite and PostgreSQL:
// the token shown once and kept as its hash, the once-a-minute touch, the
// lookups, and endpoint secrets generated, encrypted and rotated.

#include "modules/integration/keys.h"

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "httpx/errors.h"
#include "models/testrecords.h"
#include "modules/integration/module.h"
#include "app/testapp.h"
#include "testing/ok.h"

namespace vekplane::modules::integration {
namespace {

using models::testrecords::At;
using models::testrecords::CountingExecutor;

// Copies the current config, replaces only `App.Key` and installs it. The change is process-wide,
// so tests that set a key must restore it.
void SetAppKey(const std::string& key) {
  config::Config c = *config::Get();
  c.App.Key = key;
  config::Set(c);
}

// Runs once per database dialect. Each test gets a freshly migrated app and a Module built on it.
class IntegrationTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    app_ = testapp::NewMigrated(GetParam());
    ASSERT_TRUE(app_);
    m_ = New(app_.get());
  }

  std::string Column(const std::string& sql, int64_t id) {
    auto row = app_->Q.First(sql, {id});
    EXPECT_TRUE(row.ok() && row->has_value());
    return row.ok() && row->has_value() ? (*row)->String((*row)->ColumnNames()[0]) : "<none>";
  }

  // Creates a key named "ci" with no creator. On failure it returns an empty record, so the test
  // goes on with the expectation already failed.
  models::IntegrationKey MustCreateKey(std::vector<std::string> scopes) {
    auto key = m_->CreateIntegrationKey.Execute({"ci", std::move(scopes), std::nullopt});
    EXPECT_TRUE(key.ok() && key->has_value());
    return key.ok() && key->has_value() ? **key : models::IntegrationKey{};
  }

  std::unique_ptr<app::App> app_;
  std::unique_ptr<Module> m_;
};

TEST_P(IntegrationTest, TokenIsShownOnceAndStoredAsItsHash) {
  httpx::Validated v;
  v.Set("name", "  deploy bot ");
  v.Set("scopes", List{"channels", "channels", "epg"});
  models::User admin;
  admin.ID = 42;
  // The builder trims the name and drops the repeated "channels", keeping first-occurrence order.
  CreateIntegrationKeyData data = CreateIntegrationKeyDataFromAdmin(v, admin);
  EXPECT_EQ(data.Name, "deploy bot");
  EXPECT_EQ(data.Scopes, (std::vector<std::string>{"channels", "epg"}));
  EXPECT_EQ(data.CreatedBy, 42);
  data.CreatedBy.reset();  // there is no user 42 to point at

  auto created = m_->CreateIntegrationKey.Execute(data);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  ASSERT_TRUE(created->has_value());
  const models::IntegrationKey& key = **created;
  ASSERT_TRUE(key.PlainToken.has_value());
  const std::string token = *key.PlainToken;
  // 4 prefix characters plus 40 random ones.
  EXPECT_EQ(token.size(), 44u);
  EXPECT_TRUE(token.starts_with("vek_"));
  // Every random character must be a letter or a digit.
  for (char c : token.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << token;
  EXPECT_EQ(key.TokenHash, sha256hex(token));
  EXPECT_EQ(key.TokenHash.size(), 64u);
  // The display prefix is the first 12 characters: "vek_" and 8 random ones.
  EXPECT_EQ(key.TokenPrefix, token.substr(0, 12));
  // Scopes are stored as a JSON array string, with the duplicate already removed.
  EXPECT_EQ(Column("SELECT scopes FROM integration_keys WHERE id = ?", key.ID),
            "[\"channels\",\"epg\"]");
  EXPECT_EQ(Column("SELECT token_hash FROM integration_keys WHERE id = ?", key.ID),
            sha256hex(token));

  auto found = m_->FindIntegrationKeyByToken.Execute(token);
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->ID, key.ID);
  // A lookup never carries the clear token.
  EXPECT_FALSE((*found)->PlainToken.has_value());
  EXPECT_TRUE((*found)->Allows("epg"));
  EXPECT_FALSE((*found)->Allows("stats"));

  // Deactivated, then revoked: the token no longer finds it.
  UpdateIntegrationKeyData off;
  // Deactivating alone, before any delete, already makes the token lookup come back empty.
  off.IsActive = false;
  ASSERT_TRUE(m_->UpdateIntegrationKey.Execute(key, off).ok());
  found = m_->FindIntegrationKeyByToken.Execute(token);
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->has_value());
  // After the soft delete, find-by-id reports an HTTP 404 with the key's message.
  ASSERT_OK(m_->DeleteIntegrationKey.Execute(key));
  auto byID = m_->FindIntegrationKeyByID.Execute(key.ID);
  ASSERT_FALSE(byID.ok());
  const httpx::HTTPError* h = byID.error().As<httpx::HTTPError>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Status, 404);
  EXPECT_EQ(h->Message, "Integration key not found");
}

TEST_P(IntegrationTest, EmptyTokenRunsNoQuery) {
  // The counting executor wraps the pool and counts each statement sent through `app_->Q`.
  CountingExecutor counter(app_->DB->Pool());
  app_->Q.Ex = &counter;
  auto none = m_->FindIntegrationKeyByToken.Execute("");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // Zero statements shows the empty token returns before any query.
  EXPECT_EQ(counter.statements, 0);
  // Any other text is hashed as it stands.
  none = m_->FindIntegrationKeyByToken.Execute("not-a-vek-token");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // Non-empty text costs exactly one lookup, even when it cannot match any key.
  EXPECT_EQ(counter.statements, 1);
  // Puts `Q` back on the pool before the local counter goes out of scope.
  app_->Q = models::Q::ForPool(*app_->DB);
}

TEST_P(IntegrationTest, TouchAtMostOnceAMinuteWithTheAddressCut) {
  // A fixed fake clock makes the 60 s boundary comparisons exact.
  const Time now = At(2026, 10, 15, 12, 0, 0);
  clock::ScopedFakeTime fake(now);
  models::IntegrationKey key = MustCreateKey({"*"});
  auto lastUsed = [&] {
    return Column("SELECT last_used_at FROM integration_keys WHERE id = ?", key.ID);
  };
  auto lastIP = [&] {
    auto row = app_->Q.First("SELECT last_used_ip FROM integration_keys WHERE id = ?", {key.ID});
    return (*row)->NullString("last_used_ip");
  };

  // Each case sets the record's `LastUsedAt` that many seconds before the fake now. `written` says
  // whether Touch must store; 59 and 0 are inside the interval, 60 is the boundary and is written.
  struct Case {
    std::optional<int64_t> usedSecondsAgo;  // as read for the request
    bool written;
  } cases[] = {{std::nullopt, true}, {59, false}, {60, true}, {0, false}, {3600, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usedSecondsAgo ? std::to_string(*c.usedSecondsAgo) : "never");
    // Clears both columns so each case sees only its own write.
    ASSERT_TRUE(
        app_->Q
            .Exec(
                "UPDATE integration_keys SET last_used_at = NULL, last_used_ip = NULL WHERE id = ?",
                {key.ID})
            .ok());
    key.LastUsedAt.reset();
    if (c.usedSecondsAgo) key.LastUsedAt = now.AddSeconds(-*c.usedSecondsAgo);
    ASSERT_OK(m_->TouchIntegrationKey.Execute(key, "198.51.100.7"));
    // When the touch is skipped, the NULL column reads as an empty string.
    EXPECT_EQ(lastUsed(), c.written ? "2026-10-15 12:00:00" : "");
    EXPECT_EQ(lastIP(), c.written ? std::optional<std::string>("198.51.100.7") : std::nullopt);
  }

  // With `LastUsedAt` cleared and the record never refreshed, each following touch writes.
  key.LastUsedAt.reset();
  const std::string longAddress(50, '1');
  ASSERT_OK(m_->TouchIntegrationKey.Execute(key, longAddress));
  // A 50-character address is stored as its first 45 characters.
  EXPECT_EQ(lastIP(), std::string(45, '1'));
  ASSERT_OK(m_->TouchIntegrationKey.Execute(key, ""));
  // An empty address overwrites the stored address with NULL.
  EXPECT_EQ(lastIP(), std::nullopt);
}

TEST_P(IntegrationTest, UpdateWithoutFieldsWritesNothing) {
  clock::ScopedFakeTime fake(At(2026, 10, 15, 12, 0, 0));
  models::IntegrationKey key = MustCreateKey({"stats"});
  // Moves the clock one hour on, so any write would change `UpdatedAt`.
  fake.Set(At(2026, 10, 15, 13, 0, 0));
  auto same = m_->UpdateIntegrationKey.Execute(key, {});
  ASSERT_TRUE(same.ok() && same->has_value());
  // An update with no fields leaves `UpdatedAt` at the creation instant.
  EXPECT_EQ((*same)->UpdatedAt, At(2026, 10, 15, 12, 0, 0));
  UpdateIntegrationKeyData rename;
  rename.Name = "renamed";
  auto renamed = m_->UpdateIntegrationKey.Execute(key, rename);
  ASSERT_TRUE(renamed.ok() && renamed->has_value());
  EXPECT_EQ((*renamed)->Name, "renamed");
  // Scopes were not given, so they keep their earlier value.
  EXPECT_EQ((*renamed)->Scopes, std::vector<std::string>{"stats"});
  EXPECT_EQ((*renamed)->UpdatedAt, At(2026, 10, 15, 13, 0, 0));
}

TEST_P(IntegrationTest, EndpointSecretIsGeneratedEncryptedAndRotated) {
  // With an empty app key the secret is stored in the clear.
  SetAppKey("");
  auto plain =
      m_->CreateWebhookEndpoint.Execute({"early", "http://127.0.0.1:9/a", {"*"}, std::nullopt});
  ASSERT_TRUE(plain.ok() && plain->has_value()) << (plain.ok() ? "" : plain.error().Message());
  const std::string early = *(*plain)->PlainSecret;
  // 6 prefix characters plus 40 random ones.
  EXPECT_EQ(early.size(), 46u);
  EXPECT_TRUE(early.starts_with("whsec_"));
  EXPECT_EQ(Column("SELECT secret FROM webhook_endpoints WHERE id = ?", (*plain)->ID), early);

  // Once an app key is set, newly created secrets are stored encrypted.
  SetAppKey("base64:" + std::string("AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1="));
  auto sealed = m_->CreateWebhookEndpoint.Execute(
      {"later", "http://127.0.0.1:9/b", {"channel.*"}, std::nullopt});
  ASSERT_TRUE(sealed.ok() && sealed->has_value());
  // The returned record's `Secret` is the clear value, equal to `PlainSecret`.
  EXPECT_EQ((*sealed)->Secret, *(*sealed)->PlainSecret);
  const std::string stored =
      Column("SELECT secret FROM webhook_endpoints WHERE id = ?", (*sealed)->ID);
  EXPECT_TRUE(stored.starts_with("enc:"));
  // The stored text must not contain the clear secret anywhere.
  EXPECT_EQ(stored.find((*sealed)->Secret), std::string::npos);

  auto again = m_->FindWebhookEndpointByID.Execute((*sealed)->ID);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Secret, (*sealed)->Secret);
  // Reading back yields the clear `Secret`, but no `PlainSecret`.
  EXPECT_FALSE(again->PlainSecret.has_value());

  // The clear value written before APP_KEY was set still reads; rotating
  // stores the new one encrypted.
  auto old = m_->FindWebhookEndpointByID.Execute((*plain)->ID);
  ASSERT_TRUE(old.ok());
  // A secret stored in the clear before the key was set still reads back as written.
  EXPECT_EQ(old->Secret, early);
  auto rotated = m_->RotateWebhookSecret.Execute(*old);
  ASSERT_TRUE(rotated.ok());
  // Rotation replaces the secret with a different value and returns it as `PlainSecret`.
  EXPECT_NE(rotated->Secret, early);
  EXPECT_EQ(rotated->PlainSecret, rotated->Secret);
  // Fields other than the secret come from the record passed in.
  EXPECT_EQ(rotated->Name, "early");
  // The rotated secret is stored encrypted, because the app key is now set.
  EXPECT_TRUE(Column("SELECT secret FROM webhook_endpoints WHERE id = ?", (*plain)->ID)
                  .starts_with("enc:"));
  EXPECT_EQ(m_->FindWebhookEndpointByID.Execute((*plain)->ID)->Secret, rotated->Secret);

  // Delete uses only the record's ID, so the pre-rotation copy works.
  ASSERT_OK(m_->DeleteWebhookEndpoint.Execute(*old));
  auto gone = m_->FindWebhookEndpointByID.Execute((*plain)->ID);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().As<httpx::HTTPError>()->Message, "Webhook endpoint not found");
  // Restores the process-wide app key to empty for the tests that follow.
  SetAppKey("");
}

TEST_P(IntegrationTest, ListInputAndCreatorsLoaded) {
  httpx::Validated v;
  v.Set("search", " ci ");
  // "0" is raised to 1. A null `is_active` sets no activity filter.
  v.Set("per_page", "0");
  v.Set("is_active", nullptr);
  IntegrationKeyListData d = IntegrationKeyListDataFromAdmin(v, 3);
  EXPECT_EQ(d.Search, "ci");
  EXPECT_EQ(d.PerPage, 1);
  EXPECT_FALSE(d.IsActive.has_value());
  EXPECT_EQ(d.Page, 3);
  // Empty input takes the default page size of 15.
  EXPECT_EQ(IntegrationKeyListDataFromAdmin(httpx::Validated(), 1).PerPage, 15);

  models::Attrs u;
  u.Set("name", "Ada").Set("email", "ada@example.test").Set("password", "x");
  // A real user row, so `created_by` refers to an existing user.
  auto uid = app_->Q.Insert("users", u);
  ASSERT_TRUE(uid.ok());
  ASSERT_TRUE(m_->CreateIntegrationKey.Execute({"mine", {"*"}, *uid}).ok());
  models::Page<models::IntegrationKey> page;
  // Empty search, active only, 15 per page, page 1, with creators loaded.
  ASSERT_OK(m_->ListIntegrationKeys.Execute({"", true, 15, 1}, true, &page));
  ASSERT_EQ(page.Items.size(), 1u);
  // Creators were requested, so the item is marked loaded and holds the inserted user.
  EXPECT_TRUE(page.Items[0].CreatedByLoaded);
  ASSERT_TRUE(page.Items[0].CreatedByUser.has_value());
  EXPECT_EQ(page.Items[0].CreatedByUser->Name, "Ada");
}

// Instantiates every test once per dialect from `Dialects`, naming each by `DialectName`.
INSTANTIATE_TEST_SUITE_P(Dialects, IntegrationTest, dbx::testdb::Dialects(),
                         dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::modules::integration
