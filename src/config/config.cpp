/*
 * Builds a Config from a key lookup, usually the environment, with a default for every key, and
 * keeps one shared copy for the process. Load reads each key through Reader, which keeps the rules
 * for empty, trimmed, numeric and boolean values in one place. Get returns the Config pinned on
 * the current thread if there is one. Otherwise it returns the global Config, loading it from the
 * environment with base "." on first use. Set replaces the global copy. A Pinned object makes
 * every Get on its thread return one snapshot until it is destroyed, even if Set runs in the
 * meantime.
 */
#include "config/config.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <utility>

#include "base/text.h"
#include "config/public_host.h"
#include "config/slug.h"

#ifndef VEK_BUILD_VERSION
// With an empty default, the version chain in Load falls through to "0.0.0".
#define VEK_BUILD_VERSION ""
#endif

namespace vekplane::config {

namespace {

// The four ways a key is read.
class Reader {
 public:
  // Holds only a reference, so the Lookup must outlive the Reader; in Load it is the caller's.
  explicit Reader(const Lookup& lookup) : lookup_(lookup) {}

  std::string Raw(std::string_view key) const { return lookup_(key); }

  // The value unchanged; empty gives the default (white space alone is kept).
  std::string Text(std::string_view key, std::string_view fallback) const {
    std::string v = lookup_(key);
    // A value of "  " is returned as it is; only an empty value falls back.
    return v.empty() ? std::string(fallback) : v;
  }

  // Text with every trailing "/" removed.
  std::string URL(std::string_view key, std::string_view fallback) const {
    return TrimTrailingSlashes(Text(key, fallback));
  }

  // A base-10 integer after trimming; empty, unparsable or out of range
  // gives the default.
  int64_t Int(std::string_view key, int64_t fallback) const {
    std::string v = lookup_(key);
    if (v.empty()) return fallback;
    // For example, " 42 " gives 42, while "4s" gives the fallback.
    Result<int64_t> n = base::ParseInt(base::TrimSpace(v));
    return n.ok() ? *n : fallback;
  }

  // "1", "true", "on", "yes" in any case after trimming are true; anything
  // else false; empty gives the default.
  bool Bool(std::string_view key, bool fallback) const {
    // For example, " YES " gives true, "off" or "2" gives false, and "" gives the fallback.
    std::string v = base::ToLowerASCII(base::TrimSpace(lookup_(key)));
    if (v.empty()) return fallback;
    return v == "1" || v == "true" || v == "on" || v == "yes";
  }

  static std::string TrimTrailingSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  }

 private:
  const Lookup& lookup_;
};

// The trimmed content of base/VERSION; empty when unreadable or blank.
std::string VersionFile(std::string_view base) {
  std::ifstream in(base::JoinPath({base, "VERSION"}), std::ios::binary);
  if (!in) return "";
  std::ostringstream content;
  content << in.rdbuf();
  // bad() after the copy signals a read error, which counts as no version.
  if (in.bad()) return "";
  return std::string(base::TrimSpace(content.str()));
}

// Guards g_config; the Config it points to is immutable once stored.
std::shared_mutex g_mu;
// Null until the first Get or Set.
std::shared_ptr<const Config> g_config;  // guarded by g_mu

}  // namespace

Lookup EnvLookup() {
  return [](std::string_view key) -> std::string {
    // A variable that is set but empty reads as unset, so it gets the default.
    const char* v = std::getenv(std::string(key).c_str());
    return v ? v : "";
  };
}

std::string_view BuildVersion() { return VEK_BUILD_VERSION; }

Config Load(const Lookup& lookup, std::string_view base) {
  const Reader r(lookup);
  Config c;

  c.App.Name = r.Text("APP_NAME", "vek relay");
  c.App.Env = r.Text("APP_ENV", "production");
  c.App.Debug = r.Bool("APP_DEBUG", false);
  c.App.URL = r.Text("APP_URL", "http://localhost");
  c.App.Key = r.Text("APP_KEY", "");
  c.App.Timezone = "UTC";

  c.StoragePath = base::JoinPath({base, "storage"});
  if (std::string v = r.Raw("STORAGE_PATH"); !v.empty()) c.StoragePath = v;
  // Assigned last, so it wins when both keys are set.
  if (std::string v = r.Raw("LARAVEL_STORAGE_PATH"); !v.empty()) c.StoragePath = v;
  c.BasePath = std::string(base);

  c.BcryptRounds = r.Int("BCRYPT_ROUNDS", 12);
  c.LogLevel = r.Text("LOG_LEVEL", "info");

  StreamConfig& s = c.Stream;
  // Kept untrimmed so that the host is derived from the value as given.
  const std::string raw_public_url = r.Text("STREAM_PUBLIC_URL", c.App.URL);
  s.PublicURL = Reader::TrimTrailingSlashes(raw_public_url);
  s.PublicHost = r.Raw("STREAM_PUBLIC_HOST");
  if (s.PublicHost.empty()) s.PublicHost = PublicHostOf(raw_public_url);

  MediaMtxConfig& m = s.MediaMtx;
  m.APIURL = r.URL("MEDIAMTX_API_URL", "http://127.0.0.1:9997");
  m.HLSURL = r.URL("MEDIAMTX_HLS_URL", "http://127.0.0.1:8888");
  m.PlaybackURL = r.URL("MEDIAMTX_PLAYBACK_URL", "http://127.0.0.1:9996");
  m.Timeout = r.Int("MEDIAMTX_TIMEOUT", 4);
  m.InternalRtspURL = r.URL("MEDIAMTX_INTERNAL_RTSP_URL", "rtsp://127.0.0.1:8554");
  m.AppInternalURL = r.URL("APP_INTERNAL_URL", "http://127.0.0.1:8000");
  m.InternalSrtURL = r.URL("MEDIAMTX_INTERNAL_SRT_URL", "srt://127.0.0.1:8890");
  m.PathPrefix = r.Text("MEDIAMTX_PATH_PREFIX", "live");
  m.ProbePrefix = r.Text("MEDIAMTX_PROBE_PREFIX", "probe");
  m.Ports["rtmp"] = r.Int("STREAM_RTMP_PORT", 1935);
  m.Ports["rtsp"] = r.Int("STREAM_RTSP_PORT", 8554);
  m.Ports["srt"] = r.Int("STREAM_SRT_PORT", 8890);
  m.Ports["webrtc"] = r.Int("STREAM_WEBRTC_PORT", 8889);

  s.Ffmpeg.Binary = r.Text("FFMPEG_BINARY", "ffmpeg");
  s.Ffmpeg.LogLevel = r.Text("FFMPEG_LOG_LEVEL", "warning");
  s.Viewers.TTL = r.Int("STREAM_VIEWER_TTL", 10);
  s.Viewers.KickTTL = r.Int("STREAM_VIEWER_KICK_TTL", 15);
  s.Viewers.TokenCacheTTL = r.Int("STREAM_TOKEN_CACHE_TTL", 5);
  s.Watermark.Disk = r.Text("STREAM_WATERMARK_DISK", "local");
  s.Watermark.Directory = "watermarks";
  s.Watermark.Preset = r.Text("STREAM_WATERMARK_PRESET", "veryfast");
  s.Watermark.CRF = r.Int("STREAM_WATERMARK_CRF", 23);
  s.Watermark.MaxrateKbps = r.Int("STREAM_WATERMARK_MAXRATE_KBPS", 6000);
  s.Resources.Disks["recordings"] = r.Text("STREAM_RECORDINGS_DIR", "/recordings");
  // Follows any storage path override made above.
  s.Resources.Disks["app"] = c.StoragePath;
  s.Slates["limit-exceeded"] = SlateConfig{10};
  s.Epg.DaysAhead = r.Int("STREAM_EPG_DAYS_AHEAD", 7);
  s.Stats.KeepDays = r.Int("STREAM_STATS_KEEP_DAYS", 7);
  s.Stats.KeepEventsDays = r.Int("STREAM_EVENTS_KEEP_DAYS", 30);
  s.Dvr.DefaultRetentionHours = r.Int("STREAM_DVR_RETENTION_HOURS", 72);
  s.Status.CacheTTL = r.Int("STREAM_STATUS_CACHE_TTL", 2);

  // Version order: APP_VERSION, then the VERSION file, then the build macro, then "0.0.0".
  c.Version = r.Raw("APP_VERSION");
  if (c.Version.empty()) c.Version = VersionFile(base);
  if (c.Version.empty()) c.Version = BuildVersion();
  if (c.Version.empty()) c.Version = "0.0.0";

  DBConfig& db = c.DB;
  const std::string connection = r.Text("DB_CONNECTION", "sqlite");
  db.URL = r.Text("DB_URL", "");
  // These three spellings become "pgsql"; any other value, empty included, selects sqlite.
  if (connection == "pgsql" || connection == "postgres" || connection == "postgresql") {
    db.Connection = "pgsql";
    db.Database = r.Text("DB_DATABASE", "laravel");
    db.Host = r.Text("DB_HOST", "127.0.0.1");
    db.Port = r.Text("DB_PORT", "5432");
    db.Username = r.Text("DB_USERNAME", "root");
    db.Password = r.Text("DB_PASSWORD", "");
    db.SSLMode = r.Text("DB_SSLMODE", "prefer");
  } else {
    db.Connection = "sqlite";
    // Defaults to base/database/database.sqlite.
    db.Database = r.Text("DB_DATABASE", base::JoinPath({base, "database", "database.sqlite"}));
  }
  // Read for both drivers.
  db.ForeignKeys = r.Bool("DB_FOREIGN_KEYS", true);
  db.BusyTimeout = r.Text("DB_BUSY_TIMEOUT", "");
  db.JournalMode = r.Text("DB_JOURNAL_MODE", "");
  db.Synchronous = r.Text("DB_SYNCHRONOUS", "");

  // Derived after App.Name so that the default cookie name and cache prefix follow APP_NAME.
  const std::string slug = Slug(c.App.Name);
  SessionConfig& sess = c.Session;
  sess.Driver = r.Text("SESSION_DRIVER", "database");
  sess.Lifetime = r.Int("SESSION_LIFETIME", 120);
  sess.Cookie = r.Text("SESSION_COOKIE", slug + "-session");
  sess.Path = r.Text("SESSION_PATH", "/");
  sess.Domain = r.Text("SESSION_DOMAIN", "");
  sess.Secure = r.Bool("SESSION_SECURE_COOKIE", false);
  sess.HTTPOnly = r.Bool("SESSION_HTTP_ONLY", true);
  sess.SameSite = r.Text("SESSION_SAME_SITE", "lax");

  c.CacheStore = r.Text("CACHE_STORE", "database");
  c.CachePrefix = r.Text("CACHE_PREFIX", slug + "-cache-");
  c.Queue = r.Text("QUEUE_CONNECTION", "sync");

  c.UpdaterCommand = r.Text("UPDATER_COMMAND", "");
  c.ServerUpdatesURL = r.Text("SERVER_UPDATES_URL", "");
  c.SupportLinkPublicKey = r.Text("SUPPORT_LINK_PUBLIC_KEY", "");
  c.SupportLinkMaxTTL = r.Int("SUPPORT_LINK_MAX_TTL", 3600);
  c.TelegramAPIURL = r.URL("TELEGRAM_API_URL", "https://api.telegram.org");
  c.TrustedProxies = ParseTrustedProxies(r.Raw("TRUSTED_PROXIES"));
  return c;
}

bool Config::IsTrustedProxy(std::string_view ip) const {
  // Loopback addresses are trusted even when TrustedProxies is empty.
  if (IsLoopbackIP(ip)) return true;
  for (const IPRange& r : TrustedProxies) {
    if (r.Contains(ip)) return true;
  }
  return false;
}

namespace {
// Points at the config of the innermost live Pinned on this thread.
thread_local const std::shared_ptr<const Config>* tl_pinned = nullptr;
}  // namespace

std::shared_ptr<const Config> Get() {
  // A pinned thread skips the lock and ignores any later Set.
  if (tl_pinned != nullptr) return *tl_pinned;
  {
    std::shared_lock lock(g_mu);
    if (g_config) return g_config;
  }
  // Loaded outside the lock: the environment is the same for every caller,
  // so whichever record lands first is as good as any other.
  auto loaded = std::make_shared<const Config>(Load(EnvLookup(), "."));
  std::unique_lock lock(g_mu);
  // Rechecked under the exclusive lock: if another thread or a Set stored a Config meanwhile, that
  // one is kept and this load is discarded.
  if (!g_config) g_config = std::move(loaded);
  return g_config;
}

void Set(Config config) {
  auto stored = std::make_shared<const Config>(std::move(config));
  std::unique_lock lock(g_mu);
  // Holders of the old pointer, including pinned threads, keep the old Config until they release
  // it.
  g_config = std::move(stored);
}

// Get runs while any outer pin is still in place, so a nested Pinned shares the outer snapshot.
Pinned::Pinned() : config_(Get()), outer_(tl_pinned) { tl_pinned = &config_; }

// Restores the outer pin, so Pinned objects must end in reverse order on the thread that created
// them.
Pinned::~Pinned() { tl_pinned = outer_; }

}  // namespace vekplane::config
