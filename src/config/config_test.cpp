#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <thread>

#include "config/proxies.h"
#include "config/public_host.h"
#include "config/slug.h"
#include "config/switches.h"
#include "testing/testing.h"

namespace vekplane::config {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

Config LoadWith(const Env& env, std::string_view base = "/srv/vek") {
  return Load(
      [&env](std::string_view key) {
        auto it = env.find(key);
        return it == env.end() ? std::string() : it->second;
      },
      base);
}

TEST(LoadTest, Defaults) {
  const std::string base = testing::TempDir();  // no VERSION file
  const Config c = LoadWith({}, base);
  EXPECT_EQ(c.App.Name, "vek relay");
  EXPECT_EQ(c.App.Env, "production");
  EXPECT_FALSE(c.App.Debug);
  EXPECT_EQ(c.App.URL, "http://localhost");
  EXPECT_EQ(c.App.Key, "");
  EXPECT_EQ(c.App.Timezone, "UTC");
  EXPECT_EQ(c.StoragePath, base + "/storage");
  EXPECT_EQ(c.BasePath, base);
  EXPECT_EQ(c.BcryptRounds, 12);
  EXPECT_EQ(c.LogLevel, "info");

  const StreamConfig& s = c.Stream;
  EXPECT_EQ(s.PublicURL, "http://localhost");
  EXPECT_EQ(s.PublicHost, "localhost");
  EXPECT_EQ(s.MediaMtx.APIURL, "http://127.0.0.1:9997");
  EXPECT_EQ(s.MediaMtx.HLSURL, "http://127.0.0.1:8888");
  EXPECT_EQ(s.MediaMtx.PlaybackURL, "http://127.0.0.1:9996");
  EXPECT_EQ(s.MediaMtx.Timeout, 4);
  EXPECT_EQ(s.MediaMtx.InternalRtspURL, "rtsp://127.0.0.1:8554");
  EXPECT_EQ(s.MediaMtx.AppInternalURL, "http://127.0.0.1:8000");
  EXPECT_EQ(s.MediaMtx.InternalSrtURL, "srt://127.0.0.1:8890");
  EXPECT_EQ(s.MediaMtx.PathPrefix, "live");
  EXPECT_EQ(s.MediaMtx.ProbePrefix, "probe");
  EXPECT_EQ(s.MediaMtx.Ports,
            (std::map<std::string, int64_t, std::less<>>{
                {"rtmp", 1935}, {"rtsp", 8554}, {"srt", 8890}, {"webrtc", 8889}}));
  EXPECT_EQ(s.Ffmpeg.Binary, "ffmpeg");
  EXPECT_EQ(s.Ffmpeg.LogLevel, "warning");
  EXPECT_EQ(s.Viewers.TTL, 10);
  EXPECT_EQ(s.Viewers.KickTTL, 15);
  EXPECT_EQ(s.Viewers.TokenCacheTTL, 5);
  EXPECT_EQ(s.Watermark.Disk, "local");
  EXPECT_EQ(s.Watermark.Directory, "watermarks");
  EXPECT_EQ(s.Watermark.Preset, "veryfast");
  EXPECT_EQ(s.Watermark.CRF, 23);
  EXPECT_EQ(s.Watermark.MaxrateKbps, 6000);
  EXPECT_EQ(s.Resources.Disks, (std::map<std::string, std::string, std::less<>>{
                                   {"app", base + "/storage"}, {"recordings", "/recordings"}}));
  ASSERT_EQ(s.Slates.size(), 1u);
  EXPECT_EQ(s.Slates.at("limit-exceeded").Duration, 10);
  EXPECT_EQ(s.Epg.DaysAhead, 7);
  EXPECT_EQ(s.Stats.KeepDays, 7);
  EXPECT_EQ(s.Stats.KeepEventsDays, 30);
  EXPECT_EQ(s.Dvr.DefaultRetentionHours, 72);
  EXPECT_EQ(s.Status.CacheTTL, 2);

  EXPECT_EQ(c.Version, BuildVersion().empty() ? "0.0.0" : std::string(BuildVersion()));

  EXPECT_EQ(c.DB.Connection, "sqlite");
  EXPECT_EQ(c.DB.URL, "");
  EXPECT_EQ(c.DB.Database, base + "/database/database.sqlite");
  EXPECT_EQ(c.DB.Host, "");
  EXPECT_EQ(c.DB.Port, "");
  EXPECT_EQ(c.DB.Username, "");
  EXPECT_EQ(c.DB.Password, "");
  EXPECT_EQ(c.DB.SSLMode, "");
  EXPECT_TRUE(c.DB.ForeignKeys);
  EXPECT_EQ(c.DB.BusyTimeout, "");
  EXPECT_EQ(c.DB.JournalMode, "");
  EXPECT_EQ(c.DB.Synchronous, "");

  EXPECT_EQ(c.Session.Driver, "database");
  EXPECT_EQ(c.Session.Lifetime, 120);
  EXPECT_EQ(c.Session.Cookie, "vek-relay-session");
  EXPECT_EQ(c.Session.Path, "/");
  EXPECT_EQ(c.Session.Domain, "");
  EXPECT_FALSE(c.Session.Secure);
  EXPECT_TRUE(c.Session.HTTPOnly);
  EXPECT_EQ(c.Session.SameSite, "lax");
  EXPECT_EQ(c.CacheStore, "database");
  EXPECT_EQ(c.CachePrefix, "vek-relay-cache-");
  EXPECT_EQ(c.Queue, "sync");

  EXPECT_EQ(c.UpdaterCommand, "");
  EXPECT_EQ(c.ServerUpdatesURL, "");
  EXPECT_EQ(c.SupportLinkPublicKey, "");
  EXPECT_EQ(c.SupportLinkMaxTTL, 3600);
  EXPECT_EQ(c.TelegramAPIURL, "https://api.telegram.org");
  EXPECT_FALSE(c.IsTesting());
}

TEST(LoadTest, TextIsKeptByteForByte) {
  Config c = LoadWith({{"APP_KEY", "  secret "}, {"SESSION_DOMAIN", " "}, {"APP_VERSION", " 2.0 "},
                       {"APP_URL", "https://panel.example/"}, {"MEDIAMTX_API_URL", "http://mtx:9997//"},
                       {"APP_ENV", "testing"}});
  EXPECT_EQ(c.App.Key, "  secret ");
  EXPECT_EQ(c.Session.Domain, " ");
  EXPECT_EQ(c.Version, " 2.0 ");
  EXPECT_EQ(c.App.URL, "https://panel.example/");  // a trailing "/" stays here...
  EXPECT_EQ(c.Stream.PublicURL, "https://panel.example");  // ...not in the public URL
  EXPECT_EQ(c.Stream.MediaMtx.APIURL, "http://mtx:9997");
  EXPECT_TRUE(c.IsTesting());
  EXPECT_FALSE(LoadWith({{"APP_ENV", "Testing"}}).IsTesting());
}

TEST(LoadTest, Booleans) {
  struct Case {
    std::string value;
    bool secure;     // SESSION_SECURE_COOKIE, default false
    bool http_only;  // SESSION_HTTP_ONLY, default true
  };
  const Case cases[] = {
      {"", false, true},         {" on ", true, true},     {"YES", true, true},
      {"1", true, true},         {"True", true, true},     {"\ttrue\n", true, true},
      {"y", false, false},       {"2", false, false},      {"enabled", false, false},
      {"0", false, false},       {"off", false, false},    {"   ", false, true},
  };
  for (const Case& tc : cases) {
    Config c = LoadWith({{"SESSION_SECURE_COOKIE", tc.value}, {"SESSION_HTTP_ONLY", tc.value}});
    EXPECT_EQ(c.Session.Secure, tc.secure) << '"' << tc.value << '"';
    EXPECT_EQ(c.Session.HTTPOnly, tc.http_only) << '"' << tc.value << '"';
  }
}

TEST(LoadTest, Integers) {
  const std::pair<std::string, int64_t> cases[] = {
      {"", 12},
      {" 10 ", 10},
      {"+5", 5},
      {"-3", -3},
      {"ten", 12},
      {"1.5", 12},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 12},
      {"-9223372036854775809", 12},
      {"99999999999999999999", 12},
      {"\xC2\xA0" "7\xE3\x80\x80", 7},  // Unicode spaces trim too
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(LoadWith({{"BCRYPT_ROUNDS", value}}).BcryptRounds, want) << '"' << value << '"';
  }
}

TEST(LoadTest, DatabaseConnectionSpellings) {
  for (std::string pg : {"pgsql", "postgres", "postgresql"}) {
    Config c = LoadWith({{"DB_CONNECTION", pg}});
    EXPECT_EQ(c.DB.Connection, "pgsql") << pg;
    EXPECT_EQ(c.DB.Database, "laravel");
    EXPECT_EQ(c.DB.Host, "127.0.0.1");
    EXPECT_EQ(c.DB.Port, "5432");
    EXPECT_EQ(c.DB.Username, "root");
    EXPECT_EQ(c.DB.Password, "");
    EXPECT_EQ(c.DB.SSLMode, "prefer");
  }
  const Env sqlite_env_extra = {{"DB_HOST", "db"}, {"DB_PORT", "6543"}, {"DB_PASSWORD", "pw"}};
  for (std::string other : {"Postgres", "PGSQL", "mysql", " pgsql", "sqlite"}) {
    Env env = sqlite_env_extra;
    env["DB_CONNECTION"] = other;
    Config c = LoadWith(env, ".");
    EXPECT_EQ(c.DB.Connection, "sqlite") << other;
    EXPECT_EQ(c.DB.Database, "database/database.sqlite");
    EXPECT_EQ(c.DB.Host, "");
    EXPECT_EQ(c.DB.Port, "");
    EXPECT_EQ(c.DB.Password, "");
  }
  Config c = LoadWith({{"DB_CONNECTION", "postgres"}, {"DB_DATABASE", "vek"}, {"DB_SSLMODE", "disable"},
                       {"DB_FOREIGN_KEYS", "no"}, {"DB_BUSY_TIMEOUT", "5000"}});
  EXPECT_EQ(c.DB.Database, "vek");
  EXPECT_EQ(c.DB.SSLMode, "disable");
  EXPECT_FALSE(c.DB.ForeignKeys);
  EXPECT_EQ(c.DB.BusyTimeout, "5000");
}

TEST(LoadTest, PublicURLAndHost) {
  struct Case {
    Env env;
    std::string url, host;
  };
  const Case cases[] = {
      {{{"STREAM_PUBLIC_URL", "https://tv.example.com:8443///"}}, "https://tv.example.com:8443",
       "tv.example.com"},
      {{{"APP_URL", "http://panel.example/"}}, "http://panel.example", "panel.example"},
      {{{"APP_URL", "http://panel.example"}, {"STREAM_PUBLIC_URL", "http://cdn.example/"}},
       "http://cdn.example", "cdn.example"},
      {{{"STREAM_PUBLIC_URL", "http://[2001:db8::1]:8080/"}}, "http://[2001:db8::1]:8080",
       "2001:db8::1"},
      {{{"STREAM_PUBLIC_URL", "http://[::1]"}}, "http://[::1]", "::1"},
      {{{"STREAM_PUBLIC_URL", "tv.example.com"}}, "tv.example.com", "localhost"},
      {{{"STREAM_PUBLIC_URL", "http://[::1"}}, "http://[::1", "localhost"},
      {{{"STREAM_PUBLIC_URL", "http://bad host/"}}, "http://bad host", "localhost"},
      {{{"STREAM_PUBLIC_URL", "http://a.example:80x/"}}, "http://a.example:80x", "localhost"},
      {{{"STREAM_PUBLIC_URL", "https://tv.example.com:8443/"}, {"STREAM_PUBLIC_HOST", "edge.example"}},
       "https://tv.example.com:8443", "edge.example"},
      {{{"STREAM_PUBLIC_URL", "nonsense"}, {"STREAM_PUBLIC_HOST", " x "}}, "nonsense", " x "},
  };
  for (const Case& tc : cases) {
    Config c = LoadWith(tc.env);
    EXPECT_EQ(c.Stream.PublicURL, tc.url);
    EXPECT_EQ(c.Stream.PublicHost, tc.host) << tc.url;
  }
}

TEST(PublicHostOfTest, HostNameOrLocalhost) {
  // What base::ParseURL accepts or refuses is tested with it; here, what is
  // taken from the URL it gives.
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:p%40ss@tv.example:81/live?x=1#top", "tv.example"},
      {"//tv.example/path", "tv.example"},
      {"http://[fe80::1%25eth0]:80/", "fe80::1%eth0"},
      {"http://tv.example:/", "tv.example"},
      {"http:///path", "localhost"},
      {"mailto:someone@example.com", "localhost"},
      {"", "localhost"},
      {"://x", "localhost"},
      {"http://%41.example/", "localhost"},
  };
  for (const auto& [raw, host] : cases) EXPECT_EQ(PublicHostOf(raw), host) << raw;
}

TEST(LoadTest, StoragePathPrecedence) {
  EXPECT_EQ(LoadWith({}, ".").StoragePath, "storage");
  EXPECT_EQ(LoadWith({}, "/srv/vek/").StoragePath, "/srv/vek/storage");
  EXPECT_EQ(LoadWith({{"STORAGE_PATH", "/data/s"}}).StoragePath, "/data/s");
  Config both = LoadWith({{"STORAGE_PATH", "/data/s"}, {"LARAVEL_STORAGE_PATH", "/data/l/"}});
  EXPECT_EQ(both.StoragePath, "/data/l/");
  EXPECT_EQ(both.Stream.Resources.Disks.at("app"), "/data/l/");
  EXPECT_EQ(LoadWith({{"STORAGE_PATH", ""}, {"LARAVEL_STORAGE_PATH", ""}}, ".").StoragePath,
            "storage");
}

TEST(LoadTest, VersionChain) {
  const std::string base = testing::TempDir();
  auto write_version = [&](const std::string& content) {
    std::ofstream(base + "/VERSION", std::ios::binary | std::ios::trunc) << content;
  };
  const std::string build = BuildVersion().empty() ? "0.0.0" : std::string(BuildVersion());

  EXPECT_EQ(LoadWith({}, base).Version, build);  // no file
  write_version("  1.4.2 \n");
  EXPECT_EQ(LoadWith({}, base).Version, "1.4.2");
  EXPECT_EQ(LoadWith({{"APP_VERSION", "9.9.9-rc1"}}, base).Version, "9.9.9-rc1");
  write_version(" \n\t\n");
  EXPECT_EQ(LoadWith({}, base).Version, build);
  write_version("");
  EXPECT_EQ(LoadWith({}, base).Version, build);
}

TEST(LoadTest, SlugDerivedDefaults) {
  Config c = LoadWith({{"APP_NAME", "\xC3\x89toile TV"}});  // "Étoile TV"
  EXPECT_EQ(c.Session.Cookie, "toile-tv-session");
  EXPECT_EQ(c.CachePrefix, "toile-tv-cache-");
  Config set = LoadWith({{"APP_NAME", "x"}, {"SESSION_COOKIE", "sid"}, {"CACHE_PREFIX", "p:"}});
  EXPECT_EQ(set.Session.Cookie, "sid");
  EXPECT_EQ(set.CachePrefix, "p:");
  EXPECT_EQ(LoadWith({{"APP_NAME", "***"}}).Session.Cookie, "-session");
}

TEST(LoadTest, ImplementerKeys) {
  Config c = LoadWith({{"UPDATER_COMMAND", "/usr/local/bin/vek-update --apply"},
                       {"SUPPORT_LINK_PUBLIC_KEY", "MCowBQYDK2VwAyEA"},
                       {"SUPPORT_LINK_MAX_TTL", "600"},
                       {"SERVER_UPDATES_URL", "https://updates.example.com/feed.json"}});
  EXPECT_EQ(c.UpdaterCommand, "/usr/local/bin/vek-update --apply");
  EXPECT_EQ(c.ServerUpdatesURL, "https://updates.example.com/feed.json");
  EXPECT_EQ(c.SupportLinkPublicKey, "MCowBQYDK2VwAyEA");
  EXPECT_EQ(c.SupportLinkMaxTTL, 600);
  EXPECT_EQ(LoadWith({{"SUPPORT_LINK_MAX_TTL", "soon"}}).SupportLinkMaxTTL, 3600);
  EXPECT_EQ(LoadWith({{"TELEGRAM_API_URL", "http://127.0.0.1:8081//"}}).TelegramAPIURL,
            "http://127.0.0.1:8081");
}

TEST(TrustedProxiesTest, ListParsing) {
  EXPECT_TRUE(LoadWith({}).TrustedProxies.empty());
  const Config c = LoadWith(
      {{"TRUSTED_PROXIES", " 10.0.0.5 ,192.168.7.9/16,, fd00::/8, bogus, 10.0.0.0/33, 1.2.3.4/-1, "
                           "::ffff:172.16.0.0/108, 10.0.0.1/ 8, fe80::1%eth0"}});
  ASSERT_EQ(c.TrustedProxies.size(), 4u);
  EXPECT_EQ(c.TrustedProxies[0], *ParseIPRange("10.0.0.5/32"));
  // Host bits are cleared: the range is the network.
  EXPECT_EQ(c.TrustedProxies[1], *ParseIPRange("192.168.0.0/16"));
  EXPECT_EQ(c.TrustedProxies[2].Bits, 8);
  EXPECT_FALSE(c.TrustedProxies[2].V4);
  // A mapped range is its IPv4 range.
  EXPECT_EQ(c.TrustedProxies[3], *ParseIPRange("172.16.0.0/12"));
  for (const char* bad : {"", "10.0.0", "010.0.0.1", "10.0.0.1/", "10.0.0.1/+8", "::1/129",
                          "::ffff:1.2.3.4/95", "1.2.3.4:80", "[::1]", "fe80::1%eth0/64"}) {
    EXPECT_FALSE(ParseIPRange(bad)) << bad;
  }
}

TEST(TrustedProxiesTest, WhoIsBelieved) {
  const Config none = LoadWith({});
  const Config c =
      LoadWith({{"TRUSTED_PROXIES", "203.0.113.7, 10.20.0.0/16, 2001:db8::/32, 0.0.0.0/0x"}});
  struct Case {
    const char* ip;
    bool by_default;
    bool configured;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},
      {"127.200.3.4", true, true},
      {"::1", true, true},
      {"::ffff:127.0.0.1", true, true},
      {"203.0.113.7", false, true},
      {"203.0.113.8", false, false},
      {"::ffff:203.0.113.7", false, true},
      {"10.20.255.1", false, true},
      {"10.21.0.1", false, false},
      {"2001:db8:ffff::1", false, true},
      {"2001:db8::1%eth0", false, true},
      {"2001:db9::1", false, false},
      {"::", false, false},
      {"0.0.0.0", false, false},
      {"", false, false},
      {"localhost", false, false},
      {"127.0.0.1:8000", false, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(none.IsTrustedProxy(k.ip), k.by_default) << k.ip;
    EXPECT_EQ(c.IsTrustedProxy(k.ip), k.configured) << k.ip;
  }
  // Families do not mix: an IPv6 range holds no IPv4 address.
  const Config all6 = LoadWith({{"TRUSTED_PROXIES", "::/0"}});
  EXPECT_TRUE(all6.IsTrustedProxy("2a00::1"));
  EXPECT_FALSE(all6.IsTrustedProxy("198.51.100.1"));
  const Config all4 = LoadWith({{"TRUSTED_PROXIES", "0.0.0.0/0"}});
  EXPECT_TRUE(all4.IsTrustedProxy("198.51.100.1"));
  EXPECT_FALSE(all4.IsTrustedProxy("2a00::1"));
}

TEST(SlugTest, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"Caf\xC3\xA9 TV", "caf-tv"},
      {"  Hello,   World!  ", "hello-world"},
      {"\xC4\xB0stanbul", "istanbul"},   // U+0130 lower-cases to a plain "i"
      {"\xE2\x84\xAA" "elvin", "kelvin"},  // the Kelvin sign to a plain "k"
      {"ABC-123_x", "abc-123-x"},
      {"--a--b--", "a-b"},
      {"\xD0\x9C\xD0\xA2\xD0\x92", ""},  // no ASCII letter or digit
      {"a\xFF" "b", "a-b"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Slug(in), want) << in;
}

TEST(GlobalConfigTest, GetLoadsOnceThenSetReplaces) {
  ASSERT_EQ(setenv("APP_NAME", "From Env", 1), 0);
  std::shared_ptr<const Config> first = Get();
  EXPECT_EQ(first->App.Name, "From Env");
  EXPECT_EQ(first->BasePath, ".");
  ASSERT_EQ(setenv("APP_NAME", "Changed Later", 1), 0);
  EXPECT_EQ(Get(), first);  // never reloaded

  Config mine = LoadWith({{"APP_NAME", "Stored"}});
  Set(mine);
  EXPECT_EQ(Get()->App.Name, "Stored");
  EXPECT_EQ(first->App.Name, "From Env");  // earlier readers keep their record
  unsetenv("APP_NAME");
}


// Every on/off variable: what it understands passes without a word; a value
// set but not understood gets one line saying how it is read, and that
// reading matches what the configuration makes of it.
TEST(SwitchWarnings, OneLinePerValueNotUnderstood) {
  auto warnings = [](const Env& env) {
    return SwitchWarnings([&env](std::string_view key) {
      auto it = env.find(key);
      return it == env.end() ? std::string() : it->second;
    });
  };
  EXPECT_TRUE(warnings({}).empty());
  EXPECT_TRUE(warnings({{"APP_DEBUG", " Yes "},
                        {"DB_FOREIGN_KEYS", "OFF"},
                        {"SESSION_SECURE_COOKIE", "0"},
                        {"SESSION_HTTP_ONLY", "true"},
                        {"STANDALONE", "1"},
                        {"SKIP_BOOT", "0"},
                        {"NO_MEDIAMTX", "1"},
                        {"HTTPS_ENABLED", "0"},
                        {"MEDIAMTX_AUTO_INSTALL", "0"},
                        {"FFMPEG_AUTO_INSTALL", "1"}})
                  .empty());

  const Env odd = {{"HTTPS_ENABLED", "true"}, {"DB_FOREIGN_KEYS", "maybe"}, {"MEDIAMTX_AUTO_INSTALL", "no"},
                   {"STANDALONE", " 1"}};
  EXPECT_EQ(warnings(odd),
            (std::vector<std::string>{
                "warning: DB_FOREIGN_KEYS=\"maybe\" is not understood (it takes 1, true, on or yes for on and 0, "
                "false, off or no for off); read as off",
                "warning: STANDALONE=\" 1\" is not understood (it takes 1 for on or 0 for off); read as off",
                "warning: HTTPS_ENABLED=\"true\" is not understood (it takes 1 for on or 0 for off); read as off",
                "warning: MEDIAMTX_AUTO_INSTALL=\"no\" is not understood (it takes 0 for off or 1 for on); read as "
                "on",
            }));
  EXPECT_FALSE(LoadWith(odd).DB.ForeignKeys);
}

}  // namespace

// A pin holds the record current when it was made for its own thread, across
// a Set, an inner pin keeping the outer one's; other threads and the code after it see the
// stored one.
TEST(PinnedTest, OneRecordForTheScopeOnItsThread) {
  const std::shared_ptr<const Config> saved = Get();
  Config a = *saved;
  a.Stream.PublicHost = "a.example";
  Set(a);
  {
    const Pinned pin;
    Config b = a;
    b.Stream.PublicHost = "b.example";
    Set(b);
    EXPECT_EQ(Get()->Stream.PublicHost, "a.example");
    std::string other;
    std::thread([&] { other = Get()->Stream.PublicHost; }).join();
    EXPECT_EQ(other, "b.example");
    {
      const Pinned inner;  // keeps the outer scope's record
      EXPECT_EQ(Get()->Stream.PublicHost, "a.example");
    }
    EXPECT_EQ(Get()->Stream.PublicHost, "a.example");
  }
  EXPECT_EQ(Get()->Stream.PublicHost, "b.example");
  Set(*saved);
}

}  // namespace vekplane::config
