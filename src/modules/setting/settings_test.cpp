// The panel settings store and its admin view on SQLite and PostgreSQL:
// defaults, typing of stored texts, the cache entry, writes limited to the
// known keys, and the bot token encrypted at rest and masked on the way out.

#include "modules/setting/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "clock/clock.h"
#include "config/config.h"
#include "models/setting.h"
#include "models/testrecords.h"
#include "app/testapp.h"
#include "modules/setting/module.h"
#include "testing/ok.h"

namespace vekplane::modules::setting {
namespace {

using models::testrecords::CountingExecutor;

// The same text as kMask; each masked view below is compared with this followed by the tail.
constexpr const char* kBullets =
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80"
    "\xA2";

// The parameter is a database dialect name, so each test runs once per dialect.
class SettingsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Cleared so the http_port default is 1996; TearDown clears it again so a setenv in one test
    // does not reach the next.
    unsetenv("HTTP_PORT");
    // The expected defaults below show APP_NAME becoming panel_name, and STREAM_PUBLIC_URL
    // becoming public_url without its trailing slash and public_host without the port.
    app_ = testapp::NewMigrated(
        GetParam(), {{"APP_NAME", "Panel X"},
                     {"STREAM_PUBLIC_URL", "https://tv.example:8443/"},
                     {"APP_KEY", "base64:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}});
    ASSERT_TRUE(app_);
    store_ = std::make_unique<Settings>(app_.get());
    // The module wraps the same store, so its view and its update see what store_ writes.
    m_ = New(app_.get(), store_.get());
  }
  void TearDown() override { unsetenv("HTTP_PORT"); }

  // Writes the text as stored (no encryption) and drops the cache entry.
  void Store(const std::string& key, const std::string& value) {
    // Writes raw text, skipping encryption and the conversion of booleans, then drops the entry so
    // the next read sees the row.
    ASSERT_OK(models::SettingPut(app_->Q, key, value));
    app_->Cache->Forget(kCacheKey);
  }
  std::optional<std::string> Stored(const std::string& key) {
    // Reads the row directly, so the assertions check the at-rest form ("1"/"0", encrypted token)
    // and not the typed value.
    auto row = app_->Q.First("SELECT value FROM settings WHERE key = ?", {key});
    EXPECT_TRUE(row.ok());
    if (!row.ok() || !row->has_value()) return std::nullopt;
    return (*row)->String("value");
  }
  // On a failed count it returns -1, which never equals an expected row count.
  int64_t Rows() { return app_->Q.Count("SELECT COUNT(*) FROM settings").value_or(-1); }

  std::unique_ptr<app::App> app_;
  std::unique_ptr<Settings> store_;
  std::unique_ptr<Module> m_;
};

TEST_P(SettingsTest, DefaultsOnAnEmptyTable) {
  const Object all = store_->All();
  EXPECT_EQ(all, Obj({"panel_name",
                      "Panel X",
                      "alerts_enabled",
                      false,
                      "telegram_bot_token",
                      "",
                      "telegram_chat_id",
                      "",
                      "alert_on_offline",
                      true,
                      "alert_on_online",
                      true,
                      "alert_on_failover",
                      true,
                      "failover_switch_after_seconds",
                      30,
                      "failover_restore_after_seconds",
                      60,
                      "epg_import_hours",
                      6,
                      "support_access_enabled",
                      true,
                      "public_url",
                      "https://tv.example:8443",
                      "public_host",
                      "tv.example",
                      "http_port",
                      1996,
                      "https_enabled",
                      false}));
  EXPECT_EQ(store_->Defaults().size(), 15u);

  // "abc" is not a number, "0" and "-1" are below 1, "1.5" is not whole, and " 8080 " is trimmed
  // to 8080.
  const std::pair<const char*, int64_t> ports[] = {
      {"abc", 1996}, {"0", 1996}, {"-1", 1996}, {" 8080 ", 8080}, {"1.5", 1996}};
  for (const auto& [env, want] : ports) {
    // Takes effect at once because no row exists for http_port and the defaults read the
    // environment on every call.
    setenv("HTTP_PORT", env, 1);
    EXPECT_EQ(store_->GetInt("http_port"), want) << '"' << env << '"';
  }
  // An unknown key gives an empty Value, so each loose conversion returns its zero.
  EXPECT_EQ(store_->GetString("no_such_key"), "");
  EXPECT_FALSE(store_->GetBool("no_such_key"));
  EXPECT_EQ(store_->GetInt("no_such_key"), 0);
  EXPECT_FALSE(store_->Get("no_such_key").has_value());
}

TEST_P(SettingsTest, StoredTextsReadAsTheTypeOfTheDefault) {
  struct Case {
    std::string key, stored;
    Value want;
  } cases[] = {
      {"failover_switch_after_seconds", "abc", 0},
      {"failover_switch_after_seconds", " 45 ", 45},
      {"failover_switch_after_seconds", "12s", 12},
      {"alerts_enabled", "yes", true},
      {"alerts_enabled", "ON", true},
      {"alerts_enabled", "True", true},
      {"alerts_enabled", "2", false},
      {"alerts_enabled", "", false},
      {"alert_on_offline", "0", false},
      {"panel_name", "", ""},
      {"public_url", "http://other.example", "http://other.example"},
  };
  // Store drops the entry before each Get, so each case reads its own row and not a cached one.
  for (const Case& c : cases) {
    Store(c.key, c.stored);
    EXPECT_EQ(store_->Get(c.key), c.want) << c.key << " = \"" << c.stored << '"';
  }
  // A NULL value reads as the empty text, not as the default.
  ASSERT_TRUE(app_->Q.Exec("UPDATE settings SET value = NULL WHERE key = 'panel_name'").ok());
  app_->Cache->Forget(kCacheKey);
  EXPECT_EQ(store_->GetString("panel_name"), "");
  // Rows of other keys are never read.
  Store("stray", "x");
  // All walks the defaults, so the stray row never appears.
  EXPECT_EQ(store_->All().Len(), 15u);
}

TEST_P(SettingsTest, PutWritesKnownKeysAndDropsTheCacheEntry) {
  // Fills the entry, so Put's Forget is what makes the true below visible.
  EXPECT_FALSE(store_->GetBool("alerts_enabled"));  // fills the cache entry
  ASSERT_OK(
      store_->Put(Obj({"alerts_enabled", true, "unknown_key", 1, "epg_import_hours", 12})));
  // Two rows, because unknown_key is skipped.
  EXPECT_EQ(Rows(), 2);
  EXPECT_EQ(Stored("alerts_enabled"), "1");
  EXPECT_EQ(Stored("epg_import_hours"), "12");
  EXPECT_TRUE(store_->GetBool("alerts_enabled"));

  // A direct write is seen once the entry is dropped or has expired.
  ASSERT_OK(models::SettingPut(app_->Q, "alerts_enabled", "0"));
  // The direct write does not drop the entry, so the cached true is still served.
  EXPECT_TRUE(store_->GetBool("alerts_enabled"));
  {
    // 61 s passes the 60 s TTL, so the entry has expired and the row's "0" is read.
    clock::ScopedFakeTime later(clock::Now().AddSeconds(61));
    EXPECT_FALSE(store_->GetBool("alerts_enabled"));
  }

  ASSERT_OK(store_->PutMap(Map{{"https_enabled", true}, {"zzz", "x"}}));
  EXPECT_EQ(Stored("https_enabled"), "1");
  // Three rows: PutMap dropped "zzz" and added only https_enabled.
  EXPECT_EQ(Rows(), 3);
}

TEST_P(SettingsTest, FailingTableReadGivesDefaultsAndIsNotCached) {
  Store("panel_name", "Stored Name");
  CountingExecutor failing(app_->DB->Pool());
  // Every query whose text contains "FROM settings" fails, so the table read inside Remember
  // fails.
  failing.failOn = "FROM settings";
  app_->Q.Ex = &failing;
  EXPECT_EQ(store_->GetString("panel_name"), "Panel X");
  // The failed read left no entry, so the read after the executor is restored reaches the table
  // and caches it.
  EXPECT_FALSE(app_->Cache->Has(kCacheKey));
  app_->Q = models::Q::ForPool(*app_->DB);
  EXPECT_EQ(store_->GetString("panel_name"), "Stored Name");
  EXPECT_TRUE(app_->Cache->Has(kCacheKey));
}

TEST_P(SettingsTest, BotTokenIsEncryptedAtRestAndMaskedInTheView) {
  struct Case {
    std::string token;
    std::string shown;
  } cases[] = {
      {"1234567890:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw9", std::string(kBullets) + "saw9"},
      {"123456789:ABCdefGhIJKlmNoPQRsTUVwxyZ-123456789", std::string(kBullets) + "6789"},
      {"abc", std::string(kBullets) + "abc"},
      {"\xD1\x82\xD0\xBE\xD0\xBA\xD0\xB5\xD0\xBD-\xE2\x9C\x93\xC3\xA9",
       std::string(kBullets) + "\xD0\xBD-\xE2\x9C\x93\xC3\xA9"},
  };
  // Long enough that the mask cuts it: only its last four characters show.
  ASSERT_EQ(cases[0].token.size(), 46u);
  // The "abc" case is shorter than four characters and shows in full after the bullets. The last
  // case holds multibyte UTF-8, and its expected tail is four characters, not four bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    ASSERT_OK(store_->Put(Obj({"telegram_bot_token", c.token})));
    const std::optional<std::string> stored = Stored("telegram_bot_token");
    ASSERT_TRUE(stored.has_value());
    // At rest the row carries the "enc:" prefix and does not contain the plain token.
    EXPECT_TRUE(stored->starts_with("enc:"));
    EXPECT_EQ(stored->find(c.token), std::string::npos);
    EXPECT_EQ(store_->GetString("telegram_bot_token"), c.token);
    const Object view = m_->GetSettings.Execute();
    EXPECT_EQ(*view.Get("telegram_bot_token"), Value(c.shown));
    EXPECT_EQ(*view.Get("telegram_bot_token_set"), Value(true));
    // The "_set" flag is appended after the 15 settings, giving 16 entries.
    EXPECT_EQ(view.Keys().back(), "telegram_bot_token_set");
    EXPECT_EQ(view.Len(), 16u);
  }

  ASSERT_OK(store_->Put(Obj({"telegram_bot_token", ""})));
  const Object empty = m_->GetSettings.Execute();
  // An empty token shows as "" with no bullets, and its flag is false.
  EXPECT_EQ(*empty.Get("telegram_bot_token"), Value(""));
  EXPECT_EQ(*empty.Get("telegram_bot_token_set"), Value(false));

  // Stored in the clear by an earlier version: read as it stands.
  Store("telegram_bot_token", "42:plain");
  // A row without encryption is returned as it stands.
  EXPECT_EQ(store_->GetString("telegram_bot_token"), "42:plain");
}

TEST_P(SettingsTest, AdminUpdateLeavesTheTokenWhenTheMaskComesBackAndNullClearsIt) {
  ASSERT_OK(store_->Put(Obj({"telegram_bot_token", "777:secret-token", "panel_name", "Mine"})));
  // The mask comes from the view exactly as an admin form would receive it.
  const std::string mask = httpx::ToString(*m_->GetSettings.Execute().Get("telegram_bot_token"));
  const std::vector<std::string> allowed = [] {
    std::vector<std::string> keys;
    // Defaults never touches app_, so a store built on nullptr can list the keys.
    for (const defaultEntry& d : Settings(nullptr).Defaults()) keys.push_back(d.Key);
    return keys;
  }();

  {
    httpx::Validated v;
    v.Set("telegram_bot_token", mask);
    v.Set("alerts_enabled", "on");
    UpdateSettingsData d = UpdateSettingsDataFromAdmin(v, allowed);
    // The mask begins with two bullets, so the token is left out and the stored one is kept.
    EXPECT_FALSE(d.Values.Has("telegram_bot_token"));
    ASSERT_OK(m_->UpdateSettings.Execute(d));
    EXPECT_EQ(store_->GetString("telegram_bot_token"), "777:secret-token");
    // "on" for a boolean default passes ToBool as true and is stored as "1".
    EXPECT_EQ(Stored("alerts_enabled"), "1");
  }
  {
    // An emptied field arrives as null: it clears the token.
    httpx::Validated v;
    // Null is not skipped: Execute turns it into "", which reads back as an empty token.
    v.Set("telegram_bot_token", nullptr);
    ASSERT_OK(m_->UpdateSettings.Execute(UpdateSettingsDataFromAdmin(v, allowed)));
    EXPECT_EQ(store_->GetString("telegram_bot_token"), "");
    ASSERT_OK(store_->Put(Obj({"telegram_bot_token", "777:secret-token"})));
  }

  // Null for the others stores the empty text; the empty token clears it.
  httpx::Validated v;
  v.Set("telegram_bot_token", "");
  v.Set("panel_name", nullptr);
  v.Set("alert_on_online", nullptr);
  v.Set("epg_import_hours", nullptr);
  v.Set("failover_switch_after_seconds", 45);
  v.Set("not_allowed", "x");
  UpdateSettingsData d = UpdateSettingsDataFromAdmin(v, allowed);
  // The keys follow the allowed list (default order), not the order they were set in, and
  // not_allowed is dropped.
  EXPECT_EQ(d.Values.Keys(),
            (std::vector<std::string>{"panel_name", "telegram_bot_token", "alert_on_online",
                                      "failover_switch_after_seconds", "epg_import_hours"}));
  ASSERT_OK(m_->UpdateSettings.Execute(d));
  EXPECT_EQ(store_->GetString("telegram_bot_token"), "");
  EXPECT_EQ(store_->Get("panel_name"), Value(""));
  // Null is stored as "", which reads as false for a boolean default and as 0 for an integer one.
  EXPECT_EQ(store_->Get("alert_on_online"), Value(false));
  EXPECT_EQ(store_->Get("epg_import_hours"), Value(0));
  EXPECT_EQ(store_->Get("failover_switch_after_seconds"), Value(45));
  // The integer is stored as its text through ToString.
  EXPECT_EQ(Stored("failover_switch_after_seconds"), "45");
}

// Runs every TEST_P once per dialect, named by DialectName.
INSTANTIATE_TEST_SUITE_P(Dialects, SettingsTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::modules::setting
