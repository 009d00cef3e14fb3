#ifndef VEKPLANE_CONFIG_CONFIG_H_
#define VEKPLANE_CONFIG_CONFIG_H_

// Config is the whole configuration of the process, built once from the
// environment by Load and reached from everywhere through Get. Load reads
// every key through an injected lookup function, so tests hand it a fake
// environment; it never fails (an unusable value takes its default).
//
// Thread-safety: Get and Set may be called from any thread. A stored Config
// is never modified; readers share it through the pointer Get returns.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/proxies.h"

namespace vekplane::config {

struct AppConfig {
  std::string Name;
  std::string Env;
  bool Debug = false;
  std::string URL;
  std::string Key;
  std::string Timezone;
};

struct MediaMtxConfig {
  std::string APIURL;
  std::string HLSURL;
  std::string PlaybackURL;
  int64_t Timeout = 0;  // seconds
  std::string InternalRtspURL;
  std::string AppInternalURL;
  std::string InternalSrtURL;
  std::string PathPrefix;
  std::string ProbePrefix;
  std::map<std::string, int64_t, std::less<>> Ports;  // "rtmp", "rtsp", "srt", "webrtc"
};

struct FfmpegConfig {
  std::string Binary;
  std::string LogLevel;
};

struct ViewersConfig {  // seconds
  int64_t TTL = 0;
  int64_t KickTTL = 0;
  int64_t TokenCacheTTL = 0;
};

struct WatermarkConfig {
  std::string Disk;
  std::string Directory;
  std::string Preset;
  int64_t CRF = 0;
  int64_t MaxrateKbps = 0;
};

struct ResourcesConfig {
  std::map<std::string, std::string, std::less<>> Disks;  // disk name -> folder
};

struct SlateConfig {
  int64_t Duration = 0;  // seconds of one clip
};

struct EpgConfig {
  int64_t DaysAhead = 0;
};

struct StatsConfig {
  int64_t KeepDays = 0;
  int64_t KeepEventsDays = 0;
};

struct DvrConfig {
  int64_t DefaultRetentionHours = 0;
};

struct StatusConfig {
  int64_t CacheTTL = 0;  // seconds
};

struct StreamConfig {
  std::string PublicURL;
  std::string PublicHost;
  MediaMtxConfig MediaMtx;
  FfmpegConfig Ffmpeg;
  ViewersConfig Viewers;
  WatermarkConfig Watermark;
  ResourcesConfig Resources;
  std::map<std::string, SlateConfig, std::less<>> Slates;
  EpgConfig Epg;
  StatsConfig Stats;
  DvrConfig Dvr;
  StatusConfig Status;
};

struct DBConfig {
  std::string Connection;  // "sqlite" or "pgsql"
  std::string URL;
  std::string Database;
  std::string Host;
  std::string Port;
  std::string Username;
  std::string Password;
  std::string SSLMode;
  bool ForeignKeys = false;
  // Handed to SQLite as they are; empty means "not set".
  std::string BusyTimeout;
  std::string JournalMode;
  std::string Synchronous;
};

struct SessionConfig {
  std::string Driver;
  int64_t Lifetime = 0;  // minutes
  std::string Cookie;    // cookie name
  std::string Path;
  std::string Domain;
  bool Secure = false;
  bool HTTPOnly = false;
  std::string SameSite;  // "lax", "strict" or "none" as configured
};

struct Config {
  AppConfig App;
  StreamConfig Stream;
  std::string Version;
  DBConfig DB;
  SessionConfig Session;
  std::string CacheStore;
  std::string CachePrefix;
  std::string Queue;
  std::string BasePath;
  std::string StoragePath;
  int64_t BcryptRounds = 0;
  std::string LogLevel;
  // UPDATER_COMMAND: the command line of the external updater that applies an
  // accepted server update; empty when none is configured.
  std::string UpdaterCommand;
  // SERVER_UPDATES_URL: where `serve` reads the list of announced server
  // updates (a JSON array) every hour; empty: no updates are fetched.
  std::string ServerUpdatesURL;
  // SUPPORT_LINK_PUBLIC_KEY: the public key that verifies signed support
  // links; empty when none is configured.
  std::string SupportLinkPublicKey;
  // SUPPORT_LINK_MAX_TTL: the longest validity of a support link, seconds.
  int64_t SupportLinkMaxTTL = 0;
  // TELEGRAM_API_URL: the Telegram Bot API's base address, without a
  // trailing "/" (tests point it at a local server).
  std::string TelegramAPIURL;
  // TRUSTED_PROXIES: the front proxies whose forwarding headers are
  // believed besides loopback peers; empty by default.
  std::vector<IPRange> TrustedProxies;

  // True when App.Env is exactly "testing".
  bool IsTesting() const { return App.Env == "testing"; }
  // Whether a peer address (without port or brackets) may speak for the
  // client: a loopback address always, otherwise one in TrustedProxies.
  bool IsTrustedProxy(std::string_view ip) const;
};

// Maps a key to its value; empty when the key is unset.
using Lookup = std::function<std::string(std::string_view)>;

// The process environment as a Lookup.
Lookup EnvLookup();

// The version fixed into the executable when it was built ("" when none).
std::string_view BuildVersion();

// Builds the configuration from `lookup` and the base directory `base`.
Config Load(const Lookup& lookup, std::string_view base);

// The process-wide configuration. When none has been stored yet, loads one
// from the process environment with the base directory "." and stores it.
std::shared_ptr<const Config> Get();

// Stores the process-wide configuration.
void Set(Config config);

// While one lives, Get on its thread answers the record that was current
// when it was made, without taking the lock: for work that reads the
// configuration many times and should see one record throughout (building
// a page of records). An inner scope keeps the outer one's record; each
// belongs to the thread that made it.
class Pinned {
 public:
  Pinned();
  ~Pinned();
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;

 private:
  std::shared_ptr<const Config> config_;
  const std::shared_ptr<const Config>* outer_;
};

}  // namespace vekplane::config

#endif  // VEKPLANE_CONFIG_CONFIG_H_
